#include "safety/shell_values.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "orv/unicode_text.h"
#include "safety/shell_floor_programs.h"

namespace orv::computer::safety {
namespace {

// How many operator words (${x:+word}) a word's expansion follows inside one another.
constexpr int kMaxOperatorDepth = 16;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool holds_unknown(const ShellWord& w) {
  for (std::size_t k = 0; k < w.text.size(); ++k)
    if (w.text[k] == kUnknown && w.quoting[k] == Quoting::None) return true;
  return false;
}

ShellWord literal(std::string_view text) {
  ShellWord w;
  for (char c : text) w.append(c, Quoting::Literal);
  return w;
}

// What a parameter stands for: a choice of values, each one word or (for "$@" and arrays) a
// list of items that become words of their own; or nothing that can be told.
struct Choice {
  std::vector<const ShellWord*> items;
  bool globbed = false;
};

// A parameter's name as ${!x} takes it from x's value: a variable, an item of an array, a
// positional parameter, "@" or "*".
bool names_parameter(std::string_view text) {
  if (text == "@" || text == "*") return true;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) return true;
  std::size_t n = 0;
  while (n < text.size() && is_identifier_char(text[n])) ++n;
  if (n == 0 || !is_identifier_start(text[0])) return false;
  const std::string_view rest = text.substr(n);
  return rest.empty() || (rest.starts_with('[') && rest.ends_with(']') && rest.find(']') == rest.size() - 1 &&
                          rest.find_first_of("${`") == std::string_view::npos);
}

// A value with its case changed as the expansion asks: "L", ",," and "@L" every letter to lower
// case, "U", "^^" and "@U" to upper case, "~~" each the other way, "," "^" "@u" and "~" the first
// letter only, zsh's "C" each word's first letter to upper case and the rest to lower, ":l" and
// ":u" every letter (ASCII letters; what can't be told stays so).
ShellWord with_case(const ShellWord& w, std::string_view change) {
  ShellWord out = w;
  auto lower = [](char c) { return ascii_lower(c); };
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  auto other = [&](char c) { return c >= 'a' && c <= 'z' ? upper(c) : lower(c); };
  const bool first_only = change == "," || change == "^" || change == "~" || change == "@u";
  bool word_start = true;
  for (std::size_t k = 0; k < out.text.size(); ++k) {
    char& c = out.text[k];
    if (change == "C") {
      const bool letter = is_identifier_char(c) && c != '_';
      c = word_start ? upper(c) : lower(c);
      word_start = !letter;
    } else if (change == "L" || change == ",," || change == "@L" || change == ":l" || change == ",") {
      c = lower(c);
    } else if (change == "U" || change == "^^" || change == "@U" || change == ":u" || change == "^" || change == "@u") {
      c = upper(c);
    } else {
      c = other(c);
    }
    if (first_only) break;
  }
  return out;
}

// An index as the shell counts it, written in plain digits ("03" is octal, "-1" counts from
// the end: neither is told).
std::optional<std::string> plain_index(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  return std::string(text);
}

// The items an array's subscript may give: those set at it and those that may stand at any;
// maybe_unset tells that none surely stands there. key: nothing when it can't be told.
std::vector<const ShellWord*> items_at(const ArrayItems& array, const std::optional<std::string>& key,
                                       bool& maybe_unset) {
  std::vector<const ShellWord*> out;
  bool surely = false;
  for (std::size_t k = 0; k < array.items.size(); ++k) {
    const bool keyed = k < array.keys.size() && array.keys[k];
    if (keyed && key && *array.keys[k] != *key) continue;
    surely = surely || (keyed && key);
    out.push_back(&array.items[k]);
  }
  maybe_unset = !surely;
  return out;
}

// ${a} of an array in bash: the item at index 0, the first one written unless a subscript
// was.
std::vector<const ShellWord*> first_items(const ArrayItems& array) {
  if (array.keys.empty()) return {&array.items.front()};
  bool maybe_unset = false;
  return items_at(array, array.key_of("0"), maybe_unset);
}

// All of an array's items, in order: as written; an associative array's in the shell's own
// order, which can't be told, so each item may come first.
std::vector<Choice> every_order(const ArrayItems& array) {
  Choice written;
  for (const ShellWord& item : array.items) written.items.push_back(&item);
  std::vector<Choice> out{written};
  if (!array.associative) return out;
  for (std::size_t first = 1; first < array.items.size() && out.size() < kMaxValues; ++first) {
    Choice c;
    for (std::size_t k = 0; k < array.items.size(); ++k)
      c.items.push_back(&array.items[(first + k) % array.items.size()]);
    out.push_back(std::move(c));
  }
  return out;
}

// The items ${a[@]:offset:length} takes: from the index offset on, at most length of them.
struct Slice {
  std::size_t offset = 0;
  std::optional<std::size_t> length;
};

// A slice written in plain digits (an offset from the end, or arithmetic, isn't told).
std::optional<Slice> slice_of(std::string_view text) {
  const std::size_t colon = text.find(':');
  const auto offset = plain_index(text.substr(0, colon));
  if (!offset) return std::nullopt;
  Slice out{std::stoul(*offset), std::nullopt};
  if (colon != std::string_view::npos) {
    const auto length = plain_index(text.substr(colon + 1));
    if (!length) return std::nullopt;
    out.length = std::stoul(*length);
  }
  return out;
}

// The items of an array a slice takes, in the order of their indexes; nothing when which
// those are can't be told (an associative array, an item that may be several or stand at any
// index).
std::optional<std::vector<const ShellWord*>> sliced(const ArrayItems& array, const Slice& slice) {
  if (array.associative) return std::nullopt;
  std::vector<std::pair<std::size_t, const ShellWord*>> indexed;
  for (std::size_t k = 0; k < array.items.size(); ++k) {
    if (array.items[k].text.find(kUnknown) != std::string::npos) return std::nullopt;
    if (array.keys.empty()) {
      indexed.emplace_back(k, &array.items[k]);
      continue;
    }
    const auto key = k < array.keys.size() && array.keys[k] ? plain_index(*array.keys[k]) : std::nullopt;
    if (!key) return std::nullopt;
    indexed.emplace_back(std::stoul(*key), &array.items[k]);
  }
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const ShellWord*> out;
  for (const auto& [index, item] : indexed)
    if (index >= slice.offset && (!slice.length || out.size() < *slice.length)) out.push_back(item);
  return out;
}

// Whether text matches a pattern whose active "*" and "?" match any text and any one
// character (each other character itself).
bool pattern_matches(const ShellWord& pattern, std::string_view text) {
  const std::string& p = pattern.text;
  std::size_t pi = 0, ti = 0, star = std::string::npos, mark = 0;
  while (ti < text.size()) {
    if (pi < p.size() && pattern.active(pi) && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && ((pattern.active(pi) && p[pi] == '?') || p[pi] == text[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && pattern.active(pi) && p[pi] == '*') ++pi;
  return pi == p.size();
}

// A pattern or replacement of ${x/a/b}, ${x#a}, ... read as the shell reads it, when it holds
// nothing the floor would have to expand (a parameter, a substitution, a bracket, a tilde).
std::optional<ShellWord> plain_pattern(std::string_view text) {
  ShellReading scratch;
  ShellWord w = read_shell_word(text, scratch);
  if (!w.scripts.empty()) return std::nullopt;
  for (std::size_t k = 0; k < w.text.size(); ++k) {
    const char c = w.text[k];
    if (w.quoting[k] != Quoting::Literal && (c == '$' || c == '`')) return std::nullopt;
    if (w.active(k) && (c == '[' || (c == '~' && k == 0))) return std::nullopt;
  }
  return w;
}

// Where a "/" ends a pattern of ${x/a/b}: the first outside quotes and not escaped.
std::size_t pattern_end(std::string_view text) {
  char quote = '\0';
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (quote != '\0') {
      if (c == quote) quote = '\0';
      if (c == '\\' && quote == '"') ++k;
      continue;
    }
    if (c == '\\') {
      ++k;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '/') {
      return k;
    }
  }
  return std::string_view::npos;
}

// A value as ${x:offset[:length]}, ${x/a/b} (//, /#, /%), ${x#a} (##), ${x%a} (%%), ${x@E} or
// ${x@Q} gives it (op: the text after the name), when the floor can tell it: plain offsets,
// patterns without expansions, a value with no piece it can't tell and (for offsets) no
// character beyond ASCII.
std::optional<ShellWord> transformed(const ShellWord& item, std::string_view op) {
  if (op.empty() || holds_unknown(item) || item.text.find(kUnknown) != std::string::npos) return std::nullopt;
  const std::string& v = item.text;
  auto slice = [&](std::size_t from, std::size_t to) {
    ShellWord out;
    for (std::size_t k = from; k < to; ++k) out.append(v[k], item.quoting[k]);
    return out;
  };
  if (op == "@E") {
    // Its backslash escapes decoded as $'...' decodes them; what they give may be globbed.
    ShellWord out;
    for (char c : ansi_c_decoded(v)) out.append(c, c == '*' || c == '?' || c == '[' ? Quoting::None : Quoting::Literal);
    return out;
  }
  if (op == "@Q") {
    // Quoted so that, read again, it is the value itself, one word.
    ShellWord out;
    out.append('\'', Quoting::Literal);
    for (char c : v) {
      if (c == '\'') {
        for (char q : std::string_view("'\\''")) out.append(q, Quoting::Literal);
      } else {
        out.append(c, Quoting::Literal);
      }
    }
    out.append('\'', Quoting::Literal);
    return out;
  }
  if (op[0] == ':') {
    const std::string_view rest = op.substr(1);
    const std::size_t colon = rest.find(':');
    auto number = [](std::string_view t) -> std::optional<std::size_t> {
      if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      return std::stoul(std::string(t));
    };
    const auto offset = number(rest.substr(0, colon));
    const auto length = colon == std::string_view::npos ? std::optional(v.size()) : number(rest.substr(colon + 1));
    if (!offset || !length) return std::nullopt;
    for (char c : v)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    const std::size_t from = std::min(*offset, v.size());
    return slice(from, from + std::min(*length, v.size() - from));
  }
  if (op[0] == '#' || op[0] == '%') {
    const bool longest = op.size() > 1 && op[1] == op[0];
    const auto pattern = plain_pattern(op.substr(longest ? 2 : 1));
    if (!pattern) return std::nullopt;
    for (std::size_t n = 0; n <= v.size(); ++n) {
      const std::size_t length = longest ? v.size() - n : n;
      const bool prefix = op[0] == '#';
      const std::string_view part = prefix ? std::string_view(v).substr(0, length)
                                           : std::string_view(v).substr(v.size() - length);
      if (pattern_matches(*pattern, part)) return prefix ? slice(length, v.size()) : slice(0, v.size() - length);
    }
    return item;
  }
  if (op[0] != '/') return std::nullopt;
  std::string_view rest = op.substr(1);
  char anchor = '\0';
  if (!rest.empty() && (rest[0] == '/' || rest[0] == '#' || rest[0] == '%')) {
    anchor = rest[0];
    rest.remove_prefix(1);
  }
  const std::size_t end = pattern_end(rest);
  const auto pattern = plain_pattern(rest.substr(0, end));
  const auto replacement =
      end == std::string_view::npos ? std::optional<ShellWord>(ShellWord{}) : plain_pattern(rest.substr(end + 1));
  if (!pattern || !replacement) return std::nullopt;
  if (pattern->text.empty()) return item;
  ShellWord out;
  std::size_t k = 0;
  bool replaced = false;
  while (k <= v.size()) {
    std::optional<std::size_t> match;  // the longest match's end, starting at k
    const bool may_start = !(replaced && anchor != '/') && (anchor != '#' || k == 0);
    if (may_start)
      for (std::size_t e = v.size() + 1; e-- > k;) {
        if (anchor == '%' && e != v.size()) continue;
        if (pattern_matches(*pattern, std::string_view(v).substr(k, e - k))) {
          match = e;
          break;
        }
      }
    if (match && *match > k) {
      for (std::size_t m = 0; m < replacement->text.size(); ++m) out.append(replacement->text[m], Quoting::Literal);
      replaced = true;
      k = *match;
      continue;
    }
    if (k < v.size()) out.append(v[k], item.quoting[k]);
    ++k;
  }
  return out;
}

}  // namespace

// Builds the alternatives of an expansion, each a list of words (one, unless split), within
// the judgement's allowance.
class ShellValues::Builder {
 public:
  Builder(ShellValues& owner, Mode mode) : owner_(owner), mode_(mode) {
    alts_.emplace_back();
    if (mode_ != Mode::Fields) open(alts_.back());
  }

  struct Alt {
    std::vector<ShellWord> fields;
    bool open = false;  // the last field takes what comes next
  };

  bool overflow = false;   // more alternatives than can be told apart
  bool unbounded = false;  // some value stood as unknown because of the bound
  bool unchecked = false;  // some name it used was set by the command in a way not followed

  [[nodiscard]] Mode mode() const { return mode_; }
  std::vector<Alt>& alternatives() { return alts_; }

  void add(char c, Quoting q) {
    for (auto& a : alts_) add_to(a, c, q);
  }
  void add_text(std::string_view text, Quoting q) {
    if (!afford(text.size() * alts_.size(), text.size())) return unknown();
    for (auto& a : alts_)
      for (char c : text) add_to(a, c, q);
  }
  void add_raw(const ShellWord& w, std::size_t from, std::size_t to) {
    if (!afford((to - from) * alts_.size(), 0)) {
      for (auto& a : alts_) add_to(a, kUnknown, Quoting::None);
      return;
    }
    for (auto& a : alts_)
      for (std::size_t k = from; k < to; ++k) add_to(a, w.text[k], w.quoting[k]);
  }
  // Text that can't be told: one unknown piece (beside another, the same piece).
  void unknown() {
    for (auto& a : alts_) add_to(a, kUnknown, Quoting::None);
  }
  // A field that exists even when empty (a quoted expansion).
  void ensure_field() {
    for (auto& a : alts_) open(a);
  }

  // The alternatives so far, to be taken again for another branch (charged to the allowance);
  // nothing when they can't be paid for.
  std::optional<std::vector<Alt>> keep() {
    std::size_t n = 0;
    for (const Alt& a : alts_)
      for (const ShellWord& f : a.fields) n += f.text.size() + 1;
    if (!afford(n, 0)) return std::nullopt;
    return alts_;
  }
  // Other alternatives beside these (another branch's).
  void join(std::vector<Alt> others) {
    if (overflow) return;
    if (alts_.size() + others.size() > kMaxBraceWords) {
      overflow = true;
      alts_.clear();
      return;
    }
    for (Alt& a : others) alts_.push_back(std::move(a));
  }

  // Each alternative so far, once with each choice. multi: a choice's items are words of their
  // own (joined by blanks outside the Fields mode).
  void choices(const std::vector<Choice>& list, bool quoted, bool multi) {
    if (list.empty()) return;
    // Unquoted, with separators that can't be told: where it splits can't be told either.
    if (!quoted && mode_ == Mode::Fields && !owner_.ifs_) {
      for (const Choice& c : list)
        for (const ShellWord* item : c.items)
          if (!item->text.empty()) return unknown();
    }
    std::size_t longest = 0, total = 0;
    for (const Choice& c : list) {
      std::size_t length = 0;
      for (const ShellWord* item : c.items) length += item->text.size() + 1;
      longest = std::max(longest, length);
      total += length;
    }
    std::size_t current = 0;
    for (const Alt& a : alts_)
      if (!a.fields.empty()) current = std::max(current, a.fields.back().text.size());
    if (!afford(total * alts_.size(), current + longest)) return unknown();
    if (alts_.size() * list.size() > kMaxBraceWords) {
      overflow = true;
      alts_.clear();
      return;
    }
    std::vector<Alt> next;
    next.reserve(alts_.size() * list.size());
    for (const Alt& a : alts_) {
      for (const Choice& c : list) {
        Alt n = a;
        insert(n, c, quoted, multi);
        next.push_back(std::move(n));
      }
    }
    alts_ = std::move(next);
  }

 private:
  void open(Alt& a) {
    if (a.open) return;
    a.fields.emplace_back();
    a.open = true;
  }
  void add_to(Alt& a, char c, Quoting q) {
    open(a);
    ShellWord& f = a.fields.back();
    // Pieces that can't be told side by side (a value that holds one, used twice) stand as one.
    if (c == kUnknown && q == Quoting::None && !f.text.empty() && f.text.back() == kUnknown &&
        f.quoting[f.text.size() - 1] == Quoting::None)
      return;
    f.append(c, q);
  }
  // Whether a word of the given length is within its bound and n more bytes within the
  // judgement's allowance; charged when so. A word past its bound spends nothing.
  bool afford(std::size_t n, std::size_t length) {
    if (length <= owner_.max_value_length_ && owner_.charge(n)) return true;
    unbounded = true;
    return false;
  }

  void insert(Alt& a, const Choice& c, bool quoted, bool multi) {
    for (std::size_t k = 0; k < c.items.size(); ++k) {
      const ShellWord& item = *c.items[k];
      if (k > 0) {
        if (multi && mode_ == Mode::Fields) {
          a.open = false;
        } else {
          add_to(a, ' ', Quoting::Literal);
        }
      }
      if (quoted || mode_ != Mode::Fields) open(a);
      for (std::size_t m = 0; m < item.text.size(); ++m) {
        const char ch = item.text[m];
        Quoting q = item.quoting[m];
        if (!quoted && mode_ == Mode::Fields && owner_.ifs_->find(ch) != std::string::npos) {
          // An unquoted value splits at the field separators: blanks end a word, any other
          // separator ends one even when it is empty.
          if (!is_blank(ch) && !a.open) a.fields.emplace_back();
          a.open = false;
          continue;
        }
        // An unquoted expansion is globbed; a quoted one is not.
        if (q == Quoting::None && ch != kUnknown && quoted && !c.globbed) q = Quoting::Literal;
        add_to(a, ch, q);
      }
    }
  }

  ShellValues& owner_;
  Mode mode_;
  std::vector<Alt> alts_;
};

ShellValues::ShellValues(std::string home, std::string home_user, Allowance& allowance, std::size_t command_length)
    : home_(std::move(home)),
      home_user_(std::move(home_user)),
      allowance_(allowance),
      max_value_length_(std::max(kMinValueLength, command_length)) {}

void ShellValues::expand(const ShellWord& w, const ExpansionPlace& at, Mode mode, Builder& out,
                         std::vector<std::string>* relied, bool all_values) {
  const std::string& t = w.text;
  const bool text_mode = mode == Mode::Text;
  std::deque<ShellWord> owned;  // words made here that choices point to
  std::size_t script = 0;       // the next of the word's substitutions
  std::size_t i = 0;

  // A parameter that can't be told: unknown, or (read again as a script) as written.
  auto unknown = [&](std::size_t from, std::size_t to) {
    if (text_mode) {
      out.add_raw(w, from, to);
    } else {
      out.unknown();
    }
  };
  // A parameter the command set in a way the floor can't follow, or through a nameref whose
  // target can't be told: unknown, and so noted.
  auto unknown_name = [&](const std::string& name, std::size_t from, std::size_t to) {
    if (unchecked(name)) out.unchecked = true;
    unknown(from, to);
  };
  // A parameter given an operator the floor doesn't follow (${x@P}, ${x:$n}, ...): unknown, and
  // noted where the command itself gave the name what it holds, which is then no value of the
  // person's environment.
  auto unfollowed = [&](const std::string& name, std::size_t from, std::size_t to) {
    if (commands_own(name)) out.unchecked = true;
    unknown(from, to);
  };
  // raw: read again as a script, a value that holds a piece the floor can't tell stands as
  // the parameter written (the others in place); without it, such a value can't be told.
  auto variable_choices = [&](const std::string& name, std::vector<Choice>& list, const ShellWord* raw = nullptr) {
    auto v = vars_.find(name);
    if (v == vars_.end() || v->second.unknown) return false;
    const std::vector<Value>* values = &v->second.values;
    if (all_values)
      if (auto h = history_.find(name); h != history_.end()) values = &h->second;
    if (values->empty()) return false;
    bool raw_added = false;
    for (const Value& value : *values) {
      if (text_mode && holds_unknown(value.word)) {
        if (raw == nullptr) return false;
        if (!std::exchange(raw_added, true)) list.push_back({{raw}, false});
        continue;
      }
      list.push_back({{&value.word}, value.globbed});
    }
    if (relied != nullptr) relied->push_back(name);
    return true;
  };
  auto raw_slice = [&](std::size_t from, std::size_t to) -> const ShellWord* {
    ShellWord& r = owned.emplace_back();
    for (std::size_t k = from; k < to; ++k) r.append(t[k], w.quoting[k]);
    return &r;
  };
  auto positionals = [&]() -> const std::vector<ShellWord>* {
    Frame& frame = frames_.back();
    if (!frame.positionals) return nullptr;
    if (text_mode)
      for (const ShellWord& p : *frame.positionals)
        if (holds_unknown(p)) return nullptr;
    if (relied != nullptr) relied->push_back(positionals_name(depth()));
    return &*frame.positionals;
  };
  // All the items of "$@" or an array as one choice.
  auto all_items = [&](const std::vector<ShellWord>& items) {
    Choice c;
    for (const ShellWord& item : items) c.items.push_back(&item);
    return std::vector<Choice>{c};
  };
  // "$*" or "${a[*]}" in quotation marks: the items joined by blanks, one word.
  auto joined_items = [&](const std::vector<ShellWord>& items) {
    ShellWord& j = owned.emplace_back();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) j.append(' ', Quoting::Literal);
      for (std::size_t m = 0; m < items[k].text.size(); ++m) j.append(items[k].text[m], items[k].quoting[m]);
    }
    return std::vector<Choice>{{{&j}, false}};
  };
  auto joined_pointers = [&](const std::vector<const ShellWord*>& items) {
    ShellWord& j = owned.emplace_back();
    for (std::size_t k = 0; k < items.size(); ++k) {
      if (k > 0) j.append(' ', Quoting::Literal);
      for (std::size_t m = 0; m < items[k]->text.size(); ++m) j.append(items[k]->text[m], items[k]->quoting[m]);
    }
    return Choice{{&j}, false};
  };

