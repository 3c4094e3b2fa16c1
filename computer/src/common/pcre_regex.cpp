#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pcre_regex.h"
#include "orv/text.h"

#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace orv {
namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Regex::Regex(std::string_view pattern, const char* name) : pattern_(pattern), name_(name) {
  code_ = compile(PCRE2_MATCH_INVALID_UTF);
}

void* Regex::compile(std::uint32_t options) const {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   PCRE2_UTF | PCRE2_UCP | options, &error, &offset, nullptr);
  if (code == nullptr) {
    std::fprintf(stderr, "%s\n", name_);
    std::abort();
  }
  // Compiled to machine code where the library can: several times faster. Without it the
  // interpreter matches the same way.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

Regex::~Regex() {
  pcre2_code_free(static_cast<pcre2_code*>(code_));
  pcre2_code_free(static_cast<pcre2_code*>(valid_code_));
}

MatchResult Regex::search(std::string_view text) const { return find(text, 0).result; }

Regex::Found Regex::find(std::string_view text, std::size_t start) const {
  auto* code = static_cast<pcre2_code*>(code_);
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(), nullptr);
  // The machine code's own stack is small; the interpreter then decides.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, PCRE2_NO_JIT, data.get(),
                     nullptr);
  if (rc >= 0) return {MatchResult::Match, pcre2_get_ovector_pointer(data.get())[1]};
  return {rc == PCRE2_ERROR_NOMATCH ? MatchResult::NoMatch : MatchResult::Error, 0};
}

std::vector<std::string_view> Regex::split(std::string_view text) const {
  std::vector<std::string_view> pieces;
  (void)split_until(text, [&](std::string_view piece) {
    pieces.push_back(piece);
    return false;
  });
  return pieces;
}

bool Regex::split_until(std::string_view text, const std::function<bool(std::string_view)>& piece) const {
  // Every match with invalid UTF-8 allowed looks through the rest of the subject again, which
  // would make a split quadratic; a valid subject is checked once here instead.
  const bool valid = is_valid_utf8(text);
  if (valid) std::call_once(valid_once_, [this] { valid_code_ = compile(0); });
  auto* code = static_cast<pcre2_code*>(valid ? valid_code_ : code_);
  const std::uint32_t options = valid ? PCRE2_NO_UTF_CHECK : 0;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, data.get(), nullptr);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options | PCRE2_NO_JIT,
                       data.get(), nullptr);
    std::size_t end = text.size(), next = text.size() + 1;
    if (rc >= 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      end = ov[0];
      next = ov[1] > ov[0] ? ov[1] : ov[1] + 1;  // an empty match still moves on
    }
    if (end > start && piece(text.substr(start, end - start))) return true;
    start = next;
  }
  return false;
}

}  // namespace orv
