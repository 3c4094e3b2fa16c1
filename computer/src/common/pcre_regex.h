// One compiled regular expression (PCRE2, UTF and UCP: \b, \w, \s and (?i) are
// Unicode-aware). Patterns are fixed texts of this program: each is compiled once, on first
// use, and shared read-only by every thread. A pattern that fails to compile is a programming
// error and stops the program with the pattern's name.
// Thread-safety: a Regex is immutable after construction; every match makes its own match data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class MatchResult { NoMatch, Match, Error };

class Regex {
 public:
  Regex(std::string_view pattern, const char* name);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in text. Error when the engine gave up (its match
  // limit); callers on the safety path treat that as a match.
  [[nodiscard]] MatchResult search(std::string_view text) const;
  // The first match at or after start (a character boundary; what comes before still counts
  // for \b and lookbehinds): its result and, for a match, where it ends.
  struct Found {
    MatchResult result = MatchResult::NoMatch;
    std::size_t end = 0;
  };
  [[nodiscard]] Found find(std::string_view text, std::size_t start = 0) const;
  // The non-empty pieces of text between the pattern's matches, in order. Linear in the
  // text's length: valid UTF-8 is checked once, not at every match.
  [[nodiscard]] std::vector<std::string_view> split(std::string_view text) const;
  // The same pieces, each handed to piece in order until it returns true; whether one did.
  bool split_until(std::string_view text, const std::function<bool(std::string_view)>& piece) const;

 private:
  void* compile(std::uint32_t options) const;

  std::string pattern_;
  const char* name_;
  void* code_ = nullptr;  // pcre2_code_8, taking invalid UTF-8 as it comes
  // The same pattern for a subject already known to be valid UTF-8, compiled when split first
  // needs it.
  mutable std::once_flag valid_once_;
  mutable void* valid_code_ = nullptr;
};

}  // namespace orv