  // Text read as the shell reads a word and expanded in place (an operator's word, the
  // parameter ${!x} names), within quotation marks where the expansion stands in them.
  auto expand_read = [&](std::string_view text, bool quoted) {
    ShellReading scratch;
    ShellWord word = read_shell_word(text, scratch);
    if (quoted)
      for (std::size_t m = 0; m < word.text.size(); ++m)
        if (word.quoting[m] == Quoting::None) word.quoting.set(m, Quoting::Double);
    ++operator_depth_;
    expand(word, ExpansionPlace{at.folder, nullptr}, mode, out, relied, all_values);
    --operator_depth_;
  };
  // Either what first adds or an operator's word, expanded in place: each an alternative of
  // its own (the word is the command's own text, whatever the name holds).
  auto or_word = [&](auto&& first, std::string_view word, bool quoted) {
    auto kept = out.keep();
    first();
    if (!kept || out.overflow) return;
    std::vector<Builder::Alt> taken = std::move(out.alternatives());
    out.alternatives() = std::move(*kept);
    expand_read(word, quoted);
    out.join(std::move(taken));
  };

  // A tilde at the start.
  if (!text_mode && !t.empty() && t[0] == '~' && w.active(0)) {
    std::size_t end = 1;
    while (end < t.size() && t[end] != '/' && w.active(end)) ++end;
    std::string_view user(t.data() + 1, end - 1);
    if (user.empty() || unicode_lower(user) == home_user_) {
      out.add_text(home_, Quoting::Literal);
      i = end;
    } else if (unicode_lower(user) == "root") {
      // The superuser's home folder, wherever the system keeps it.
      out.add_text(kSuperuserHome, Quoting::Literal);
      i = end;
    } else if (user == "+") {
      if (at.folder != nullptr) {
        out.add_text(*at.folder, Quoting::Literal);
      } else {
        out.unknown();
      }
      i = end;
    } else if (user == "-") {
      out.unknown();
      i = end;
    } else if (const std::string_view n = user.substr(user.starts_with('+') || user.starts_with('-') ? 1 : 0);
               !n.empty() && n.find_first_not_of("0123456789") == std::string_view::npos) {
      // ~N, ~+N, ~-N: a folder of the directory stack (pushd -n ~ puts the home folder there).
      out.unknown();
      i = end;
    } else if (tilde_names_unknown_) {
      out.unknown();
      i = end;
    }
  }

