// Wraps PCRE2 with 8-bit code units as a compiled regular expression: the constructor compiles the
// pattern once and ends the process if it does not compile, and the destructor frees the compiled
// code. search and find each make their own match data from the pattern and free it on return, so
// no match state is kept between calls.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pcre_regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orv {
namespace {

// Lets unique_ptr free the match data on every return path.
struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(std::string_view pattern, const char* name) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF and PCRE2_UCP make classes and case rules Unicode-aware; PCRE2_MATCH_INVALID_UTF
  // lets subject text that is not valid UTF-8 be searched rather than rejected.
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  // Only the given name reaches stderr, not PCRE2's error code or offset.
  if (code_ == nullptr) {
    std::fprintf(stderr, "%s\n", name);
    std::abort();
  }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

MatchResult Regex::search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
  // A return of 0 still means a match (the vector was too small for every group), hence >= 0.
  if (rc >= 0) return MatchResult::Match;
  return rc == PCRE2_ERROR_NOMATCH ? MatchResult::NoMatch : MatchResult::Error;
}

// from and the returned pair are byte offsets into text: the start and one past the end of the
// whole match.
std::optional<std::pair<std::size_t, std::size_t>> Regex::find(std::string_view text, std::size_t from) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(), nullptr);
  // No match and any matching error both give nothing here.
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  return std::pair<std::size_t, std::size_t>{ov[0], ov[1]};
}

}  // namespace orv
