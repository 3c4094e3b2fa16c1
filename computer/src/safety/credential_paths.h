// The saved-credential and private-key paths the floor never lets a command touch: credential
// file names (tested on a path's last segment: the saved-password and token files, and the
// private keys id_rsa, id_ecdsa, id_ed25519 and id_dsa) and credential folder runs
// (consecutive segments anywhere in a path), compared in lower case.
// Thread-safety: the free functions are pure; a CredentialPaths keeps scratch buffers and
// belongs to one judgement at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "safety/shell_reading.h"

namespace orv::computer::safety {

// One token of a command split at white space and shell punctuation: one surrounding quotation
// mark or apostrophe dropped, backslashes read as "/", then its path segments judged.
[[nodiscard]] bool token_names_credential(std::string_view token);

// Whether some part of text could name a credential at all: false when none of the tables'
// names (".ssh", "id_rsa", "keychains", ...) occurs in it in any case. Text with characters
// beyond ASCII may fold to them in other ways, and counts.
[[nodiscard]] bool text_may_name_credential(std::string_view text);

// How a path segment is matched with a name: the whole name, the name and more after it
// (".env.*"), or more before it ("*.keychain-db").
enum class SpellingKind { Whole, Prefix, Suffix };

// Judges words as the shell reads them (quotes and escapes already removed). It keeps its
// buffers from one word to the next, so that judging a word allocates nothing per segment.
class SegmentSpeller;

class CredentialPaths {
 public:
  CredentialPaths();
  ~CredentialPaths();
  CredentialPaths(const CredentialPaths&) = delete;
  CredentialPaths& operator=(const CredentialPaths&) = delete;

  // Each piece of the word split at "=" is judged as a path. An unquoted glob counts where it
  // could reach a hidden credential name (".ss?", ".s*", ".[s]sh": a name that begins with a
  // dot, which no wildcard stands for) or a folder next to a literal part of the same
  // credential folder run ("Library/Key*"). Unquoted braces stand for the words they list
  // ("{a..c}" included): a path names a credential when some choice of alternatives spells one,
  // spelt segment by segment without listing the alternatives' product; a list that holds a
  // "/" is listed, and past kMaxBraceWords words may stand for any path.
  [[nodiscard]] bool word(const ShellWord& word);

  // A find name test as find reads it (its own wildcards, "\" escapes): a -name pattern names
  // one file or folder, a -path pattern a whole path. It counts when it matches a credential
  // name and not an ordinary name of the same shape ("id_*" and ".env*" count, "*" and
  // "*.json" don't).
  [[nodiscard]] bool find_pattern(std::string_view pattern, bool whole_path);

  // A path with every character taken as it is ("\\" separating segments as "/" does).
  [[nodiscard]] bool literal_path(std::string_view text);

 private:
  struct Segment {
    std::string_view text;              // as written
    const Quoting* quoting = nullptr;   // set only when it holds an unquoted wildcard or brace
    bool braces = false;                // its unquoted braces list alternatives
    std::size_t lowered = 0;            // where its lower-cased text starts in lowered_, or npos: ASCII
    std::size_t lowered_size = 0;
  };
  enum class Spelling { No, Exactly, ByWildcard };

  bool path(std::string_view text, const Quoting* quoting, bool dot_wildcards, bool braces);
  bool segments_name_credential(bool dot_wildcards, bool decoys) const;
  Spelling spelling(const Segment& s, std::string_view name, bool dot_wildcards, bool decoys, bool by_extension = false,
                    SpellingKind kind = SpellingKind::Whole) const;
  std::string_view lower_of(const Segment& s) const;
  // Keeps one segment of a path, its quoting beside it, and returns it.
  const Segment& add_segment(std::string_view raw, const Quoting* quoting, bool braces);

  std::vector<Segment> segments_;
  // Each glob segment's speller, made when first asked (the shape of its pattern read once).
  mutable std::vector<std::unique_ptr<SegmentSpeller>> spellers_;
  std::string lowered_;            // lower-cased non-ASCII segments
  std::vector<Quoting> quoting_;   // a find pattern's wildcards
};

// Whether a path's last segment names a private key file by its extension (".pem", ".key"),
// spelt out or through a glob that stands only for such names ("*.pem", not "*"). A ".pem"
// whose name marks a certificate or a public key (names_certificate) is none.
[[nodiscard]] bool names_key_extension(std::string_view text, const Quoting* quoting);
// Whether a file's name (without its extension) marks a certificate or a public key: a word of
// it is "ca", begins with "pub", or holds "cert", "crt", "chain" or "bundle" (cert, fullchain,
// ca-bundle, pubkey).
[[nodiscard]] bool names_certificate(std::string_view stem);

// Whether glob (with its quoting: only unquoted "*", "?" and "[...]" are wildcards) matches
// name, ignoring ASCII case. A name that begins with "." is matched only by a literal "."
// unless dot_wildcards (as find's patterns match).
[[nodiscard]] bool glob_matches(std::string_view glob, const Quoting* quoting, std::string_view name,
                                bool dot_wildcards = false);

}  // namespace orv::computer::safety