  while (i < t.size() && !out.overflow) {
    const char c = t[i];
    const Quoting q = w.quoting[i];
    if (q == Quoting::Literal || (c != '$' && c != '`' && c != '<' && c != '>')) {
      out.add(c, q);
      ++i;
      continue;
    }
    const bool quoted_use = q == Quoting::Double;
    // A substitution's mark: "$(…)", "`…`", "<(…)", ">(…)".
    auto mark = [&](std::string_view m) { return t.compare(i, m.size(), m) == 0; };
    const char after = i + 1 < t.size() ? t[i + 1] : '\0';
    if ((after == '(' || c == '`') &&
        (mark("$(\u2026)") || mark("`\u2026`") || mark("<(\u2026)") || mark(">(\u2026)"))) {
      const std::size_t length =
          mark("`\u2026`") ? std::string_view("`\u2026`").size() : std::string_view("$(\u2026)").size();
      const WordScript* ws = script < w.scripts.size() ? &w.scripts[script] : nullptr;
      const bool fresh = !text_mode && at.reading != nullptr && ws != nullptr && makes_fresh_folder(*at.reading, ws->script);
      const Printed* printed = nullptr;
      if (!text_mode && at.printed != nullptr && ws != nullptr && ws->kind == '$')
        for (const Printed& p : *at.printed)
          if (p.script == ws->script) printed = &p;
      ++script;
      if (text_mode) {
        out.add_raw(w, i, i + length);
      } else if (fresh) {
        out.add_text(std::string(kFreshPrefix) + std::to_string(++fresh_count_), Quoting::Literal);
      } else if (printed != nullptr) {
        // Its text, globbed where it stands unquoted.
        ShellWord& text = owned.emplace_back();
        for (char ch : printed->text) text.append(ch, ch == '*' || ch == '?' || ch == '[' ? Quoting::None : Quoting::Literal);
        if (relied != nullptr) relied->insert(relied->end(), printed->relies.begin(), printed->relies.end());
        out.choices({{{&text}, false}}, quoted_use, false);
      } else {
        out.unknown();
      }
      i += length;
      continue;
    }
    if (c == '<' || c == '>') {
      out.add(c, q);
      ++i;
      continue;
    }
    if (c == '`') {  // a backquote left as text (nested too deeply)
      unknown(i, i + 1);
      ++i;
      continue;
    }
    // "$": a parameter.
    const std::size_t start = i;
    const char next = i + 1 < t.size() ? t[i + 1] : '\0';
    if (next == '(') {  // arithmetic, or a substitution kept as text
      int depth = 0;
      std::size_t k = i + 1;
      for (; k < t.size(); ++k) {
        if (t[k] == '(') ++depth;
        if (t[k] == ')' && --depth == 0) break;
      }
      i = std::min(k + 1, t.size());
      unknown(start, i);
      continue;
    }
    if (next == '{') {
      int depth = 0;
      std::size_t k = i + 1;
      for (; k < t.size(); ++k) {
        if (t[k] == '{') ++depth;
        if (t[k] == '}' && --depth == 0) break;
      }
      if (k >= t.size()) {
        i = t.size();
        unknown(start, i);
        continue;
      }
      std::string_view inner(t.data() + i + 2, k - (i + 2));
      i = k + 1;
      // zsh's flags ((L) lower case, (U) upper case, (C) capitals, (P) the parameter the value
      // names), or bash's "!" (the parameter the value names).
      std::string_view flags;
      bool bang = false;
      bool other_flags = false;  // flags the floor doesn't follow ((e), (Q), ...)
      if (inner.starts_with('(')) {
        const auto close = inner.find(')');
        if (close == std::string_view::npos || close == 1) {
          unknown(start, i);
          continue;
        }
        flags = inner.substr(1, close - 1);
        other_flags = flags.find_first_not_of("LUCP") != std::string_view::npos;
        inner = inner.substr(close + 1);
      } else if (inner.size() > 1 && inner[0] == '!' && (is_identifier_start(inner[1]) || is_digit(inner[1]))) {
        bang = true;
        inner = inner.substr(1);
      }
      // The name: a variable, a positional parameter's number, "@" or "*"; an array's
      // subscript; then an operator and its word.
      std::size_t n = 0;
      if (!inner.empty() && (inner[0] == '@' || inner[0] == '*')) {
        n = 1;
      } else if (!inner.empty() && is_digit(inner[0])) {
        while (n < inner.size() && is_digit(inner[n])) ++n;
      } else {
        while (n < inner.size() && is_identifier_char(inner[n])) ++n;
        if (n > 0 && !is_identifier_start(inner[0])) n = 0;
      }
      if (n == 0) {  // ${#x}, ${!x}, ...
        unknown(start, i);
        continue;
      }
      std::string name(inner.substr(0, n));
      const bool is_reference = references_.contains(name);
      if (is_identifier_start(name[0])) {
        if (relied != nullptr && references_.contains(name)) relied->push_back(name);
        auto target = resolve(name);
        if (!target) {
          unknown_name(name, start, i);
          continue;
        }
        name = std::move(*target);
      }
      if (other_flags) {
        unfollowed(name, start, i);
        continue;
      }
      std::string_view rest = inner.substr(n);
      std::optional<std::string_view> subscript;
      if (rest.starts_with('[')) {
        auto close = rest.find(']');
        if (close == std::string_view::npos) {
          unknown(start, i);
          continue;
        }
        subscript = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
      }
      if (bang && is_reference && !subscript && rest.empty()) {
        // ${!r} of a nameref: the name of the variable it stands for.
        out.choices({{{&owned.emplace_back(literal(name))}, false}}, quoted_use, false);
        continue;
      }
      if (bang || flags.find('P') != std::string_view::npos) {
        // ${!x}: the parameter x's value names, with what follows; not ${!x*} (names), nor
        // ${!a[@]} (subscripts).
        const bool listing = bang && (subscript ? (*subscript == "@" || *subscript == "*") && rest.empty()
                                                : rest == "*" || rest == "@");
        ShellReading scratch;
        std::string reference = name;
        if (subscript) reference += "[" + std::string(*subscript) + "]";
        const auto named = listing || operator_depth_ >= kMaxOperatorDepth
                               ? Expansion<ShellWord>{}
                               : single(read_shell_word("${" + reference + "}", scratch), {at.folder, nullptr},
                                        Mode::Word, relied, all_values);
        if (named.unchecked) out.unchecked = true;
        if (named.unbounded || named.alternatives.size() != 1 || !names_parameter(named.alternatives.front().text) ||
            is_reference) {
          unknown_name(name, start, i);
          continue;
        }
        std::string target = "${";
        for (char f : flags)
          if (f != 'P') target = target + "(" + f + ")";
        target += named.alternatives.front().text + std::string(rest) + "}";
        expand_read(target, quoted_use);
        continue;
      }
      // A change of case: zsh's flags; bash's ${x,,} ${x,} ${x^^} ${x^} ${x~~} ${x~} (a pattern
      // may follow: the characters it matches change) and ${x@L} ${x@U} ${x@u}; zsh's ${x:l}
      // and ${x:u}, which bash reads as ${x:0} (unless l or u is set).
      std::string case_change(flags);
      bool or_unchanged = false;
      if (!rest.empty()) {
        for (std::string_view o : {",,", "^^", "~~", ",", "^", "~"})
          if (rest.starts_with(o)) {
            case_change = o;
            or_unchanged = rest.size() > o.size();
            rest = rest.substr(rest.size());
            break;
          }
        if (rest == "@L" || rest == "@U" || rest == "@u") {
          case_change = rest;
          rest = rest.substr(rest.size());
        }
        if ((rest == ":l" || rest == ":u") && !vars_.contains(std::string(rest.substr(1)))) {
          case_change = rest;
          or_unchanged = true;
          rest = rest.substr(rest.size());
        }
      }
      std::string_view op;
      for (std::string_view o : {":-", ":=", ":?", ":+", "-", "=", "?", "+"})
        if (rest.starts_with(o)) {
          op = o;
          break;
        }
      // ${x:1}, ${x/a/b}, ${x#a}, ${x%a}, ${x@E}, ${x@Q}: each value as changed, where that can
      // be told; ${a[@]:1:2}, ${@:2}: the items the slice takes.
      std::string_view transform;
      std::optional<Slice> slice;
      const bool all_items_named = name == "@" || name == "*" || (subscript && (*subscript == "@" || *subscript == "*"));
      if (op.empty() && case_change.empty() && !rest.empty()) {
        if (rest[0] == ':' && all_items_named) {
          slice = slice_of(rest.substr(1));
          if (!slice) {
            unfollowed(name, start, i);
            continue;
          }
          rest = {};
        } else if (rest == "@E" || rest == "@Q" || std::string_view("/#%:").find(rest[0]) != std::string_view::npos) {
          transform = rest;
          rest = {};
        }
      }
      if ((op.empty() && !rest.empty()) || (!case_change.empty() && !op.empty())) {  // ${x@P}, ${x@A}, ...
        unfollowed(name, start, i);
        continue;
      }
      const std::string_view op_word = rest.substr(op.size());
      const bool alternate = op == ":+" || op == "+";
      const bool colon = op.starts_with(':');

      // What the name holds: choices, whether each is empty, and whether it is set at all.
      std::vector<Choice> list;
      bool known = false, multi = false, set = true;
      bool maybe_unset = false;  // some choices are set and it may be unset
      if (subscript) {
        auto a = arrays_.find(name);
        if (a != arrays_.end() && a->second) {
          const ArrayItems& array = *a->second;
          known = true;
          if (relied != nullptr) relied->push_back(name);
          if (slice && (*subscript == "@" || *subscript == "*")) {
            const auto items = sliced(array, *slice);
            if (!items) {
              unfollowed(name, start, i);
              continue;
            }
            multi = !(*subscript == "*" && quoted_use);
            list = {multi ? Choice{*items, false} : joined_pointers(*items)};
          } else if (*subscript == "@") {
            list = every_order(array);
            multi = true;
          } else if (*subscript == "*") {
            list = quoted_use ? joined_items(array.items) : every_order(array);
            multi = !quoted_use;
          } else {
            for (const ShellWord* item : items_at(array, array.key_of(*subscript), maybe_unset))
              list.push_back({{item}, false});
            set = !list.empty();
            maybe_unset = set && maybe_unset;
            if (maybe_unset) list.push_back({{&owned.emplace_back()}, false});
          }
          if (text_mode)
            for (const ShellWord& item : array.items) known = known && !holds_unknown(item);
        }
      } else if (name == "@" || name == "*") {
        if (const auto* p = positionals()) {
          known = true;
          multi = !(name == "*" && quoted_use);
          if (slice) {
            // ${@:0} begins with $0, the shell's own name.
            if (slice->offset == 0) {
              unfollowed(name, start, i);
              continue;
            }
            std::vector<const ShellWord*> items;
            for (std::size_t k = slice->offset - 1; k < p->size() && (!slice->length || items.size() < *slice->length); ++k)
              items.push_back(&(*p)[k]);
            list = {multi ? Choice{items, false} : joined_pointers(items)};
          } else {
            list = name == "*" && quoted_use ? joined_items(*p) : all_items(*p);
          }
          set = !p->empty();
        }
      } else if (is_digit(name[0])) {
        const std::size_t number = name.size() > 6 ? std::size_t{1000000} : std::stoul(name);
        if (number == 0) {
          unknown(start, i);
          continue;
        }
        if (const auto* p = positionals()) {
          known = true;
          set = number <= p->size();
          if (set) list.push_back({{&(*p)[number - 1]}, false});
        }
      } else if (name == "HOME") {
        known = true;
        list.push_back({{&owned.emplace_back(literal(home_))}, false});
      } else if (name == "IFS" && !commands_own(name)) {
        // The shells set IFS when they start, whatever the environment holds.
        known = true;
        list.push_back({{&owned.emplace_back(literal(kShellSeparators))}, false});
      } else if (name == "PWD") {
        if (at.folder != nullptr) {
          known = true;
          list.push_back({{&owned.emplace_back(literal(*at.folder))}, false});
        }
      } else if (auto a = arrays_.find(name); a != arrays_.end()) {
        // ${a} of an array: its first item (bash), or all of them (zsh).
        if (a->second && !a->second->items.empty()) {
          const ArrayItems& array = *a->second;
          known = true;
          if (relied != nullptr) relied->push_back(name);
          for (const ShellWord* item : first_items(array)) list.push_back({{item}, false});
          if (mode == Mode::Fields) {
            list = every_order(array);
            multi = true;
          } else if (array.items.size() > 1) {
            list.push_back(joined_items(array.items).front());
          }
          if (text_mode)
            for (const ShellWord& item : array.items) known = known && !holds_unknown(item);
        }
      } else {
        known = variable_choices(name, list, op.empty() && case_change.empty() && transform.empty() ? raw_slice(start, i) : nullptr);
      }
      if (!known) {
        if (!transform.empty() || !case_change.empty() || slice) {
          unfollowed(name, start, i);
        } else if (op.empty() || op == ":?" || op == "?" || unchecked(name) || operator_depth_ >= kMaxOperatorDepth) {
          unknown_name(name, start, i);
        } else {
          // A value of the environment (or none), or the operator's word.
          or_word([&] { if (!alternate) unknown(start, i); }, op_word, quoted_use);
        }
        continue;
      }
      if (!transform.empty()) {
        bool told = true;
        for (Choice& c : list)
          for (const ShellWord*& item : c.items) {
            auto changed = transformed(*item, transform);
            if (!changed) {
              told = false;
              break;
            }
            item = &owned.emplace_back(std::move(*changed));
          }
        if (!told) {
          unfollowed(name, start, i);
          continue;
        }
      }
      if (!case_change.empty()) {
        std::vector<Choice> changed;
        for (const Choice& c : list) {
          Choice each{{}, c.globbed};
          for (const ShellWord* item : c.items) each.items.push_back(&owned.emplace_back(with_case(*item, case_change)));
          changed.push_back(std::move(each));
        }
        if (or_unchanged) {
          list.insert(list.end(), changed.begin(), changed.end());
        } else {
          list = std::move(changed);
        }
      }
      // Whether each choice counts as set for the operator: ":" asks for a value that isn't
      // empty.
      bool some_empty = !set, some_full = false;
      for (const Choice& ch : list) {
        bool empty = true;
        for (const ShellWord* item : ch.items) empty = empty && item->text.empty();
        if (empty) {
          some_empty = true;
        } else {
          some_full = true;
        }
      }
      const bool counts_set = colon ? !some_empty : set && !maybe_unset;
      const bool counts_unset = colon ? !some_full : !set;
      if (op.empty() || (!alternate && counts_set)) {
        if (!set) continue;  // nothing
        out.choices(list, quoted_use, multi);
        continue;
      }
      if (alternate && counts_unset) continue;  // nothing
      if (!counts_set && !counts_unset) {  // some values are set and others not
        if (op == ":?" || op == "?") {
          out.choices(list, quoted_use, multi);
        } else if (operator_depth_ >= kMaxOperatorDepth) {
          unknown(start, i);
        } else {
          or_word([&] { if (!alternate) out.choices(list, quoted_use, multi); }, op_word, quoted_use);
        }
        continue;
      }
      // The operator's word: read as the shell reads a word, and expanded in place.
      if (operator_depth_ >= kMaxOperatorDepth) {
        unknown(start, i);
        continue;
      }
      expand_read(op_word, quoted_use);
      continue;
    }
    if (is_identifier_start(next)) {
      std::size_t k = i + 1;
      while (k < t.size() && is_identifier_char(t[k]) && w.quoting[k] == q) ++k;
      std::string name = t.substr(i + 1, k - i - 1);
      i = k;
      if (relied != nullptr && references_.contains(name)) relied->push_back(name);
      if (auto target = resolve(name)) {
        name = std::move(*target);
      } else {
        unknown_name(name, start, i);
        continue;
      }
      std::vector<Choice> list;
      bool multi = false;
      if (name == "HOME") {
        list.push_back({{&owned.emplace_back(literal(home_))}, false});
      } else if (name == "IFS" && !commands_own(name)) {
        list.push_back({{&owned.emplace_back(literal(kShellSeparators))}, false});
      } else if (name == "PWD") {
        if (at.folder == nullptr) {
          unknown(start, i);
          continue;
        }
        list.push_back({{&owned.emplace_back(literal(*at.folder))}, false});
      } else if (auto a = arrays_.find(name); a != arrays_.end()) {
        if (!a->second || a->second->items.empty()) {
          unknown_name(name, start, i);
          continue;
        }
        const ArrayItems& array = *a->second;
        if (relied != nullptr) relied->push_back(name);
        if (mode == Mode::Fields) {
          list = every_order(array);
          multi = true;
        } else {
          for (const ShellWord* item : first_items(array)) list.push_back({{item}, false});
          if (array.items.size() > 1) list.push_back(joined_items(array.items).front());
        }
        bool readable = true;
        if (text_mode)
          for (const ShellWord& item : array.items) readable = readable && !holds_unknown(item);
        if (!readable) {
          unknown(start, i);
          continue;
        }
      } else if (!variable_choices(name, list, raw_slice(start, i))) {
        unknown_name(name, start, i);
        continue;
      }
      out.choices(list, quoted_use, multi);
      continue;
    }
    if (is_digit(next) && next != '0') {
      i += 2;
      const auto* p = positionals();
      if (p == nullptr) {
        unknown(start, i);
        continue;
      }
      const std::size_t number = static_cast<std::size_t>(next - '0');
      if (number <= p->size()) out.choices({{{&(*p)[number - 1]}, false}}, quoted_use, false);
      continue;
    }
    if (next == '@' || next == '*') {
      i += 2;
      const auto* p = positionals();
      if (p == nullptr) {
        unknown(start, i);
        continue;
      }
      if (next == '*' && quoted_use) {
        out.choices(joined_items(*p), true, false);
      } else if (!p->empty()) {
        out.choices(all_items(*p), quoted_use, true);
      }
      continue;
    }
    if (next != '\0' && (next == '#' || next == '?' || next == '-' || next == '$' || next == '!' || next == '_' ||
                         next == '0')) {
      i += 2;
      unknown(start, i);
      continue;
    }
    out.add('$', q);
    ++i;
  }
}

