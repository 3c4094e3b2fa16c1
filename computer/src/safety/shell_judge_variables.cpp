// The shell judge (shell_judge.h) on what variables hold, and on the verdicts that rest on a
// variable: they stand only if the command sets it once, in a way the judge reads.
#include "safety/shell_judge.h"

#include <algorithm>

#include "orv/text.h"

namespace orv::computer::safety {
namespace {

// The options of read and of mapfile that take a value.
constexpr std::string_view kReadValued = "adinNptu";
constexpr std::string_view kMapfileValued = "dnOsucC";

// A variable named in a text as a use ($NAME, ${NAME...} but no ${NAME:=...}), an
// assignment (NAME=, NAME+= where a word begins) or a for loop's variable.
bool named_plainly(std::string_view text, std::size_t start, std::size_t end) {
  const char before = start > 0 ? text[start - 1] : ' ';
  const char after = end < text.size() ? text[end] : ' ';
  if (before == '$') return true;
  if (before == '{' && start > 1 && text[start - 2] == '$') {
    std::string_view rest = text.substr(end);
    return !(rest.starts_with("=") || rest.starts_with(":=") || rest.starts_with("::="));
  }
  if (after == '=' || (after == '+' && end + 1 < text.size() && text[end + 1] == '=')) {
    // Where a word begins; after "((" it is arithmetic, which the floor doesn't read.
    const bool arithmetic = before == '(' && start > 1 && text[start - 2] == '(';
    return !arithmetic && (before == ' ' || before == '\t' || before == '\n' || before == ';' || before == '&' ||
                           before == '|' || before == '{' || before == '(' || before == '\'' || before == '"' ||
                           before == '`' || start == 0);
  }
  // An option word ("rm -f", "mktemp -d"): it names no variable. ("--d" or "-d++" in
  // arithmetic would change one: not plain.)
  if (before == '-' && (start < 2 || text[start - 2] == ' ' || text[start - 2] == '\t' || text[start - 2] == '\n') &&
      (after == ' ' || after == '\t' || after == '\n' || after == ';' || after == '&' || after == '|' ||
       after == ')'))
    return true;
  // for NAME / select NAME
  std::size_t k = start;
  while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t')) --k;
  std::string_view head = text.substr(0, k);
  return (head.ends_with("for") || head.ends_with("select")) &&
         (head.size() == (head.ends_with("for") ? 3u : 6u) ||
          !is_identifier_char(head[head.size() - (head.ends_with("for") ? 4 : 7)]));
}

// A value as an assignment keeps it: globs and what can't be told stay open (a glob matches
// where the value is used unquoted), the rest is taken as it is.
ShellWord assigned(const ShellWord& e) {
  ShellWord v;
  for (std::size_t k = 0; k < e.text.size(); ++k) {
    const char c = e.text[k];
    const bool open = (c == kUnknown && e.quoting[k] == Quoting::None) || c == '*' || c == '?' || c == '[';
    v.append(c, open ? Quoting::None : Quoting::Literal);
  }
  return v;
}

// In an array's item "[subscript]=value", the index of the "]" before "="; 0 when it is no such
// item.
std::size_t subscript_end(const ShellWord& item) {
  const std::string& t = item.text;
  if (t.empty() || t[0] != '[' || item.quoting[0] != Quoting::None) return 0;
  for (std::size_t k = 1; k + 1 < t.size(); ++k)
    if (t[k] == ']' && item.quoting[k] == Quoting::None) return t[k + 1] == '=' ? k : 0;
  return 0;
}

}  // namespace

// name=(items), name+=(items): the items as the shell splits them, and those written at a
// subscript ([k]=value, taken whole as an assignment takes its value), when that can be told.
void ShellJudge::set_array(const std::string& name, const ArrayLiteral& array, bool appends, bool associative,
                           const Scope& scope) {
  std::optional<ArrayItems> items(std::in_place);
  items->associative = associative;
  bool keyed = false;
  for (const ShellWord& item : array.items) {
    note_credentials(item, scope);
    if (const std::size_t close = subscript_end(item)) {
      ShellWord value;
      std::string key;
      for (std::size_t k = 1; k < item.text.size(); ++k) {
        if (k < close && item.quoting[k] != Quoting::Literal && (item.text[k] == '$' || item.text[k] == '`')) {
          items.reset();  // a subscript the shell expands
          break;
        }
        if (k < close) key += item.text[k];
        if (k > close + 1) value.append(item.text[k], item.quoting[k]);
      }
      if (!items) break;
      value.scripts = item.scripts;
      auto e = values_.word(value, at(scope.folders.front()));
      if (e.unbounded || e.alternatives.size() != 1) {
        items.reset();
        break;
      }
      items->items.push_back(assigned(e.alternatives.front()));
      items->keys.resize(items->items.size() - 1);
      items->keys.push_back(items->key_of(key));
      keyed = true;
      continue;
    }
    auto fields = values_.fields(item, at(scope.folders.front()));
    if (fields.unbounded || fields.alternatives.size() != 1) {
      items.reset();
      break;
    }
    items->items.insert(items->items.end(), fields.alternatives.front().begin(), fields.alternatives.front().end());
  }
  if (items && keyed) items->keys.resize(items->items.size());
  if (appends && items) {
    values_.append_array(name, *items);
  } else {
    values_.assign_array(name, std::move(items));
  }
  ++state_version_;
}

// declare, typeset, local (and their kin, at p) given -A: the arrays they set are looked up by
// text (the result); -l, -u: what their names are given from now on is turned to lower or upper
// case (+l, +u: no longer).
bool ShellJudge::declare_attributes(std::span<const ShellWord> words, std::size_t p) {
  bool associative = false;
  std::optional<std::optional<char>> case_change;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!is_option(words[i]) && !(t.size() > 1 && t[0] == '+')) continue;
    for (char c : t.substr(1)) {
      if (c == 'A' && t[0] == '-') associative = true;
      if (c == 'l' || c == 'u') case_change = t[0] == '-' ? std::optional(c) : std::nullopt;
    }
  }
  for (std::size_t i = p + 1; case_change && i < words.size(); ++i) {
    const std::string& t = words[i].text;
    std::size_t n = 0;
    while (n < t.size() && is_identifier_char(t[n])) ++n;
    if (n > 0 && is_identifier_start(t[0]) && (n == t.size() || t[n] == '=' || t[n] == '+'))
      values_.set_case(t.substr(0, n), *case_change);
  }
  return associative;
}

