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

// Whether the "=" at eq ends the name of a word of a command that declares namerefs
// (declare -n name=target, local -n, typeset -n): the target after it is followed as a name.
bool in_reference_declaration(std::string_view text, std::size_t eq) {
  std::size_t k = eq;
  while (k > 0 && is_identifier_char(text[k - 1])) --k;
  if (k == eq) return false;
  // The command's start: back to an operator or a line's end.
  std::size_t begin = k;
  while (begin > 0 && std::string_view(";&|\n({`").find(text[begin - 1]) == std::string_view::npos) --begin;
  bool declares = false, references = false, first = true;
  for (std::string_view word : collect_split(text.substr(begin, k - begin), ' ')) {
    if (word.empty()) continue;
    if (first) {
      declares = word == "declare" || word == "local" || word == "typeset";
      first = false;
    } else if (word.size() > 1 && word[0] == '-' && word.find('n') != std::string_view::npos) {
      references = true;
    }
  }
  return declares && references;
}

// in_reference_declaration and the "]" after a name, for the names of one text taken from left
// to right: what lies before each is read once, not again from the command's start for every
// name (a command of thousands of words would cost their square).
class TextScan {
 public:
  explicit TextScan(std::string_view text) : text_(text) {}

  bool in_reference_declaration(std::size_t eq) {
    std::size_t k = eq;
    while (k > 0 && is_identifier_char(text_[k - 1])) --k;
    if (k == eq) return false;
    if (k < at_) return safety::in_reference_declaration(text_, eq);  // behind the scan: read it whole
    for (; at_ < k; ++at_) {
      const char c = text_[at_];
      if (std::string_view(";&|\n({`").find(c) != std::string_view::npos) {
        declares_ = references_ = false;
        first_ = true;
        word_ = at_ + 1;
        word_n_ = false;
      } else if (c == ' ') {
        end_word(at_, declares_, references_, first_);
        word_ = at_ + 1;
        word_n_ = false;
      } else if (c == 'n') {
        word_n_ = true;
      }
    }
    bool declares = declares_, references = references_, first = first_;
    end_word(k, declares, references, first);
    return declares && references;
  }

  // text.find(']', from)
  std::size_t close_after(std::size_t from) {
    if (!(from >= close_from_ && from <= close_)) {
      close_from_ = from;
      close_ = text_.find(']', from);
    }
    return close_;
  }