Expansion<ShellWord> ShellValues::single(const ShellWord& w, const ExpansionPlace& at, Mode mode,
                                         std::vector<std::string>* relied, bool all_values) {
  Builder b(*this, mode);
  expand(w, at, mode, b, relied, all_values);
  Expansion<ShellWord> out;
  out.unbounded = b.unbounded;
  out.unchecked = b.unchecked;
  if (b.overflow) return out;
  for (auto& a : b.alternatives()) out.alternatives.push_back(std::move(a.fields.front()));
  return out;
}

Expansion<ShellWord> ShellValues::word(const ShellWord& w, const ExpansionPlace& at, std::vector<std::string>* relied,
                                       bool all_values) {
  return single(w, at, Mode::Word, relied, all_values);
}

Expansion<std::vector<ShellWord>> ShellValues::fields(const ShellWord& w, const ExpansionPlace& at) {
  Builder b(*this, Mode::Fields);
  // A word written empty ("", '') is one empty word.
  if (w.text.empty()) b.ensure_field();
  expand(w, at, Mode::Fields, b, nullptr, false);
  Expansion<std::vector<ShellWord>> out;
  out.unbounded = b.unbounded;
  out.unchecked = b.unchecked;
  if (b.overflow) return out;
  for (auto& a : b.alternatives()) out.alternatives.push_back(std::move(a.fields));
  return out;
}