void ShellJudge::note_setter(const std::string& name, const void* word) {
  auto& setters = setters_[name];
  // Only whether one word sets it or more counts.
  if (setters.size() < 2 && std::find(setters.begin(), setters.end(), word) == setters.end()) setters.push_back(word);
}

void ShellJudge::set_unknown(const std::string& name) {
  values_.set_unknown(name);
  if (name == "IFS") values_.set_separators(std::nullopt);
  ++state_version_;
}

// The separators IFS=value gives (the value from from on), when they can be told.
std::optional<std::string> ShellJudge::separators_of(const ShellWord& word, std::size_t from, const Scope& scope) {
  auto e = values_.word(word_tail(word, from), at(scope.folders.front()));
  if (e.unbounded || e.alternatives.size() != 1 || e.alternatives.front().text.find(kUnknown) != std::string::npos)
    return std::nullopt;
  return e.alternatives.front().text;
}

// NAME=value: the value resolved where it is set.
void ShellJudge::set_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope,
                              const Ctx& ctx) {
  if (name == "IFS") values_.set_separators(separators_of(word, from, scope));
  const ShellWord value = word_tail(word, from);
  (void)ctx;
  // A tilde right after "=" expands; globs don't, in an assignment, but they do where the
  // variable is used unquoted (x='~/*'; rm -rf $x), however they were quoted here.
  std::vector<Value> values;
  bool unbounded = false;
  const auto alternatives = expanded(value, scope.folders.front(), nullptr, false, &unbounded);
  if (unbounded) {
    // Built past the bound: what it holds can't be told, nor read as a script.
    set_unknown(name);
    taint_[name] = std::max(taint_[name], Source::Unbounded);
    return;
  }
  for (const ShellWord& e : alternatives) values.push_back({assigned(e)});
  assign(name, std::move(values));
}

void ShellJudge::assign(const std::string& name, std::vector<Value> values) {
  values_.assign(name, std::move(values));
  ++state_version_;
}

