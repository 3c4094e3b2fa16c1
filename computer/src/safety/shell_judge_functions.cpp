// The shell judge (shell_judge.h) on the functions and aliases a command defines, judged where they
// are used.
#include "safety/shell_judge.h"

#include "orv/unicode_text.h"
#include "safety/command_reasons.h"

namespace orv::computer::safety {

// A function of the reading judged now.
void ShellJudge::define_function(const ShellCommand& c, Scope& scope, int nesting) {
  FunctionDef def{current_owner_, &c};
  functions_[*c.function] = def;
  ++state_version_;
  (void)scope;
  // Run before it was defined (in a loop it is the function the next time round): judged in
  // the folders of those runs.
  if (auto early = early_calls_.find(*c.function); early != early_calls_.end()) {
    for (const auto& folders : early->second) {
      Scope at{Folders(folders)};
      (void)call_function(*c.function, def, at, nesting, Stream{});
    }
  }
}

// args: the call's words, its positional parameters (nothing: they can't be told).
Stream ShellJudge::call_function(const std::string& name, const FunctionDef& def, Scope& scope, int nesting,
                                 const Stream& in, std::optional<std::vector<ShellWord>> args) {
  for (const auto& [called, spawns] : calls_) {
    if (called != name) continue;
    // It calls itself: in a new process each time, it multiplies processes without end.
    if (spawn_depth_ > spawns) refuse(kForkBombReason);
    return {};
  }
  if (calls_.size() >= kMaxCallDepth) return {};
  // Called again with the same words where nothing it depends on changed: what the call did
  // stands.
  std::string key;
  if (in.empty()) {
    state_key(key, name, scope, nesting);
    if (args) {
      for (const ShellWord& a : *args) {
        key += '\0';
        key += a.text;
      }
    } else {
      key += '\1';
    }
    if (auto it = called_.find(key); it != called_.end()) {
      scope.folders = it->second.second;
      return it->second.first;
    }
  }
  calls_.emplace_back(name, spawn_depth_);
  values_.enter_call(std::move(args));
  const ShellCommand& c = *def.command;
  const ShellReading* saved = current_reading_;
  current_reading_ = def.reading.get();
  auto saved_owner = std::exchange(current_owner_, def.reading);
  Stream out;
  if (c.group) {
    out = judge_script(*def.reading, *c.group, scope, nesting, in);
  } else if (c.subshell) {
    Scope inner = scope;
    ChildProcess child(*this, true);
    out = judge_script(*def.reading, *c.subshell, inner, nesting, in);
  } else if (!c.words.empty()) {
    Ctx ctx;
    ctx.words = c.words;
    ctx.in = in;
    ctx.nesting = nesting;
    CommandEffect effect;
    out = judge_words(ctx, scope, effect, true);
  }
  current_reading_ = saved;
  current_owner_ = std::move(saved_owner);
  calls_.pop_back();
  // A deletion that rested on the call's words, which the call shifted or set again (in a
  // loop the floor reads once, they may hold anything).
  const std::string positionals = ShellValues::positionals_name(values_.depth());
  if (values_.leave_call() > 0 && relied_.contains(positionals)) refuse(kWipeReason);
  relied_.erase(positionals);
  if (!key.empty() && !verdict.reason && !verdict.unread) {
    out.own();
    called_.emplace(std::move(key), std::pair{out, scope.folders});
  }
  return out;
}

void ShellJudge::define_aliases(std::span<const ShellWord> words, std::size_t p, const Scope& scope) {
  // hash -p FILE NAME... (bash) and hash NAME=FILE (zsh): each name runs FILE from then on, as
  // an alias to it would. zsh's hash -d NAME=FOLDER names a folder ~NAME stands for.
  if (words[p].text == "hash") {
    std::optional<std::string> file;
    for (std::size_t k = p + 1; k < words.size(); ++k) {
      const ShellWord& w = words[k];
      const std::string& t = w.text;
      if (file) {
        if (!has_expansion(w) && all_literal_or_plain(w)) aliases_[t] = Alias{quoted(plain_word(*file)), false};
        continue;
      }
      if (t.size() > 1 && t[0] == '-' && t.find('d') != std::string::npos) {
        values_.set_tilde_names_unknown();
        ++state_version_;
        return;
      }
      if (const std::size_t eq = t.find('='); eq != std::string::npos && eq > 0 && t[0] != '-') {
        if (has_expansion(w) || !all_literal_or_plain(w)) return refuse(kUncheckedScriptReason);
        aliases_[t.substr(0, eq)] = Alias{quoted(plain_word(t.substr(eq + 1))), false};
        continue;
      }
      if (t.size() < 2 || t[0] != '-' || t == "--") continue;
      const std::size_t at = t.find('p');
      if (at == std::string::npos) continue;
      const ShellWord value = at + 1 < t.size() ? plain_word(t.substr(at + 1)) : k + 1 < words.size() ? words[++k] : ShellWord{};
      // A file that can't be told: what the names run can't be judged.
      if (has_expansion(value) || !all_literal_or_plain(value) || value.text.find(kUnknown) != std::string::npos)
        return refuse(kUncheckedScriptReason);
      file = value.text;
    }
    ++state_version_;
    return;
  }
  bool global = false, suffix = false;
  for (std::size_t k = p + 1; k < words.size(); ++k) {
    // A name the floor can't tell may be any word's, and is refused. A text it can't tell is
    // refused where it would run, unless only the environment's values are missing: those
    // stay in it, to stand for the person's own where it runs.
    std::string t = words[k].text;
    bool unchecked = false;
    if (has_expansion(words[k])) {
      const auto e = expanded(words[k], scope.folders.front(), nullptr);
      const std::size_t eq = words[k].text.find('=');
      if (e.size() == 1 && e.front().text.find(kUnknown) == std::string::npos) {
        t = e.front().text;
      } else if (eq == std::string::npos || eq == 0 || words[k].text.find_first_of("$`") < eq) {
        return refuse(kUncheckedScriptReason);
      } else {
        unchecked = !words[k].scripts.empty() || built_from_unchecked(words[k]);
        if (unchecked) t = words[k].text.substr(0, eq + 1);
      }
    }
    if (is_option(words[k]) && t.find('=') == std::string::npos) {
      global = global || t.find('g') != std::string::npos;
      suffix = suffix || t.find('s') != std::string::npos;
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = t.substr(0, eq);
    std::string value = t.substr(eq + 1);
    // Named "{" or "}", it would apply where the floor reads a group, no word.
    if (name == "{" || name == "}") return refuse(kUncheckedScriptReason);
    if (suffix) {
      if (unchecked) return refuse(kUncheckedScriptReason);
      suffix_aliases_[unicode_lower(name)] = value;
    } else {
      aliases_[name] = Alias{value, global, unchecked};
    }
    ++state_version_;
  }
}

// The command with its aliases replaced, as text to read again; nothing when none applies.
std::optional<std::string> ShellJudge::alias_expansion(std::span<const ShellWord> words,
                                                       std::vector<std::string>& used) {
  if (aliases_.empty() && suffix_aliases_.empty()) return std::nullopt;
  // An alias applies to a word as written, unquoted: globs and brackets are part of its name.
  auto alias_of = [&](const ShellWord& w, bool command_word) -> const Alias* {
    if (!w.scripts.empty() || w.text.find_first_of("$`") != std::string::npos) return nullptr;
    for (auto q : w.quoting)
      if (q != Quoting::None) return nullptr;
    if (expanding_.contains(w.text)) return nullptr;
    auto it = aliases_.find(w.text);
    if (it == aliases_.end() || (!command_word && !it->second.global)) return nullptr;
    return &it->second;
  };
  std::string text;
  bool any = false;
  std::size_t first = 0;
  while (first < words.size() && (is_assignment(words[first]) || is_reserved_word(words[first].text))) ++first;
  // An alias whose text ends with a blank makes the next word a command word too.
  bool next_too = false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k > 0) text += ' ';
    // Aliases apply before reserved words are told apart: "if" may be one too.
    const Alias* a = alias_of(words[k], k == first || next_too || (k < first && is_reserved_word(words[k].text)));
    next_too = false;
    if (a != nullptr) {
      if (a->unchecked) {
        refuse(kUncheckedScriptReason);
        return std::nullopt;
      }
      text += a->value;
      used.push_back(words[k].text);
      any = true;
      next_too = !a->value.empty() && (a->value.back() == ' ' || a->value.back() == '\t');
      continue;
    }
    if (k == first && !suffix_aliases_.empty()) {
      const std::string& t = words[k].text;
      auto dot = t.rfind('.');
      if (dot != std::string::npos) {
        auto s = suffix_aliases_.find(unicode_lower(t.substr(dot + 1)));
        if (s != suffix_aliases_.end()) {
          text += s->second + " ";
          any = true;
        }
      }
    }
    text += quoted(words[k]);
  }
  if (!any) return std::nullopt;
  // An alias at the start of what was read as bash's conditional, whose regular expression ran
  // over lines: the shell reads those lines after the alias otherwise.
  for (const ShellWord& w : words)
    for (std::size_t k = 0; k < w.text.size(); ++k)
      if (w.text[k] == '\n' && w.quoting[k] == Quoting::None) {
        refuse(kUncheckedScriptReason);
        return std::nullopt;
      }
  return text;
}

}  // namespace orv::computer::safety