Expansion<ShellWord> ShellValues::text(const ShellWord& w, const ExpansionPlace& at, std::vector<std::string>* relied,
                                       bool all_values) {
  return single(w, at, Mode::Text, relied, all_values);
}

void ShellValues::save(const std::string& name) {
  if (processes_.empty()) return;
  const std::optional<std::size_t> frame = name.empty() ? std::optional(frames_.size() - 1) : std::nullopt;
  if (!processes_.back().saved.emplace(name, frame).second) return;
  Saved s{name, std::nullopt, {}, std::nullopt, std::nullopt, frame, std::nullopt};
  if (frame) {
    s.positionals = frames_.back().positionals;
  } else {
    if (auto v = vars_.find(name); v != vars_.end()) s.variable = v->second;
    if (auto h = history_.find(name); h != history_.end()) s.history = h->second;
    if (auto a = arrays_.find(name); a != arrays_.end()) s.array = a->second;
    if (auto r = references_.find(name); r != references_.end()) s.reference = r->second;
  }
  journal_.push_back(std::move(s));
}

std::size_t ShellValues::enter_process() {
  processes_.push_back(Process{journal_.size(), std::nullopt, {}});
  return processes_.size();
}

bool ShellValues::leave_process(std::size_t process) {
  bool changed = false;
  while (processes_.size() >= process) {
    Process& p = processes_.back();
    changed = changed || p.ifs.has_value();
    while (journal_.size() > p.journal) {
      Saved& s = journal_.back();
      // $_ changes with every command, which is no change of what the process did.
      changed = changed || s.frame || s.name != "_";
      if (s.frame) {
        // Their changes are still counted (a verdict that rests on them stands only if they
        // changed once).
        if (*s.frame < frames_.size()) frames_[*s.frame].positionals = std::move(s.positionals);
      } else {
        if (s.variable) {
          vars_[s.name] = std::move(*s.variable);
        } else {
          vars_.erase(s.name);
        }
        history_[s.name] = std::move(s.history);
        if (s.array) {
          arrays_[s.name] = std::move(*s.array);
        } else {
          arrays_.erase(s.name);
        }
        if (s.reference) {
          references_[s.name] = std::move(*s.reference);
        } else {
          references_.erase(s.name);
        }
      }
      journal_.pop_back();
    }
    if (p.ifs) ifs_ = std::move(*p.ifs);
    processes_.pop_back();
  }
  return changed;
}

