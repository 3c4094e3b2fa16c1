// The shell judge (shell_judge.h) on what commands print and where that text comes from: echo,
// printf, cat, and the streams between commands.
#include "safety/shell_judge.h"

#include <algorithm>

#include "safety/command_reasons.h"

namespace orv::computer::safety {
namespace {

// The escapes of printf's format (and of zsh's echo) that only lay text out: a line break,
// a tab, a backslash. Any other turns text into text that can't be read here.
bool layout_escapes_only(std::string_view text) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '\\') continue;
    if (k + 1 >= text.size()) return false;
    const char e = text[k + 1];
    // \0 alone is a NUL (followed by digits, an octal number this reading doesn't follow).
    const bool nul = e == '0' && !(k + 2 < text.size() && text[k + 2] >= '0' && text[k + 2] <= '7');
    if (e != 'n' && e != 't' && e != '\\' && !nul) return false;
    ++k;
  }
  return true;
}

ShellWord with_layout_escapes(const ShellWord& w) {
  ShellWord out;
  for (std::size_t k = 0; k < w.text.size(); ++k) {
    if (w.text[k] == '\\' && k + 1 < w.text.size()) {
      const char e = w.text[++k];
      out.append(e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e, Quoting::Literal);
      continue;
    }
    out.append(w.text[k], w.quoting[k]);
  }
  return out;
}

}  // namespace

// A word with each command substitution whose printed text is known in its place, taken
// literally: the program is given that text, as a shell's -c script would be ("vim -c
// \"!$(printf ...)\"", GIT_EDITOR="$(...)"). Others stay as written, which can't be told, with
// their scripts. fields: the word is one of a command's words (printf's, echo's), where an
// unquoted substitution whose text would be split or globbed stays as written too. relied
// collects the variables the texts put in place were worked out from.
ShellWord with_printed_text(const ShellWord& w, const ExpansionPlace& place, bool fields,
                            std::vector<std::string>* relied) {
  if (place.printed == nullptr || w.scripts.empty()) return w;
  ShellWord out;
  std::size_t script = 0;
  for (std::size_t i = 0; i < w.text.size();) {
    const char c = w.text[i];
    auto mark = [&](std::string_view m) { return w.text.compare(i, m.size(), m) == 0; };
    const bool active = w.quoting[i] != Quoting::Literal && (c == '$' || c == '`' || c == '<' || c == '>');
    std::size_t length = 0;
    if (active && (mark("$(\u2026)") || mark("<(\u2026)") || mark(">(\u2026)"))) {
      length = std::string_view("$(\u2026)").size();
    } else if (active && mark("`\u2026`")) {
      length = std::string_view("`\u2026`").size();
    }
    if (length == 0) {
      out.append(c, w.quoting[i]);
      ++i;
      continue;
    }
    const WordScript* ws = script < w.scripts.size() ? &w.scripts[script] : nullptr;
    ++script;
    const Printed* printed = nullptr;
    if (ws != nullptr && ws->kind == '$')
      for (const Printed& p : *place.printed)
        if (p.script == ws->script) printed = &p;
    // Unquoted among a command's words, text the shell splits or globs stands for other words.
    if (printed != nullptr && fields && w.quoting[i] == Quoting::None &&
        printed->text.find_first_of(" \t\n*?[") != std::string::npos)
      printed = nullptr;
    if (printed == nullptr) {
      for (std::size_t k = i; k < i + length; ++k) out.append(w.text[k], w.quoting[k]);
      if (ws != nullptr) out.scripts.push_back(*ws);
    } else {
      for (char ch : printed->text) out.append(ch, Quoting::Literal);
      if (relied != nullptr) relied->insert(relied->end(), printed->relies.begin(), printed->relies.end());
    }
    i += length;
  }
  return out;
}

Stream merge(Stream a, Stream b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  a.own();
  b.own();
  Stream out;
  out.source = std::max(a.source, b.source);
  if (a.known && b.known) {
    if (a.known.use_count() > 1) a.known = std::make_shared<std::vector<ShellWord>>(*a.known);
    a.known->push_back(plain_word("\n"));
    a.known->insert(a.known->end(), b.known->begin(), b.known->end());
    out.known = std::move(a.known);
  } else {
    out.known = a.known ? a.known : b.known;
  }
  // Paths of a find mixed with other text can't be told apart.
  if (a.find_words || b.find_words) out.source = std::max(out.source, Source::Local);
  out.relies = std::move(a.relies);
  out.relies.insert(out.relies.end(), b.relies.begin(), b.relies.end());
  out.unchecked = a.unchecked || b.unchecked;
  return out;
}

