// Certificates for tests that speak HTTPS on 127.0.0.1: a certificate authority of the test's
// own and a server certificate it signed for the given host names. The client under test
// trusts the authority's file (HttpClientOptions::ca_file) and connects each name to the fake
// service (HttpClientOptions::connect_to), so the certificate and the host name are checked as
// they would be in use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orv::test {

struct TestTls {
  std::filesystem::path ca_file;    // the authority's certificate (PEM)
  std::filesystem::path cert_file;  // the server's certificate (PEM)
  std::filesystem::path key_file;   // the server's private key (PEM)
};

// Writes ca.pem, server.pem and server.key into dir (P-256 keys, valid from an hour ago for a
// day). Throws std::runtime_error when OpenSSL fails.
TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& host_names);

}  // namespace orv::test