void ShellValues::set_case(const std::string& name, std::optional<char> change) {
  if (change) {
    cases_[name] = *change;
  } else {
    cases_.erase(name);
  }
}

void ShellValues::note_arithmetic(std::string_view text) {
  // The value may itself be a subscript ("a[$x]" with x holding "$(...)") or hold one, or be a
  // glob zsh reads with its qualifiers (${~x}).
  const std::size_t group = text.find('(');
  if (!holds_substitution(text) &&
      (group == std::string_view::npos || text.find_first_of("e+", group) == std::string_view::npos))
    return;
  if (arithmetic_.texts.size() >= kMaxValues) {
    arithmetic_.more = true;
    return;
  }
  arithmetic_.texts.emplace_back(text);
}

ShellValues::ArithmeticTexts ShellValues::take_arithmetic_texts() { return std::exchange(arithmetic_, {}); }

void ShellValues::assign(const std::string& written, std::vector<Value> values) {
  const auto target = resolve(written);
  if (!target) return;  // which variable it sets can't be told (the judge counts it)
  const std::string& name = *target;
  save(name);
  for (const Value& v : values) note_arithmetic(v.word.text);
  if (auto c = cases_.find(name); c != cases_.end())
    for (Value& v : values) v.word = with_case(v.word, c->second == 'l' ? "L" : "U");
  arrays_.erase(name);
  Variable var;
  var.unknown = values.empty() || values.size() > kMaxValues;
  if (!var.unknown) var.values = values;
  vars_[name] = var;
  auto& history = history_[name];
  if (var.unknown) {
    history.clear();
  } else {
    history.insert(history.end(), values.begin(), values.end());
    if (history.size() > kMaxValues) history.clear();
  }
}

