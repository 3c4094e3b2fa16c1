#include "safety/credential_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::computer::safety {
namespace {

ShellWord word_of(std::string_view text) { return read_shell(text).scripts[0].commands[0].words[0]; }

// find's patterns name a credential only by what they match that an ordinary name of the same
// shape would not: the shape of a name alone ("*", "*.json") names nothing.
TEST(CredentialPaths, FindPatternsJudgedByTheNamesTheyMatch) {
  struct Row {
    std::string pattern;
    bool whole_path;
    bool credential;
  };
  const std::vector<Row> rows = {
      {"id_rsa", false, true},
      {"id_*", false, true},
      {"*_rsa", false, true},
      {"[i]d_ed25519", false, true},
      {".env*", false, true},
      {".ENV", false, true},
      {"*.keychain-db", false, true},
      {"Login Data", false, true},
      {".ssh", false, true},    // a credential folder of its own
      {".s?h", false, true},
      {"*", false, false},
      {"*.*", false, false},
      {".*", false, false},
      {"*.json", false, false},
      {"*.js", false, false},
      {"\\*", false, false},
      {"gcloud", false, false},  // only as part of ~/.config/gcloud
      {"*/.ssh/*", true, true},
      {"*ssh*", true, true},
      {"*/.config/gcloud/*", true, true},
      {"*/Library/Keychains/*", true, true},
      {"./*", true, false},
      {"*/src/*.c", true, false},
  };
  CredentialPaths paths;
  for (const auto& row : rows) EXPECT_EQ(paths.find_pattern(row.pattern, row.whole_path), row.credential) << row.pattern;
}

// Private keys by their extension: spelt out, or through a glob that stands only for such names.
TEST(CredentialPaths, KeyExtensions) {
  struct Row {
    std::string text;
    bool key;
  };
  const std::vector<Row> rows = {
      {"server.key", true},  {"a/b/server.pem", true}, {"*.pem", true},   {"*.PEM", true},  {"*.p?m", true},
      {"x.keys", false},     {"pem", false},           {".pem", false},   {"*", false},     {"*.*", false},
      {"'*'.pem", true},     {"*.pem/x", false},
  };
  for (const auto& row : rows) {
    ShellWord w = word_of(row.text);
    EXPECT_EQ(names_key_extension(w.text, w.quoting.data()), row.key) << row.text;
  }
}

// Words as the shell reads them: braces are expanded, and where they stand for more words than
// are expanded, each list may stand for any name.
TEST(CredentialPaths, WordsWithBraces) {
  struct Row {
    std::string text;
    bool credential;
  };
  const std::vector<Row> rows = {
      {"~/.{ssh,aws}/credentials", true},
      {"~/.s{s,}h/id_rsa", true},
      {"~/{.ssh,x}/id_rsa", true},
      {"~/{Downloads,Desktop}/x", false},
      {"~/.ssh/{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}", true},
      {"{id_rsa,x}{,}{,}{,}{,}{,}{,}", true},
      {"~/{.ssh/x,y}{,}{,}{,}{,}{,}{,}", true},
      {"id_ecdsa", true},
      {"id_ed25519_sk", true},
      {"id_rsa.pub", false},
      {"--key=~/.aws/credentials", true},
  };
  CredentialPaths paths;
  for (const auto& row : rows) EXPECT_EQ(paths.word(word_of(row.text)), row.credential) << row.text;
}

// The token rule of the command text as written: the new key names count there too.
TEST(CredentialPaths, TokensNameKeys) {
  EXPECT_TRUE(token_names_credential("id_rsa"));
  EXPECT_TRUE(token_names_credential("'/home/x/keys/id_dsa'"));
  EXPECT_TRUE(token_names_credential("C:\\Users\\x\\.ssh\\config"));
  EXPECT_FALSE(token_names_credential("id_rsa.pub"));
  EXPECT_FALSE(token_names_credential("notes.txt"));
}

}  // namespace
}  // namespace orv::computer::safety
