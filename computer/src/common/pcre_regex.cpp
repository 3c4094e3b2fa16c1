#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pcre_regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orv {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(std::string_view pattern, const char* name) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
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
  if (rc >= 0) return MatchResult::Match;
  return rc == PCRE2_ERROR_NOMATCH ? MatchResult::NoMatch : MatchResult::Error;
}

std::vector<std::string_view> Regex::split(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), nullptr);
    std::size_t end = text.size(), next = text.size() + 1;
    if (rc >= 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      end = ov[0];
      next = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // an empty match still moves on
    }
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = next;
  }
  return pieces;
}

}  // namespace orv