std::optional<std::string> ArrayItems::key_of(std::string_view subscript) const {
  if (!associative) return plain_index(subscript);
  if (subscript.find_first_of("$`\\\"'") != std::string_view::npos) return std::nullopt;
  return std::string(subscript);
}

void ShellValues::assign_array(const std::string& written, std::optional<ArrayItems> items) {
  const auto target = resolve(written);
  if (!target) return;
  const std::string& name = *target;
  save(name);
  if (items)
    for (const ShellWord& item : items->items) note_arithmetic(item.text);
  if (auto c = cases_.find(name); c != cases_.end() && items)
    for (ShellWord& item : items->items) item = with_case(item, c->second == 'l' ? "L" : "U");
  vars_[name] = Variable{};
  history_[name].clear();
  arrays_[name] = std::move(items);
}

void ShellValues::append_array(const std::string& written, const ArrayItems& items) {
  const auto target = resolve(written);
  if (!target) return;
  const std::string& name = *target;
  auto a = arrays_.find(name);
  if (a == arrays_.end()) {
    auto v = vars_.find(name);
    // Never set by the command: the items are its first, at 0, 1, ... A value it holds is
    // its first item.
    if (v == vars_.end()) {
      ArrayItems first = items;
      bool exact = first.keys.empty() && !first.associative;
      for (const ShellWord& item : first.items) exact = exact && item.text.find(kUnknown) == std::string::npos;
      if (exact)
        for (std::size_t k = 0; k < first.items.size(); ++k) first.keys.emplace_back(std::to_string(k));
      return assign_array(name, std::move(first));
    }
    if (v->second.unknown || v->second.values.size() != 1) return assign_array(name, std::nullopt);
    ArrayItems grown{{v->second.values.front().word}, {}, false};
    grown.items.insert(grown.items.end(), items.items.begin(), items.items.end());
    if (!items.keys.empty()) {
      grown.keys.resize(1);
      grown.keys.insert(grown.keys.end(), items.keys.begin(), items.keys.end());
      grown.keys.resize(grown.items.size());
    }
    return assign_array(name, std::move(grown));
  }
  if (!a->second) return;
  save(name);
  ArrayItems& array = *a->second;
  // Items appended without a subscript follow the last index: they stand where can't be told.
  if (!array.keys.empty() || !items.keys.empty()) {
    array.keys.resize(array.items.size());
    for (std::size_t k = 0; k < items.items.size(); ++k)
      array.keys.push_back(k < items.keys.size() ? items.keys[k] : std::nullopt);
  }
  array.items.insert(array.items.end(), items.items.begin(), items.items.end());
}

void ShellValues::set_separators(std::optional<std::string> ifs) {
  if (!processes_.empty() && !processes_.back().ifs) processes_.back().ifs = ifs_;
  ifs_ = std::move(ifs);
}

std::optional<std::vector<ShellWord>> ShellValues::split_text(std::string_view text) const {
  if (!ifs_) return std::nullopt;
  std::vector<ShellWord> out;
  bool open = false;
  for (char c : text) {
    if (ifs_->find(c) != std::string::npos) {
      if (!is_blank(c) && !open) out.emplace_back();
      open = false;
      continue;
    }
    if (!open) out.emplace_back();
    open = true;
    out.back().append(c, Quoting::Literal);
  }
  return out;
}