// Builtins that set the variables they name (read, for, unset, local, ...): what they hold
// can't be told, except a for loop's list.
void ShellJudge::note_builtin_setters(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                                      const Scope& scope, const Ctx& ctx) {
  if (name == "for" || name == "select") {
    if (p + 1 >= words.size()) return;
    const ShellWord& var = words[p + 1];
    if (!is_identifier_start(var.text.empty() ? '0' : var.text[0])) return;
    note_setter(var.text, &var);
    if (p + 2 < words.size() && words[p + 2].text == "in") {
      std::vector<Value> values;
      for (std::size_t k = p + 3; k < words.size(); ++k) {
        auto alternatives = brace_expansion(words[k], kMaxBraceWords);
        if (alternatives.empty()) {
          values.clear();
          break;
        }
        // Each word the list's word splits into ("${a[@]}", an unquoted value) is an item.
        for (const ShellWord& a : alternatives) {
          auto fields = values_.fields(a, at(scope.folders.front()));
          if (fields.unbounded || fields.alternatives.empty()) {
            values.assign(kMaxValues + 1, Value{});
            break;
          }
          for (auto& alternative : fields.alternatives)
            for (ShellWord& e : alternative) values.push_back({std::move(e), true});
        }
        if (values.size() > kMaxValues) break;
      }
      assign(var.text, std::move(values));
    } else {
      set_unknown(var.text);
    }
    return;
  }
  if (declares(name)) {
    for (std::size_t k = p + 1; k < words.size(); ++k) {
      const std::string& t = words[k].text;
      if (is_option(words[k])) {
        if (t.find('n') != std::string::npos && t.find_first_not_of("-+aAfFgilnprtux", 0) == std::string::npos)
          namerefs_ = true;
        continue;
      }
      if (!is_assignment(words[k]) && !t.empty() && is_identifier_start(t[0])) {
        note_setter(t, &words[k]);
        set_unknown(t);
      }
    }
    return;
  }
  // read, mapfile, getopts, unset, printf -v, let: every name among their words.
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t.empty() || !is_identifier_start(t[0])) continue;
    std::size_t n = 0;
    while (n < t.size() && is_identifier_char(t[n])) ++n;
    std::string var = t.substr(0, n);
    note_setter(var, &words[k]);
    set_unknown(var);
    // Unset, it splits as a shell's own.
    if (var == "IFS" && name == "unset") values_.set_separators(std::string(kShellSeparators));
  }
  const bool lines = name == "mapfile" || name == "readarray";
  if (lines)
    // Its callback (-C) is run as a command for every few lines it reads.
    for (std::size_t k = p + 1; k < words.size() && is_option(words[k]) && words[k].text != "--"; ++k)
      if (judge_option_script(ctx, k, 'C', {}, kMapfileValued, scope)) ++k;
  if ((lines || name == "read") && ctx.in.source == Source::None && ctx.in.has_known())
    read_known_input(name, words, p, scope, ctx);
}

