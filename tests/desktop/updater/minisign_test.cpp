// Minisign checks against what Debian's minisign program writes: both signature forms, every
// way a signature can fail to vouch for a file, and the key and signature file forms.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orv/base64.h"
#include "temp_dir.h"
#include "update_fixtures.h"
#include "updater/minisign.h"

namespace orv::platform {
namespace {

using test::minisign_generate;
using test::minisign_sign;

// Suite-wide state shared by every Signed test: two key pairs made once (key signs, other is the
// wrong signer) and a payload of 200000 'p' bytes followed by "end", 200003 bytes in all, all
// inside one temporary folder.
struct Signed : ::testing::Test {
  static void SetUpTestSuite() {
    dir = new test::TempDir("orv-minisign-");
    key = new test::MinisignKey(minisign_generate(dir->path(), "a"));
    other = new test::MinisignKey(minisign_generate(dir->path(), "b"));
    file = dir->path() / "payload";
    test::write_whole_file(file, std::string(200000, 'p') + "end");
  }
  // Frees in the reverse order of creation, so the folder the keys and payload were made in goes
  // last.
  static void TearDownTestSuite() {
    delete other;
    delete key;
    delete dir;
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  static MinisignPublicKey public_key(const test::MinisignKey& k) {
    auto parsed = parse_minisign_public_key(k.pubkey_base64);
    EXPECT_TRUE(parsed) << parsed.error();
    return *parsed;
  }
  // Both checks, over the bytes of path: the first error, or none.
  static std::optional<std::string> verify(const test::MinisignKey& k, const std::string& signature_text,
                                           const std::filesystem::path& path) {
    // The stages run in a fixed order (parse, then the envelope, then the file bytes), so a
    // signature that fails several checks is reported by the earliest one, which is what each
    // row's expected message relies on.
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return signature.error();
    auto pk = public_key(k);
    if (auto envelope = verify_minisign_envelope(pk, *signature); !envelope) return envelope.error();
    // The descriptor is closed right after the file check, whether that check passed or not.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto checked = verify_minisign_file(pk, *signature, fd);
    ::close(fd);
    if (!checked) return checked.error();
    return std::nullopt;
  }

  static test::TempDir* dir;
  static test::MinisignKey* key;
  static test::MinisignKey* other;
  static std::filesystem::path file;
};
test::TempDir* Signed::dir = nullptr;
test::MinisignKey* Signed::key = nullptr;
test::MinisignKey* Signed::other = nullptr;
std::filesystem::path Signed::file;

TEST_F(Signed, BothSignatureFormsOfTheRightKeyHold) {
  // legacy=false asks for the prehashed form, so the parsed prehashed flag must be the opposite of
  // legacy in both passes.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = minisign_sign(*key, file, "timestamp:1 version:0.3.0", legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "timestamp:1 version:0.3.0");
    EXPECT_EQ(verify(*key, text, file), std::nullopt);
  }
  // An empty file is signed and checked like any other.
  auto empty = dir->path() / "empty";
  test::write_whole_file(empty, "");
  // The empty file is signed in the default form, with no legacy argument.
  EXPECT_EQ(verify(*key, minisign_sign(*key, empty, "version:1.0.0"), empty), std::nullopt);
}

TEST_F(Signed, EveryTamperingIsRefusedWithItsReason) {
  std::string good = minisign_sign(*key, file, "version:0.3.0");
  std::string by_other = minisign_sign(*other, file, "version:0.3.0");
  std::string content = test::read_whole_file(file);

  auto changed = dir->path() / "changed";
  std::string flipped = content;
  // Flips the lowest bit of one byte near the middle of the 200003-byte payload, so the length
  // stays the same and only the content differs.
  flipped[100000] ^= 1;
  test::write_whole_file(changed, flipped);
  auto shorter = dir->path() / "shorter";
  test::write_whole_file(shorter, content.substr(0, content.size() - 1));
  auto longer = dir->path() / "longer";
  test::write_whole_file(longer, content + "x");

  // The trusted comment rewritten: "version:0.3.0" becomes "version:9.3.0".
  std::string recommented = good;
  // 13 is the length of "version:0.3.0", so exactly that token is swapped and the line keeps its
  // length.
  recommented.replace(recommented.find("version:0.3.0"), 13, "version:9.3.0");
  // The other key's signature claiming this key's id (bytes 2..9 of the signature line).
  auto lines = [](const std::string& t) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < t.size()) {
      std::size_t end = t.find('\n', at);
      out.push_back(t.substr(at, end - at));
      at = end == std::string::npos ? t.size() : end + 1;
    }
    return out;
  };
  auto good_lines = lines(good);
  auto other_lines = lines(by_other);
  std::string good_raw = *base64_decode(good_lines[1]);
  std::string other_raw = *base64_decode(other_lines[1]);
  // Copies this key's 8 id bytes over the other key's id, starting at offset 2.
  other_raw.replace(2, 8, good_raw.substr(2, 8));
  // The four lines are the untrusted comment, the forged signature line, and the other key's own
  // trusted comment and global signature. With a matching id, the message this row expects is the
  // trusted comment's, not the other-key one.
  std::string forged_id = other_lines[0] + "\n" + base64_encode(other_raw) + "\n" + other_lines[2] + "\n" +
                          other_lines[3] + "\n";