 private:
  // The word from word_ to end, as in_reference_declaration reads it.
  void end_word(std::size_t end, bool& declares, bool& references, bool& first) const {
    if (end == word_) return;
    const std::string_view word = text_.substr(word_, end - word_);
    if (first) {
      declares = word == "declare" || word == "local" || word == "typeset";
      first = false;
    } else if (word.size() > 1 && word[0] == '-' && word_n_) {
      references = true;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;  // read up to here
  std::size_t word_ = 0;
  bool word_n_ = false;
  bool declares_ = false, references_ = false, first_ = true;
  std::size_t close_from_ = 1, close_ = 0;  // none yet
};

// A variable named in a text as a use ($NAME, ${NAME...} but no ${NAME:=...}), an
// assignment (NAME=, NAME+= where a word begins) or a for loop's variable. scan: the text's,
// asked of names from left to right.
bool named_plainly(std::string_view text, std::size_t start, std::size_t end, TextScan& scan) {
  const char before = start > 0 ? text[start - 1] : ' ';
  const char after = end < text.size() ? text[end] : ' ';
  if (before == '$') return true;
  if (before == '{' && start > 1 && text[start - 2] == '$') {
    std::string_view rest = text.substr(end);
    return !(rest.starts_with("=") || rest.starts_with(":=") || rest.starts_with("::="));
  }
  if (before == '=' && scan.in_reference_declaration(start - 1)) return true;
  // NAME[subscript]= is an assignment as NAME= is.
  bool item = false;
  if (after == '[') {
    const std::size_t close = scan.close_after(end);
    item = close != std::string_view::npos && (text.substr(close + 1).starts_with("=") || text.substr(close + 1).starts_with("+="));
  }
  if (item || after == '=' || (after == '+' && end + 1 < text.size() && text[end + 1] == '=')) {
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
  if (item.quoting.empty()) return 0;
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
      if (e.unbounded || e.unchecked || e.alternatives.size() != 1) {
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
    if (fields.unbounded || fields.unchecked || fields.alternatives.size() != 1) {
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
bool ShellJudge::declare_attributes(std::span<const ShellWord> words, std::size_t p, bool* references) {
  bool associative = false;
  if (references != nullptr) *references = false;
  std::optional<std::optional<char>> case_change;
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (!is_option(words[i]) && !(t.size() > 1 && t[0] == '+')) continue;
    for (char c : t.substr(1)) {
      if (c == 'A' && t[0] == '-') associative = true;
      if (c == 'n' && t[0] == '-' && references != nullptr) *references = true;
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
  if (built_from_unchecked(value)) return set_unknown(name);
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

// Whether a word uses a name the command set in a way the floor can't follow.
bool ShellJudge::built_from_unchecked(const ShellWord& w) const {
  bool unchecked = false;
  for_each_parameter(w, [&](const std::string& name) { unchecked = unchecked || values_.unchecked(name); });
  return unchecked;
}

// declare -n name=target: the variable it stands for, when the target is a name the floor can
// tell; else any name may change through it.
void ShellJudge::set_reference(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope) {
  const ShellWord value = word_tail(word, from);
  auto e = values_.word(value, at(scope.folders.front()));
  std::optional<std::string> target;
  if (!e.unbounded && e.alternatives.size() == 1) {
    const std::string& t = e.alternatives.front().text;
    if (!t.empty() && is_identifier_start(t[0]) && std::all_of(t.begin(), t.end(), is_identifier_char)) target = t;
  }
  if (!target) namerefs_ = true;
  values_.set_reference(name, std::move(target));
  ++state_version_;
}

// name[subscript]=value (at bracket, the "["): the item at the subscript, taken whole as an
// assignment takes its value; name[subscript]+=value: the array can't be told any more.
void ShellJudge::set_item(const std::string& name, const ShellWord& word, std::size_t bracket, const Scope& scope) {
  const std::size_t close = word.text.find("]", bracket);
  if (close == std::string::npos) return set_unknown(name);
  const std::string subscript = word.text.substr(bracket + 1, close - bracket - 1);
  for (std::size_t k = bracket + 1; k < close; ++k)
    if (word.quoting[k] != Quoting::Literal && (word.text[k] == '$' || word.text[k] == '`')) return set_unknown(name);
  std::optional<ShellWord> value;
  if (word.text.compare(close, 2, "]=") == 0) {
    const ShellWord written = word_tail(word, close + 2);
    if (!built_from_unchecked(written)) {
      auto e = values_.word(written, at(scope.folders.front()));
      if (!e.unbounded && e.alternatives.size() == 1) value = assigned(e.alternatives.front());
    }
  }
  values_.assign_item(name, subscript, std::move(value));
  ++state_version_;
}

// name+=value: each value it holds with the text after it.
void ShellJudge::append_variable(const std::string& name, const ShellWord& word, std::size_t from, const Scope& scope) {
  const ShellWord value = word_tail(word, from);
  std::vector<Value> suffixes;
  bool unbounded = false;
  if (!built_from_unchecked(value))
    for (const ShellWord& e : expanded(value, scope.folders.front(), nullptr, false, &unbounded))
      suffixes.push_back({assigned(e)});
  if (unbounded) suffixes.clear();
  values_.append(name, suffixes);
  ++state_version_;
}

// ${name:=word} and ${name=word} anywhere in a command's words: the name is given the word
// where it is unset (or empty) as the words are expanded, before the command runs.
void ShellJudge::assign_defaults(std::span<const ShellWord> words, const Scope& scope) {
  for (const ShellWord& w : words) {
    const std::string& t = w.text;
    for (std::size_t i = t.find("${"); i != std::string::npos && i + 2 < t.size(); i = t.find("${", i + 1)) {
      if (w.quoting[i] == Quoting::Literal) continue;
      std::size_t n = i + 2;
      while (n < t.size() && is_identifier_char(t[n])) ++n;
      if (n == i + 2 || !is_identifier_start(t[i + 2])) continue;
      const bool colon = t.compare(n, 2, ":=") == 0;
      if (!colon && t.compare(n, 1, "=") != 0) continue;
      // The word up to the "}" that closes it.
      int depth = 1;
      std::size_t k = n + (colon ? 2 : 1);
      const std::size_t word_start = k;
      for (; k < t.size(); ++k) {
        if (w.quoting[k] == Quoting::Literal) continue;
        if (t[k] == '{') ++depth;
        if (t[k] == '}' && --depth == 0) break;
      }
      if (k >= t.size()) continue;
      const std::string name = t.substr(i + 2, n - i - 2);
      note_setter(name, &w);
      ShellReading scratch;
      ShellWord given = read_shell_word(std::string_view(t).substr(word_start, k - word_start), scratch);
      if (w.quoting[i] == Quoting::Double)
        for (std::size_t m = 0; m < given.text.size(); ++m)
          if (given.quoting[m] == Quoting::None) given.quoting.set(m, Quoting::Double);
      std::vector<Value> values;
      bool unbounded = false;
      if (!given.scripts.empty() || built_from_unchecked(given)) {
        set_unknown(name);
        continue;
      }
      for (const ShellWord& e : expanded(given, scope.folders.front(), nullptr, false, &unbounded))
        values.push_back({assigned(e)});
      if (unbounded || values.empty()) {
        set_unknown(name);
        continue;
      }
      values_.assign_default(name, std::move(values), colon);
      ++state_version_;
    }
  }
}

// printf -v name format args: the name holds what printf would print, where that can be told.
void ShellJudge::printf_assign(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  std::optional<std::string> name;
  std::vector<ShellWord> printed{words[p]};
  bool told = true;
  std::size_t i = p + 1;
  for (; i < words.size() && is_option(words[i]) && words[i].text != "--"; ++i)
    if (words[i].text == "-v" && i + 1 < words.size()) name = words[++i].text;
  if (!name) return;
  if (i < words.size() && words[i].text == "--") ++i;
  for (; i < words.size(); ++i) {
    auto e = values_.word(words[i], at(scope.folders.front()));
    if (e.unbounded || e.unchecked || e.alternatives.size() != 1 ||
        e.alternatives.front().text.find(kUnknown) != std::string::npos) {
      told = false;
      break;
    }
    printed.push_back(plain_word(e.alternatives.front().text));
  }
  std::optional<std::string> text;
  if (told && printed.size() > 1) text = exact_text(printf_output(printed, 0, scope));
  const std::size_t bracket = name->find('[');
  const std::string base = name->substr(0, bracket);
  if (base.empty() || !is_identifier_start(base[0]) || !std::all_of(base.begin(), base.end(), is_identifier_char))
    return;
  note_setter(base, &words[p]);
  if (bracket != std::string::npos) {
    if (!name->ends_with("]")) return set_unknown(base);
    values_.assign_item(base, name->substr(bracket + 1, name->size() - bracket - 2),
                        text ? std::optional(assigned(plain_word(*text))) : std::nullopt);
    ++state_version_;
    return;
  }
  if (!text) return set_unknown(base);
  assign(base, {Value{assigned(plain_word(*text))}});
  // It names the variable bare, once, where it sets it (as read does).
  read_names_.insert(base);
}

// The stream open for reading on a descriptor: the command's own redirection, or what exec
// opened before.
const Stream* ShellJudge::descriptor(const Ctx& ctx, int fd) const {
  for (auto it = ctx.fds.rbegin(); it != ctx.fds.rend(); ++it)
    if (it->first == fd) return &it->second;
  if (auto it = fds_.find(fd); it != fds_.end()) return &it->second;
  return nullptr;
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
      // for IFS in ...: the separators it gives, where it gives one.
      if (var.text == "IFS") {
        std::optional<std::string> ifs;
        if (values.size() == 1 && values.front().word.text.find(kUnknown) == std::string::npos)
          ifs = values.front().word.text;
        values_.set_separators(std::move(ifs));
      }
      assign(var.text, std::move(values));
    } else {
      set_unknown(var.text);
      if (var.text == "IFS") values_.set_separators(std::nullopt);
    }
    // select also puts the line it reads in REPLY.
    if (name == "select") set_unknown("REPLY");
    return;
  }
  if (declares(name)) {
    bool references = false, arrays = false, associative = false, functions = false;
    for (std::size_t k = p + 1; k < words.size() && is_option(words[k]); ++k) {
      const std::string& t = words[k].text;
      if (t.find_first_not_of("-+aAfFgilnprtux") != std::string::npos) continue;
      references = references || (t[0] == '-' && t.find('n') != std::string::npos);
      arrays = arrays || (t[0] == '-' && t.find_first_of("aA") != std::string::npos);
      associative = associative || (t[0] == '-' && t.find('A') != std::string::npos);
      // -f, -F: functions; -p: it prints what it names.
      functions = functions || t.find_first_of("fFp") != std::string::npos;
    }
    if (functions) return;
    // export and readonly leave a value as it is.
    const bool keeps = name == "export" || name == "readonly";
    for (std::size_t k = p + 1; k < words.size(); ++k) {
      const ShellWord& w = words[k];
      if (is_option(w) || is_assignment(w)) continue;
      std::string t = w.text;
      // A word the shell expands ("c=..." quoted, "$name"): the assignment it gives.
      std::optional<std::size_t> from;
      if (has_expansion(w) || t.find('=') != std::string::npos) {
        auto e = values_.word(w, at(scope.folders.front()));
        if (e.unbounded || e.unchecked || e.alternatives.size() != 1 ||
            e.alternatives.front().text.find(kUnknown) != std::string::npos) {
          namerefs_ = true;  // it may set any name
          ++state_version_;
          continue;
        }
        t = e.alternatives.front().text;
        if (const std::size_t eq = t.find('='); eq != std::string::npos) from = eq + 1;
      }
      std::size_t n = 0;
      while (n < t.size() && is_identifier_char(t[n])) ++n;
      if (n == 0 || !is_identifier_start(t[0])) continue;
      if (from && (n + 1 != *from && !(n + 2 == *from && t[n] == '+'))) {
        namerefs_ = true;  // name[...]=..., or what the floor doesn't read
        ++state_version_;
        continue;
      }
      const std::string var = t.substr(0, n);
      note_setter(var, &w);
      if (references) {
        // declare -n name="target": the target as written; without one, it can't be told.
        values_.set_reference(var, from ? std::optional(t.substr(*from)) : std::nullopt);
        if (!from || t.substr(*from).empty() ||
            !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(*from), t.end(), is_identifier_char))
          namerefs_ = true;
        ++state_version_;
        continue;
      }
      if (from) {
        // Taken literally: what the quoted word holds, with no tilde or glob of its own.
        ShellWord value = plain_word(t.substr(*from));
        if (n + 2 == *from) {
          values_.append(var, {Value{value}});
          ++state_version_;
        } else {
          assign(var, {Value{assigned(value)}});
        }
        continue;
      }
      if (keeps) continue;
      if (arrays && !values_.set_by_command(var)) {
        ArrayItems empty;
        empty.associative = associative;
        values_.assign_array(var, std::move(empty));  // declared empty
        ++state_version_;
        continue;
      }
      set_unknown(var);
    }
    return;
  }
  // read, mapfile, getopts, unset, let: every name among their words.
  const bool lines = name == "mapfile" || name == "readarray";
  bool named = false, functions = false;
  std::vector<std::string> set_names;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (name == "unset" && (t == "-f" || t == "-F")) functions = true;
    if (t.empty() || !is_identifier_start(t[0])) continue;
    std::size_t n = 0;
    while (n < t.size() && is_identifier_char(t[n])) ++n;
    std::string var = t.substr(0, n);
    named = true;
    if (functions) continue;
    note_setter(var, &words[k]);
    if (name == "unset" && n == t.size()) {
      // Unset, it is empty; IFS unset splits as a shell's own.
      assign(var, {Value{}});
      if (var == "IFS") values_.set_separators(std::string(kShellSeparators));
      continue;
    }
    set_unknown(var);
    set_names.push_back(var);
  }
  // read without a name sets REPLY, mapfile MAPFILE, getopts OPTARG besides its name.
  if (name == "read" && !named) set_unknown("REPLY");
  if (lines && !named) set_unknown("MAPFILE");
  if (name == "read" && !named) set_names.emplace_back("REPLY");
  if (lines && !named) set_names.emplace_back("MAPFILE");
  if (name == "getopts") set_unknown("OPTARG");
  if (lines)
    // Its callback (-C) is run as a command for every few lines it reads.
    for (std::size_t k = p + 1; k < words.size() && is_option(words[k]) && words[k].text != "--"; ++k)
      if (judge_option_script(ctx, k, 'C', {}, kMapfileValued, scope)) ++k;
  if (!lines && name != "read") return;
  // -u fd: it reads that descriptor instead of its input.
  const Stream* input = &ctx.in;
  const std::string_view valued = lines ? kMapfileValued : kReadValued;
  for (std::size_t k = p + 1; k < words.size() && is_option(words[k]) && words[k].text != "--"; ++k) {
    const std::string& t = words[k].text;
    for (std::size_t m = 1; m < t.size(); ++m) {
      if (valued.find(t[m]) == std::string_view::npos) continue;
      std::string_view value = std::string_view(t).substr(m + 1);
      if (value.empty() && k + 1 < words.size()) value = words[++k].text;
      if (t[m] == 'u') {
        int fd = -1;
        if (!value.empty() && value.size() < 5 && value.find_first_not_of("0123456789") == std::string_view::npos)
          fd = std::stoi(std::string(value));
        input = fd >= 0 ? descriptor(ctx, fd) : nullptr;
      }
      break;
    }
  }
  // A line of a file on the computer or of the command's own input: the person's own text,
  // which a shell could as well read itself (sh < cmds.txt). What it read from text the
  // command made, where that can't be followed, stays unchecked.
  if (input != nullptr && !input->has_known() && !input->find_words && !input->unchecked &&
      (input->source == Source::None || input->source == Source::Local))
    for (const std::string& n : set_names) values_.set_own_line(n);
  if (input != nullptr && input->source == Source::None && input->has_known())
    read_known_input(name, words, p, scope, *input);
}

// read and mapfile given text the command knows (a here-string, echo's words): the words or
// lines they take from it, each literally (no tilde or glob of it is expanded).
void ShellJudge::read_known_input(const std::string& name, std::span<const ShellWord> words, std::size_t p,
                                  const Scope& scope, const Stream& in) {
  std::string text;
  bool substituted = false;
  for (const ShellWord& w : with_values(in.words(), scope, substituted)) {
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
      } else if (std::string_view("pitcCu").find(letter) == std::string_view::npos) {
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
  // Each line it may read (in a loop, one after another): a value of its own.
  std::vector<std::string_view> line_texts;
  for (std::string_view line : collect_split(text, end)) line_texts.push_back(line);
  if (line_texts.size() > 1 && line_texts.back().empty()) line_texts.pop_back();
  if (line_texts.size() > kMaxValues) return;
  if (array_names && !names.empty()) array = names.front();
  if (array) {
    const auto split = values_.split_text(line_texts.front());
    // Items of more than one line can't be told apart.
    if (!split || line_texts.size() != 1) return;
    values_.assign_array(*array, ArrayItems{*split, {}, false});
    read_names_.insert(*array);
    ++state_version_;
    return;
  }
  if (names.empty()) names.push_back("REPLY");
  std::vector<std::vector<Value>> values(names.size());
  for (std::string_view line : line_texts) {
    const auto split = values_.split_text(line);
    if (!split) return;
    const std::vector<ShellWord>& fields = *split;
    for (std::size_t n = 0; n < names.size(); ++n) {
      // The last name takes the rest of the line.
      std::string value;
      for (std::size_t m = n; m < fields.size() && (m == n || n + 1 == names.size()); ++m)
        value += (m > n ? " " : "") + fields[m].text;
      values[n].push_back(Value{plain_word(value)});
    }
  }
  for (std::size_t n = 0; n < names.size(); ++n) {
    assign(names[n], std::move(values[n]));
    read_names_.insert(names[n]);
  }
}

void ShellJudge::finish() {
  // Values the last commands set, which no later command was judged after.
  if (!verdict.reason) judge_arithmetic_values(Scope{Folders({nullptr})}, 0);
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
    TextScan scan(text);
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
      if (r == relied_.end() || named_plainly(text, start, i, scan)) continue;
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
  TextScan scan(text);
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_identifier_start(text[i]) || (i > 0 && is_identifier_char(text[i - 1]))) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_identifier_char(text[i])) ++i;
    if (named_plainly(text, start, i, scan)) continue;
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
