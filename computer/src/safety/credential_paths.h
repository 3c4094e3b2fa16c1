// The saved-credential and private-key paths the floor never lets a command touch: credential
// file names (tested on a path's last segment: the saved-password and token files, and the
// private keys id_rsa, id_ecdsa, id_ed25519 and id_dsa) and credential folder runs
// (consecutive segments anywhere in a path), compared in lower case.
// Thread-safety: the free functions are pure; a CredentialPaths keeps scratch buffers and
// belongs to one judgement at a time.
#pragma once

#include <cstddef>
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

// Judges words as the shell reads them (quotes and escapes already removed). It keeps its
// buffers from one word to the next, so that judging a word allocates nothing per segment.
class CredentialPaths {
 public:
  // Each piece of the word split at "=" is judged as a path, for every word its unquoted
  // braces stand for. An unquoted glob counts where it could reach a hidden credential name
  // (".ss?", ".s*", ".[s]sh": a name that begins with a dot, which no wildcard stands for) or a
  // folder next to a literal part of the same credential folder run ("Library/Key*"). Braces
  // standing for more words than are expanded are read as wildcards that may stand for a dot
  // too, and as anything at all where they hold a "/".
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
    const Quoting* quoting = nullptr;   // set only when it holds an unquoted wildcard
    std::size_t lowered = 0;            // where its lower-cased text starts in lowered_, or npos: ASCII
    std::size_t lowered_size = 0;
  };

  bool path(std::string_view text, const Quoting* quoting, bool dot_wildcards);
  bool segments_name_credential(bool dot_wildcards, bool decoys) const;
  bool segment_is(const Segment& s, std::string_view name, bool dot_wildcards, bool decoys,
                  bool by_extension = false) const;
  std::string_view lower_of(const Segment& s) const;
  // Keeps one segment of a path, its quoting beside it, and returns it.
  const Segment& add_segment(std::string_view raw, const Quoting* quoting);

  std::vector<Segment> segments_;
  std::string lowered_;            // lower-cased non-ASCII segments
  std::vector<Quoting> quoting_;   // a find pattern's wildcards
};

// Whether a path's last segment names a private key file by its extension (".pem", ".key"),
// spelt out or through a glob that stands only for such names ("*.pem", not "*").
[[nodiscard]] bool names_key_extension(std::string_view text, const Quoting* quoting);

// Whether glob (with its quoting: only unquoted "*", "?" and "[...]" are wildcards) matches
// name, ignoring ASCII case. A name that begins with "." is matched only by a literal "."
// unless dot_wildcards (as find's patterns match).
[[nodiscard]] bool glob_matches(std::string_view glob, const Quoting* quoting, std::string_view name,
                                bool dot_wildcards = false);

}  // namespace orv::computer::safety
