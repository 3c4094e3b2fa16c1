/*
 * Builds a throwaway certificate authority and server certificate with OpenSSL for HTTPS tests.
 * make_test_tls makes two P-256 keys, a self-signed authority and a server certificate signed by
 * it for the given names, then writes them to PEM files. new_cert fills what both certificates
 * share, add_extension attaches X.509 v3 extensions with the issuer set in its context, and check
 * turns any OpenSSL failure into a std::runtime_error naming the step. Key, Cert and the FILE
 * handle are unique_ptrs over Free, so each object is freed even when an exception leaves the
 * function.
 */
#include "test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace orv::test {

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificates failed at ") + what);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer goes in the context because "keyid:always" for the authority key identifier takes
  // the issuer's subject key identifier, so the authority must carry that extension before the
  // server's is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "an extension");
  // X509_add_ext stores a copy, so the extension made here is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A version 3 certificate for the key and common name, valid from an hour ago for a day; its
// issuer, extensions and signature are the caller's.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Backdated an hour so a verifier whose clock runs a little behind still finds it valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<std::FILE, Free> f(std::fopen(path.c_str(), "w"));
  check(f != nullptr, "opening a PEM file");
  if (cert) check(PEM_write_X509(f.get(), cert) == 1, "PEM_write_X509");
  if (key) check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
}

}  // namespace

TestTls make_test_tls(const std::filesystem::path& dir, const std::vector<std::string>& host_names) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  check(ca_key && server_key, "EVP_EC_gen");

  Cert ca = new_cert(ca_key.get(), "Orvanta test authority", 1);
  X509_NAME* ca_name = X509_get_subject_name(ca.get());
  // Issuer equals subject, making the authority self-signed; the same name is reused below as the
  // server's issuer.
  X509_set_issuer_name(ca.get(), ca_name);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "signing the authority");

  // With no host names the common name falls back to localhost and no subjectAltName is added.
  Cert server = new_cert(server_key.get(), host_names.empty() ? "localhost" : host_names.front(), 2);
  X509_set_issuer_name(server.get(), ca_name);
  std::string san;
  // E.g. {"localhost","api.test"} gives "DNS:localhost,DNS:api.test".
  for (const auto& h : host_names) san += (san.empty() ? "DNS:" : ",DNS:") + h;
  if (!san.empty()) add_extension(server.get(), ca.get(), NID_subject_alt_name, san);
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  // Signed with the authority's key, not the server's own, which is what makes it chain to ca.pem.
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "signing the server certificate");

  TestTls tls{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  write_pem(tls.ca_file, ca.get(), nullptr);
  write_pem(tls.cert_file, server.get(), nullptr);
  // The key gets a file of its own, unencrypted since no cipher is given.
  write_pem(tls.key_file, nullptr, server_key.get());
  return tls;
}

}  // namespace orv::test
