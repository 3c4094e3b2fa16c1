// The installer's check of a downloaded update as a program of its own, so that a benchmark can
// time it as a whole process beside `minisign -V` (start, reading the key and the signature,
// reading and hashing the file, exit):
//   update-verify PUBLIC_KEY_BASE64 FILE SIGNATURE_FILE
// PUBLIC_KEY_BASE64 is the public-key file in the form the build carries (Base64 of its two
// lines). Exits 0 when both signatures hold, 1 when not, 2 when used wrongly.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "updater/minisign.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream in(argv[3], std::ios::binary);
  std::ostringstream signature_text;
  signature_text << in.rdbuf();
  auto key = orv::platform::parse_minisign_public_key(argv[1]);
  auto signature = orv::platform::parse_minisign_signature(signature_text.str());
  if (!key || !signature || !orv::platform::verify_minisign_envelope(*key, *signature)) return 1;
  int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  bool ok = orv::platform::verify_minisign_file(*key, *signature, fd).has_value();
  ::close(fd);
  return ok ? 0 : 1;
}