std::optional<std::string> printed_text(const Stream& s) {
  std::string text;
  for (const auto& w : s.words()) {
    // Two commands' words (merge's line break between them), escapes read two ways, text that
    // can't be told, tildes, globs and braces the shell expands before printing.
    if (w.text == "\n" || !all_literal_or_plain(w) || w.text.find_first_of("\\\x01") != std::string::npos)
      return std::nullopt;
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

std::optional<std::string> exact_text(const Stream& s) {
  if (s.source != Source::None || s.find_words || !s.has_known()) return std::nullopt;
  auto printed = printed_text(s);
  if (!printed) return std::nullopt;
  std::string& text = *printed;
  // The shell drops the NULs a substitution prints.
  std::erase(text, '\0');
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string joined(const Stream& s) {
  std::string text;
  for (const auto& w : s.words()) {
    if (!text.empty()) text += ' ';
    text += w.text;
  }
  return text;
}

std::optional<std::string_view> source_reason(Source source) {
  switch (source) {
    case Source::Download: return kDownloadReason;
    case Source::Network:
    case Source::Written:
    case Source::Transformed:
    case Source::Unbounded: return kUncheckedScriptReason;
    default: return std::nullopt;
  }
}

// Where what a word expands to comes from: what its substitutions print, what its variables
// hold.
Source ShellJudge::word_source(const ShellWord& w, const Ctx& ctx) const {
  Source source = Source::None;
  for (const auto& ws : w.scripts)
    if (const Stream* sub = ctx.sub(ws.script)) source = std::max(source, sub->source);
  if (!taint_.empty())
    for_each_parameter(w, [&](const std::string& name) {
      if (auto t = taint_.find(name); t != taint_.end()) source = std::max(source, t->second);
    });
  return source;
}

// What a printer prints holds what its substitutions printed and its variables hold.
Stream ShellJudge::with_sources(Stream s, const Ctx& ctx) const {
  for (const auto& w : ctx.words) s.source = std::max(s.source, word_source(w, ctx));
  return s;
}

// Words with their known values in place, as a printer prints them (an unknown one stays as
// written); substituted tells whether one was.
std::vector<ShellWord> ShellJudge::with_values(std::span<const ShellWord> words, const Scope& scope,
                                               bool& substituted, std::vector<std::string>* relied, bool* unread,
                                               bool* unchecked) {
  std::vector<ShellWord> out;
  out.reserve(words.size());
  for (const ShellWord& given : words) {
    // What its command substitutions printed, where that can be told: a printer prints that
    // text. One that can't be told would print other text than its mark.
    const ShellWord w =
        given.scripts.empty() ? given : with_printed_text(given, at(scope.folders.front()), true, relied);
    if (w.text != given.text) substituted = true;
    if (unread != nullptr)
      for (const auto& ws : w.scripts)
        *unread = *unread || ws.kind == '$';
    // A tilde the shell expands before the printer runs: it prints the folder.
    if (!w.text.empty() && w.text[0] == '~' && w.active(0) && (w.text.size() == 1 || w.text[1] == '/')) {
      ShellWord home = plain_word(home_);
      for (std::size_t k = 1; k < w.text.size(); ++k) home.append(w.text[k], w.quoting[k]);
      home.scripts = w.scripts;
      out.push_back(std::move(home));
      substituted = true;
      continue;
    }
    if (w.text.find('$') != std::string::npos) {
      auto e = values_.text(w, at(scope.folders.front()), relied);
      if (unchecked != nullptr && !*unchecked) *unchecked = unchecked_beyond_own_lines(w, e.unchecked);
      if (!e.unbounded && e.alternatives.size() == 1 && e.alternatives.front().text != w.text) {
        out.push_back(std::move(e.alternatives.front()));
        substituted = true;
        continue;
      }
    }
    out.push_back(w);
  }
  return out;
}

// Whether text a word puts in a shell's input is built from a name the command set in a way
// the floor can't follow (expansion_unchecked: its expansion said so). A line read from the
// person's own input is no such text: printed into a shell, it is what the shell reading that
// input would run ("sh < cmds.txt").
bool ShellJudge::unchecked_beyond_own_lines(const ShellWord& w, bool expansion_unchecked) const {
  bool beyond = false, set = false;
  for_each_parameter(w, [&](const std::string& name) {
    if (values_.own_line(name)) return;
    beyond = beyond || values_.unchecked(name);
    set = set || values_.set_by_command(name);
  });
  // An operator the floor doesn't follow on a name the command gave its value (${c@P}).
  return beyond || (expansion_unchecked && set);
}

// The same for a here-document or here-string: what it holds, read as a shell reads it.
bool ShellJudge::prints_unchecked(const ShellWord& w, const Scope& scope) {
  if (w.text.find('$') == std::string::npos) return false;
  return unchecked_beyond_own_lines(w, values_.text(w, at(scope.folders.front())).unchecked);
}

// What echo prints: its words. bash's echo prints a backslash as it is and zsh's reads it as
// an escape: both are read.
Stream ShellJudge::printed_words(std::span<const ShellWord> words, std::size_t p, bool echo, const Scope& scope) {
  std::size_t i = p + 1;
  while (echo && i < words.size() && words[i].text.size() > 1 && words[i].text[0] == '-' &&
         words[i].text.find_first_not_of("neE", 1) == std::string::npos)
    ++i;
  bool substituted = false;
  std::vector<std::string> relies;
  bool unchecked = false;
  std::vector<ShellWord> printed = with_values(words.subspan(i), scope, substituted, &relies, nullptr, &unchecked);
  bool escapes = false, layout = true;
  for (const auto& w : printed) {
    if (w.text.find('\\') == std::string::npos) continue;
    escapes = true;
    layout = layout && layout_escapes_only(w.text);
  }
  const bool verbatim = !escapes && !substituted;
  if (escapes && layout) {
    const std::size_t n = printed.size();
    printed.push_back(plain_word("\n"));
    for (std::size_t k = 0; k < n; ++k) printed.push_back(with_layout_escapes(printed[k]));
  }
  Stream s = known_stream(std::move(printed));
  s.verbatim = verbatim;
  s.relies = std::move(relies);
  s.unchecked = unchecked;
  if (escapes && !layout) s.source = Source::Transformed;
  return s;
}

// printf prints its format with each "%s" filled; escapes and other directives turn text
// into text that can't be read here.
Stream ShellJudge::printf_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  std::size_t i = p + 1;
  while (i < words.size() && is_option(words[i]) && words[i].text != "--") {
    if (words[i].text == "-v") return {};  // it assigns instead of printing
    ++i;
  }
  if (i < words.size() && words[i].text == "--") ++i;
  if (i >= words.size()) return {};
  bool substituted = false;
  std::vector<std::string> relies;
  bool unread = false, unchecked = false;
  const std::vector<ShellWord> given = with_values(words.subspan(i), scope, substituted, &relies, &unread, &unchecked);
  const ShellWord& format = given.front();
  std::vector<const ShellWord*> args;
  for (std::size_t k = 1; k < given.size(); ++k) args.push_back(&given[k]);
  bool plain = layout_escapes_only(format.text);
  for (std::size_t k = 0; plain && k < format.text.size(); ++k) {
    if (format.text[k] != '%') continue;
    if (k + 1 < format.text.size() && (format.text[k + 1] == 's' || format.text[k + 1] == '%')) {
      ++k;
      continue;
    }
    plain = false;
  }
  if (!plain) {
    Stream s = known_stream({format});
    s.source = Source::Transformed;
    s.unchecked = unchecked;
    return s;
  }
  ShellWord out;
  std::size_t next = 0;
  do {
    for (std::size_t k = 0; k < format.text.size(); ++k) {
      if (format.text[k] == '%' && k + 1 < format.text.size()) {
        if (format.text[k + 1] == '%') {
          out.append('%', Quoting::Literal);
        } else if (next < args.size()) {
          const ShellWord& a = *args[next++];
          for (std::size_t m = 0; m < a.text.size(); ++m) out.append(a.text[m], a.quoting[m]);
        }
        ++k;
        continue;
      }
      if (format.text[k] == '\\' && k + 1 < format.text.size()) {
        const char e = format.text[++k];
        out.append(e == 'n' ? '\n' : e == 't' ? '\t' : e == '0' ? '\0' : e, Quoting::Literal);
        continue;
      }
      out.append(format.text[k], format.quoting[k]);
    }
    // What it prints is built too: past the bound it can't be read.
    if (!values_.charge(format.text.size())) return source_stream(Source::Unbounded);
  } while (next < args.size() && format.text.find("%s") != std::string::npos);
  Stream s = known_stream({std::move(out)});
  s.relies = std::move(relies);
  s.unchecked = unchecked;
  if (unread) s.source = Source::Transformed;
  return s;
}

// cat prints its input, or the files it names.
Stream ShellJudge::cat_output(std::span<const ShellWord> words, std::size_t p, const Scope& scope, const Ctx& ctx) {
  bool files = false, written = false;
  std::vector<std::size_t> operands;
  for (std::size_t i = p + 1; i < words.size(); ++i)
    if (!is_option(words[i])) operands.push_back(i);
  // One file whose text the command knows: that text.
  if (operands.size() == 1)
    if (const std::string* text = known_file(words[operands.front()], scope)) return known_stream({plain_word(*text)});
  for (std::size_t i = p + 1; i < words.size(); ++i) {
    if (is_option(words[i])) continue;
    if (words[i].text == "-") continue;
    files = true;
    written = written || is_written(words[i], scope);
    for (const auto& ws : words[i].scripts)
      if (const Stream* s = ctx.sub(ws.script); s != nullptr && ws.kind == '<') return *s;
  }
  if (!files) return ctx.in;
  return source_stream(written ? Source::Written : Source::Local);
}

}  // namespace orv::computer::safety