// read and mapfile given text the command knows (a here-string, echo's words): the words or
// lines they take from it, each literally (no tilde or glob of it is expanded).
void ShellJudge::read_known_input(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope, const Ctx& ctx) {
  std::string text;
  bool substituted = false;
  for (const ShellWord& w : with_values(ctx.in.words(), scope, substituted)) {
    // A tilde, glob or brace the shell expands first (read d <<< ~) is no text it can tell.
    if (!all_literal_or_plain(w) || w.text.find(kUnknown) != std::string::npos) return;
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  // Their options as getopts reads them: letters run together, and one that takes a value
  // takes the rest of the word or the next word.
  const bool lines = name != "read";
  std::optional<std::string> array;
  bool array_names = false;         // zsh's read -A: the name is an array's
  char end = '\n';  // where a line ends; NUL (-d ''): at the end of the text, which holds none
  std::vector<std::string> names;
  std::size_t k = p + 1;
  for (; k < words.size() && is_option(words[k]); ++k) {
    const std::string& t = words[k].text;
    if (t == "--") {
      ++k;
      break;
    }
    for (std::size_t m = 1; m < t.size(); ++m) {
      const char letter = t[m];
      if ((lines ? kMapfileValued : kReadValued).find(letter) == std::string_view::npos) {
        if (letter == 'A' && !lines) {
          array_names = true;
        } else if (std::string_view(lines ? "t" : "rse").find(letter) == std::string_view::npos) {
          return;  // what it would read can't be told
        }
        continue;
      }
      std::string value = t.substr(m + 1);
      if (value.empty() && k + 1 < words.size()) value = words[++k].text;
      if (letter == 'a' && !lines) {
        array = value;
      } else if (letter == 'd') {
        end = value.empty() ? '\0' : value[0];
      } else if (std::string_view("pitcC").find(letter) == std::string_view::npos) {
        return;  // a count, an origin, another descriptor
      }
      break;
    }
  }
  for (; k < words.size(); ++k) names.push_back(words[k].text);
  if (lines) {
    std::vector<ShellWord> items;
    for (std::string_view line : collect_split(text, end)) items.push_back(plain_word(line));
    if (!items.empty() && items.back().text.empty()) items.pop_back();
    const std::string array_name = names.empty() ? "MAPFILE" : names.back();
    values_.assign_array(array_name, ArrayItems{std::move(items), {}, false});
    read_names_.insert(array_name);
    ++state_version_;
    return;
  }
  const auto split = values_.split_text(text.substr(0, text.find(end)));
  if (!split) return;
  const std::vector<ShellWord>& fields = *split;
  if (array_names && !names.empty()) array = names.front();
  if (array) {
    values_.assign_array(*array, ArrayItems{fields, {}, false});
    read_names_.insert(*array);
    ++state_version_;
    return;
  }
  if (names.empty()) names.push_back("REPLY");
  for (std::size_t n = 0; n < names.size(); ++n) {
    // The last name takes the rest of the line.
    std::string value;
    for (std::size_t m = n; m < fields.size() && (m == n || n + 1 == names.size()); ++m)
      value += (m > n ? " " : "") + fields[m].text;
    assign(names[n], {Value{plain_word(value)}});
    read_names_.insert(names[n]);
  }
}

void ShellJudge::finish() {
  verdict.allowance_spent = allowance_.spent();
  if (over_budget_ && !verdict.unread) verdict.unread = flat_text(top_text_);
  if (verdict.reason) return;
  // A verdict that rests on what a variable holds stands only if the command sets it once,
  // in a way the floor reads, and never otherwise names it.
  for (const auto& [name, reason] : relied_) {
    if (name.starts_with('@')) {
      // The command's positional parameters, set or shifted more than once.
      if (values_.changes() > 1) {
        refuse(reason);
        return;
      }
      continue;
    }
    auto s = setters_.find(name);
    if (namerefs_ || s == setters_.end() || s->second.size() != 1) {
      refuse(reason);
      return;
    }
  }
  if (relied_.empty()) return;
  // A name read sets (read d) stands bare once, where it is set.
  std::unordered_set<std::string> bare_seen;
  auto check = [&](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_identifier_start(text[i]) || (i > 0 && is_identifier_char(text[i - 1]))) {
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < text.size() && is_identifier_char(text[i])) ++i;
      std::string name(text.substr(start, i - start));
      auto r = relied_.find(name);
      if (r == relied_.end() || named_plainly(text, start, i)) continue;
      if (!read_names_.contains(name) || !bare_seen.insert(name).second) {
        refuse(r->second);
        return;
      }
    }
  };
  check(top_text_);
  for (const auto& [name, reason] : relied_) {
    if (verdict.reason) return;
    if (!name.starts_with('@') && maybe_not_plainly_used(name)) refuse(reason);
  }
}

// The names a nested script holds other than as a plain use or assignment (see
// named_plainly), kept as a Bloom filter: a name that may be among them counts as one.
std::pair<std::size_t, std::size_t> ShellJudge::name_bits(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return {h % kNameBits, (h >> 32) % kNameBits};
}

void ShellJudge::note_names_not_plainly_used(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_identifier_start(text[i]) || (i > 0 && is_identifier_char(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_identifier_char(text[i])) ++i;
    if (named_plainly(text, start, i)) continue;
    auto [a, b] = name_bits(text.substr(start, i - start));
    names_not_plainly_used_.set(a);
    names_not_plainly_used_.set(b);
  }
}

bool ShellJudge::maybe_not_plainly_used(std::string_view name) const {
  auto [a, b] = name_bits(name);
  return names_not_plainly_used_.test(a) && names_not_plainly_used_.test(b);
}

}  // namespace orv::computer::safety