  struct Row {
    std::string name;
    std::string signature;
    std::filesystem::path path;
    std::string error;
  };
  // The three file changes share one message, so a wrong length and a wrong byte are not told
  // apart.
  std::vector<Row> rows = {
      {"a changed byte", good, changed, "the update's signature does not match the downloaded file"},
      {"a byte short", good, shorter, "the update's signature does not match the downloaded file"},
      {"a byte more", good, longer, "the update's signature does not match the downloaded file"},
      {"another key", by_other, file, "the update is signed with another key"},
      {"another key under this key's id", forged_id, file,
       "the update's trusted comment does not match its global signature"},
      {"a rewritten trusted comment", recommented, file,
       "the update's trusted comment does not match its global signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(verify(*key, row.signature, row.path), row.error);
  }
  // Debian's minisign agrees on the first and last rows.
  EXPECT_FALSE(test::minisign_verify(*key, changed, good));
  EXPECT_FALSE(test::minisign_verify(*key, file, recommented));
  EXPECT_TRUE(test::minisign_verify(*key, file, good));
}

// A file of several read pieces (and a last partial one) is checked whole, in both forms, with
// the caller's offset left where it was; a descriptor that can't be read is an error of its own.
TEST_F(Signed, AFileOfManyPiecesIsCheckedWholeAndTheCallersOffsetStays) {
  // 5 * 512 * 1024 + 3 = 2621443 bytes, filled by the (i * 131) ^ (i >> 9) pattern so that no two
  // stretches of the data repeat one another.
  std::string content(5 * 512 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  auto big = dir->path() / "big";
  test::write_whole_file(big, content);
  auto last_changed = dir->path() / "big-last-changed";
  std::string changed = content;
  // Only the very last byte differs, so the check has to read to the end of the file to notice.
  changed.back() ^= 1;
  test::write_whole_file(last_changed, changed);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string text = minisign_sign(*key, big, "version:0.3.0", legacy);
    auto signature = parse_minisign_signature(text);
    ASSERT_TRUE(signature);
    auto pk = public_key(*key);
    int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor is left at offset 5 before the check; the check must still cover bytes 0..4,
    // and afterwards the offset must be back at 5.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    EXPECT_TRUE(verify_minisign_file(pk, *signature, fd));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    ::close(fd);
    EXPECT_EQ(verify(*key, text, last_changed), "the update's signature does not match the downloaded file");

    // A write-only descriptor can't be read, so the file check has to fail with its own "can't be
    // read" prefix instead of a signature mismatch.
    int write_only = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    auto refused = verify_minisign_file(pk, *signature, write_only);
    ::close(write_only);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the downloaded update can't be read: ")) << refused.error();
  }
}

TEST_F(Signed, KeyFilesAreReadFromTheirSecondLine) {
  std::string file_text = test::read_whole_file(key->public_file);
  std::string comment = file_text.substr(0, file_text.find('\n'));
  // The 56 Base64 characters of the key line decode to 42 bytes: 2 algorithm bytes, 8 id bytes and
  // the 32-byte public key.
  std::string key_line = file_text.substr(file_text.find('\n') + 1, 56);
  std::string raw = *base64_decode(key_line);
  std::string prehash_alg = raw;
  // Changing the second algorithm byte gives a key line that must be refused in the "another
  // algorithm" row.
  prehash_alg[1] = 'D';

  struct Row {
    std::string name;
    std::string base64;
    bool ok;
  };
  // Only the first three rows parse: minisign's own output, one without the final newline, and one
  // with CRLF line ends. Every other change to the two-line form is refused.
  std::vector<Row> rows = {
      {"as minisign writes it", key->pubkey_base64, true},
      {"without the last line break", base64_encode(comment + "\n" + key_line), true},
      {"with Windows line breaks", base64_encode(comment + "\r\n" + key_line + "\r\n"), true},
      {"not Base64", "not a key!", false},
      {"Base64 with a space", key->pubkey_base64 + " ", false},
      {"the key line alone", base64_encode(key_line + "\n"), false},
      {"a third line", base64_encode(file_text + "extra\n"), false},
      {"no untrusted comment", base64_encode("comment\n" + key_line + "\n"), false},
      {"a short key", base64_encode(comment + "\n" + key_line.substr(0, 52) + "\n"), false},
      {"another algorithm", base64_encode(comment + "\n" + base64_encode(prehash_alg) + "\n"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_minisign_public_key(row.base64);
    EXPECT_EQ(parsed.has_value(), row.ok);
    if (parsed) {
      // The parsed key must equal decoded bytes 10..41, the part after the algorithm bytes and the
      // id.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(parsed->key.data()), 32), raw.substr(10, 32));
    }
  }
}

TEST(MinisignSignature, FilesThatAreNotSignaturesAreRefused) {
  std::string line64(100, 'A');
  // A signature line built by hand: "ED" and 72 more bytes, 74 in all. The global signature is 64
  // bytes, and the row with 63 of them is refused.
  std::string sig = "untrusted comment: x\n" + base64_encode(std::string("ED") + std::string(72, 'k')) + "\n";
  std::string global = base64_encode(std::string(64, 'g'));
  struct Row {
    std::string name;
    std::string text;
    bool ok;
  };
  std::vector<Row> rows = {
      {"complete", sig + "trusted comment: version:1.0.0\n" + global + "\n", true},
      {"no trusted comment line", sig + global + "\n", false},
      {"trusted comment without its prefix", sig + "version:1.0.0\n" + global + "\n", false},
      {"a short global signature", sig + "trusted comment: t\n" + base64_encode(std::string(63, 'g')) + "\n", false},
      {"an unknown algorithm",
       "untrusted comment: x\n" + base64_encode(std::string("EX") + std::string(72, 'k')) + "\ntrusted comment: t\n" +
           global + "\n",
       false},
      {"a huge trusted comment", sig + "trusted comment: " + std::string(20000, 't') + "\n" + global + "\n", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_minisign_signature(row.text).has_value(), row.ok);
  }
}

// A version is read only from a whole token starting "version:", with tokens split by spaces or
// tabs. Repeats that agree give that version; repeats that disagree, a longer name such as
// "myversion:", a space after the colon, or no such token at all give nullopt.
TEST(MinisignSignature, TheSignedVersionIsTheTrustedCommentsVersionToken) {
  std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"version:0.3.0", "0.3.0"},
      {"timestamp:1700000000\tfile:orvanta.tar.gz version:0.3.0", "0.3.0"},
      {"version:0.3.0 version:0.3.0", "0.3.0"},
      {"version:0.3.0 version:0.3.1", std::nullopt},
      {"timestamp:1700000000 file:orvanta.tar.gz", std::nullopt},
      {"myversion:0.3.0", std::nullopt},
      {"version: 0.3.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [comment, version] : rows) EXPECT_EQ(signed_version(comment), version) << comment;
}

}  // namespace
}  // namespace orv::platform