void ShellValues::assign_item(const std::string& written, std::string_view subscript, std::optional<ShellWord> value) {
  const auto target = resolve(written);
  if (!target) return;
  const std::string& name = *target;
  std::optional<ArrayItems> items;
  if (auto a = arrays_.find(name); a != arrays_.end()) {
    if (!a->second) return;  // already unknown
    items = a->second;
  } else if (auto v = vars_.find(name); v != vars_.end()) {
    // A variable's value becomes the item at 0.
    if (v->second.unknown || v->second.values.size() != 1) return assign_array(name, std::nullopt);
    items = ArrayItems{{v->second.values.front().word}, {}, false};
  } else {
    items.emplace();  // never set: the environment holds no arrays
  }
  const auto key = items->key_of(subscript);
  if (!key || !value) return assign_array(name, std::nullopt);
  // Items written in order stand at 0, 1, 2, ... (unless one may split into several).
  bool exact = items->keys.empty() && !items->associative;
  for (const ShellWord& item : items->items) exact = exact && item.text.find(kUnknown) == std::string::npos;
  if (exact)
    for (std::size_t k = 0; k < items->items.size(); ++k) items->keys.emplace_back(std::to_string(k));
  items->keys.resize(items->items.size());
  for (std::size_t k = items->items.size(); k-- > 0;)
    if (items->keys[k] && *items->keys[k] == *key) {
      items->items.erase(items->items.begin() + static_cast<std::ptrdiff_t>(k));
      items->keys.erase(items->keys.begin() + static_cast<std::ptrdiff_t>(k));
    }
  items->items.push_back(std::move(*value));
  items->keys.push_back(key);
  assign_array(name, std::move(items));
}

void ShellValues::append(const std::string& written, const std::vector<Value>& suffixes) {
  const auto target = resolve(written);
  if (!target) return;
  const std::string& name = *target;
  auto v = vars_.find(name);
  if (suffixes.empty() || arrays_.contains(name) || v == vars_.end() || v->second.unknown ||
      v->second.values.size() * suffixes.size() > kMaxValues)
    return set_unknown(name);
  std::vector<Value> grown;
  for (const Value& value : v->second.values)
    for (const Value& suffix : suffixes) {
      if (value.word.text.size() + suffix.word.text.size() > max_value_length_ ||
          !charge(value.word.text.size() + suffix.word.text.size()))
        return set_unknown(name);
      Value g = value;
      for (std::size_t k = 0; k < suffix.word.text.size(); ++k) g.word.append(suffix.word.text[k], suffix.word.quoting[k]);
      g.globbed = value.globbed || suffix.globbed;
      grown.push_back(std::move(g));
    }
  assign(name, std::move(grown));
}

void ShellValues::assign_default(const std::string& written, std::vector<Value> values, bool colon) {
  const auto target = resolve(written);
  if (!target || arrays_.contains(*target)) return;
  const std::string& name = *target;
  auto v = vars_.find(name);
  if (v == vars_.end()) {
    // The environment's value, if it holds one, or the word.
    ShellWord environment;
    environment.append(kUnknown, Quoting::None);
    values.insert(values.begin(), Value{std::move(environment)});
    return assign(name, std::move(values));
  }
  if (v->second.unknown || !colon) return;  // set (or unchecked): it stays as it is
  std::vector<Value> kept;
  bool some_empty = false;
  for (const Value& value : v->second.values) {
    if (value.word.text.empty()) {
      some_empty = true;
    } else {
      kept.push_back(value);
    }
  }
  if (!some_empty) return;
  kept.insert(kept.end(), values.begin(), values.end());
  assign(name, std::move(kept));
}

bool ShellValues::set_by_command(const std::string& name) const {
  return vars_.contains(name) || arrays_.contains(name) || references_.contains(name);
}

bool ShellValues::commands_own(const std::string& name) const {
  if (name == "@" || name == "*" || is_digit(name[0])) return frames_.back().positionals.has_value();
  return unchecked(name) || set_by_command(name);
}

bool ShellValues::unchecked(const std::string& name) const {
  const auto target = resolve(name);
  if (!target) return true;
  if (auto a = arrays_.find(*target); a != arrays_.end()) return !a->second;
  auto v = vars_.find(*target);
  return v != vars_.end() && v->second.unknown;
}

void ShellValues::set_reference(const std::string& name, std::optional<std::string> target) {
  save(name);
  // A nameref to itself, or to a name that leads back to it, is no reference bash follows.
  if (target && (*target == name || resolve(*target) == name)) target.reset();
  references_[name] = std::move(target);
}

std::optional<std::string> ShellValues::resolve(const std::string& name) const {
  if (references_.empty()) return name;
  std::string current = name;
  for (int k = 0; k < kMaxReferences; ++k) {
    auto r = references_.find(current);
    if (r == references_.end()) return current;
    if (!r->second) return std::nullopt;
    current = *r->second;
  }
  return std::nullopt;
}

void ShellValues::set_unknown(const std::string& written) {
  const auto target = resolve(written);
  if (!target) return;
  const std::string& name = *target;
  save(name);
  vars_[name] = Variable{};
  history_[name].clear();
  arrays_.erase(name);
}

void ShellValues::set_own_line(const std::string& name) {
  const auto target = resolve(name);
  if (!target) return;
  if (auto v = vars_.find(*target); v != vars_.end() && v->second.unknown) v->second.own_line = true;
}

bool ShellValues::own_line(const std::string& name) const {
  const auto target = resolve(name);
  if (!target) return false;
  auto v = vars_.find(*target);
  return v != vars_.end() && v->second.unknown && v->second.own_line;
}

void ShellValues::set_positionals(std::optional<std::vector<ShellWord>> values) {
  save("");
  frames_.back().positionals = std::move(values);
  ++frames_.back().changes;
}

void ShellValues::shift(std::optional<std::size_t> count) {
  save("");
  Frame& frame = frames_.back();
  ++frame.changes;
  if (!frame.positionals) return;
  if (!count || *count > frame.positionals->size()) {
    frame.positionals.reset();
    return;
  }
  frame.positionals->erase(frame.positionals->begin(), frame.positionals->begin() + static_cast<std::ptrdiff_t>(*count));
}

void ShellValues::enter_call(std::optional<std::vector<ShellWord>> args) {
  frames_.push_back(Frame{std::move(args), 0});
}

int ShellValues::leave_call() {
  const int changes = frames_.back().changes;
  frames_.pop_back();
  return changes;
}

void ShellValues::append_positionals_key(std::string& key) const {
  const Frame& frame = frames_.back();
  key += '\2';
  key += std::to_string(frames_.size());
  if (!frame.positionals) return;
  for (const ShellWord& p : *frame.positionals) {
    key += '\3';
    key += p.text;
  }
}

bool makes_fresh_folder(const ShellReading& reading, std::size_t script) {
  if (script >= reading.scripts.size()) return false;
  const auto& commands = reading.scripts[script].commands;
  if (commands.size() != 1 || commands[0].words.empty()) return false;
  const auto& words = commands[0].words;
  if (program_name(words[0]) != "mktemp") return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t == "--directory" || (t.size() > 1 && t[0] == '-' && t[1] != '-' && t.find('d') != std::string::npos))
      return true;
  }
  return false;
}

}  // namespace orv::computer::safety
