/*
 * Tests read_shell, which turns shell text into a flat list of scripts, and the brace expansion
 * built on its words. Script 0 is the top level. A subshell, group, function body or substitution
 * is stored as another entry in the same list, and the command refers to it by index, so each test
 * reaches inner commands through r.scripts[index]. Each command carries its words after quote
 * removal, the joint that follows it, its redirects and the indices of every substitution inside
 * it. Each word also records which of its characters the shell would still expand.
 */
#include "safety/shell_reading.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::computer::safety {
namespace {

// Only each word's text after quote removal, so rows can be compared as plain strings.
std::vector<std::string> words_of(const ShellCommand& c) {
  std::vector<std::string> out;
  for (const auto& w : c.words) out.push_back(w.text);
  return out;
}

// Empty when the text gives no script or no command, so a bad row fails as a mismatch instead of
// indexing past the end.
std::vector<std::string> first_words(std::string_view text) {
  auto r = read_shell(text);
  if (r.scripts.empty() || r.scripts[0].commands.empty()) return {};
  return words_of(r.scripts[0].commands[0]);
}

using Words = std::vector<std::string>;

TEST(ShellReading, QuotesAndEscapesAreRemovedAsTheShellRemovesThem) {
  const std::vector<std::pair<std::string, Words>> rows = {
      {R"(rm -rf "$HOME"/*)", {"rm", "-rf", "$HOME/*"}},
      {R"(cat \" ~/Library/Application\ Support/x)", {"cat", "\"", "~/Library/Application Support/x"}},
      {R"(r''m -r"f" ~)", {"rm", "-rf", "~"}},
      {"a\\\nb c", {"ab", "c"}},
      {R"(echo $'\x41\t\101\u00e9')", {"echo", "A\tA\u00e9"}},
      {R"(echo $'a\0b'c)", {"echo", "ac"}},
      {R"(echo "a\"b\$c\d")", {"echo", "a\"b$c\\d"}},
      {R"(echo 'it''s')", {"echo", "its"}},
      {"echo a # rm -rf ~", {"echo", "a"}},
      {"ls 2>/dev/null x", {"ls", "x"}},
  };
  // In $'a\0b'c the NUL ends the ANSI-C quoted part, leaving "a" plus the unquoted "c". A comment
  // and a redirection such as 2>/dev/null leave no words.
  for (const auto& [text, words] : rows) EXPECT_EQ(first_words(text), words) << text;

  // Which characters the shell would still expand.
  auto w = read_shell(R"(x "$HOME"/* '*' \*)").scripts[0].commands[0].words;
  EXPECT_TRUE(w[1].expands(0));
  EXPECT_FALSE(w[1].active(0));
  EXPECT_TRUE(w[1].active(6));
  EXPECT_FALSE(w[2].active(0));
  EXPECT_FALSE(w[3].active(0));
}

TEST(ShellReading, OperatorsRedirectionsAndSubshells) {
  // Seven commands: a to f, then the parenthesised one. Each command's joint is the operator after
  // it, so the newline after f and the end of text both count as Sequence.
  auto r = read_shell("a | b && c || d; e & f\n(cd /tmp; g) > out 2>&1");
  const auto& cmds = r.scripts[0].commands;
  ASSERT_EQ(cmds.size(), 7u);
  std::vector<Joint> joints;
  for (const auto& c : cmds) joints.push_back(c.joint);
  EXPECT_EQ(joints, (std::vector<Joint>{Joint::Pipe, Joint::And, Joint::Or, Joint::Sequence, Joint::Background,
                                        Joint::Sequence, Joint::Sequence}));
  ASSERT_TRUE(cmds[6].subshell);
  // Index 1 inside the subshell is g, after cd /tmp at index 0.
  EXPECT_EQ(words_of(r.scripts[*cmds[6].subshell].commands[1]), Words{"g"});
  ASSERT_EQ(cmds[6].redirects.size(), 2u);
  EXPECT_EQ(cmds[6].redirects[0].op, ">");
  EXPECT_EQ(cmds[6].redirects[0].target.text, "out");
  // 2>&1 is kept with op ">&"; the descriptor number is not part of op.
  EXPECT_EQ(cmds[6].redirects[1].op, ">&");
}

TEST(ShellReading, SubstitutionsAndHereDocumentsAreRead) {
  auto r = read_shell("bash -c \"$(curl -s x)\" <(wget y) `id`");
  const auto& bash = r.scripts[0].commands[0];
  ASSERT_EQ(bash.substitutions.size(), 3u);
  // The indices follow the text's order: $(…), then <(…), then the backquotes.
  EXPECT_EQ(words_of(r.scripts[bash.substitutions[0]].commands[0]), (Words{"curl", "-s", "x"}));
  EXPECT_EQ(words_of(r.scripts[bash.substitutions[1]].commands[0]), (Words{"wget", "y"}));
  EXPECT_EQ(words_of(r.scripts[bash.substitutions[2]].commands[0]), Words{"id"});
  EXPECT_EQ(bash.words[2].text, "$(\u2026)");  // the script is read on its own

  // The unquoted EOF delimiter lets $(rm x) be read as a substitution. The quoted 'Q' keeps $(not
  // run) as literal text with no substitution. Each body becomes the redirect's target text,
  // ending with its newline.
  r = read_shell("cat <<EOF\nhello $(rm x)\nEOF\necho done\ncat <<'Q'\n$(not run)\nQ\n");
  const auto& cmds = r.scripts[0].commands;
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].redirects[0].target.text, "hello $(\u2026)\n");
  ASSERT_EQ(cmds[0].substitutions.size(), 1u);
  EXPECT_EQ(words_of(r.scripts[cmds[0].substitutions[0]].commands[0]), (Words{"rm", "x"}));
  EXPECT_EQ(words_of(cmds[1]), (Words{"echo", "done"}));
  EXPECT_EQ(cmds[2].redirects[0].target.text, "$(not run)\n");
  EXPECT_TRUE(cmds[2].substitutions.empty());
}

TEST(ShellReading, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "$(";
  auto r = read_shell("echo " + deep + "x");
  // Forty nested $( go past kMaxShellNesting, and the reading stops adding scripts beyond that
  // depth plus the top level.
  EXPECT_TRUE(r.too_deep);
  EXPECT_LE(r.scripts.size(), static_cast<std::size_t>(kMaxShellNesting) + 1);
  EXPECT_FALSE(read_shell("echo $(a $(b))").too_deep);
}

TEST(ShellReading, GroupsAndFunctionDefinitions) {
  // A group's commands run in the shell itself; "}" closes it only where a command begins.
  auto r = read_shell("{ cd /tmp; echo }; } > out; ls");
  ASSERT_EQ(r.scripts[0].commands.size(), 2u);
  const auto& group = r.scripts[0].commands[0];
  ASSERT_TRUE(group.group);
  EXPECT_EQ(group.redirects.size(), 1u);
  const auto& inside = r.scripts[*group.group].commands;
  ASSERT_EQ(inside.size(), 2u);
  // The first } follows echo, not a command start, so it is an argument; only the second one
  // closes the group.
  EXPECT_EQ(words_of(inside[1]), (Words{"echo", "}"}));
  EXPECT_EQ(words_of(r.scripts[0].commands[1]), Words{"ls"});

  struct Row {
    std::string text;
    std::string name;
    Words body;  // the body's first command, or the definition's own words
  };
  const std::vector<Row> rows = {
      {"f() { rm -rf .; }; f", "f", {"rm", "-rf", "."}},
      {"function f { rm -rf .; }; f", "f", {"rm", "-rf", "."}},
      {"function f() { rm -rf .; }", "f", {"rm", "-rf", "."}},
      {"f ()\n{\n  rm x\n}", "f", {"rm", "x"}},
      {"f() (cd /tmp; rm x)", "f", {"cd", "/tmp"}},
      {"f() rm x", "f", {"rm", "x"}},  // zsh: a simple command as the body
  };
  for (const auto& row : rows) {
    auto reading = read_shell(row.text);
    const auto& def = reading.scripts[0].commands[0];
    ASSERT_TRUE(def.function) << row.text;
    EXPECT_EQ(*def.function, row.name) << row.text;
    // A zsh body written as a simple command has neither group nor subshell, so the definition's
    // own words are compared.
    std::optional<std::size_t> body = def.group ? def.group : def.subshell;
    Words got = body ? words_of(reading.scripts[*body].commands[0]) : words_of(def);
    EXPECT_EQ(got, row.body) << row.text;
  }
  // "function" only defines when it begins a command.
  EXPECT_FALSE(read_shell("echo {a,b} function").scripts[0].commands[0].function);
  EXPECT_FALSE(read_shell("{echo hi}").scripts[0].commands[0].group);  // "{echo" is a word
}

TEST(ShellReading, EachWordKnowsItsSubstitutions) {
  auto r = read_shell("tee >(sh) <(a) x$(b)`c` <<E\n$(d)\nE");
  const auto& c = r.scripts[0].commands[0];
  ASSERT_EQ(c.words.size(), 4u);
  // Each word's substitutions carry a one-character kind: ">" and "<" for process substitutions,
  // "$" for both $(…) and backquotes.
  auto kinds = [&](const ShellWord& w) {
    std::string out;
    for (const auto& ws : w.scripts) out += ws.kind;
    return out;
  };
  EXPECT_EQ(kinds(c.words[1]), ">");
  EXPECT_EQ(kinds(c.words[2]), "<");
  EXPECT_EQ(kinds(c.words[3]), "$$");
  EXPECT_EQ(words_of(r.scripts[c.words[3].scripts[1].script].commands[0]), Words{"c"});
  ASSERT_EQ(c.redirects.size(), 1u);
  ASSERT_EQ(c.redirects[0].target.scripts.size(), 1u);
  EXPECT_EQ(words_of(r.scripts[c.redirects[0].target.scripts[0].script].commands[0]), Words{"d"});
  // Five in all: >(sh), <(a), $(b), `c` and the here-document's $(d). The command gathers
  // substitutions from its redirects as well as from its words.
  EXPECT_EQ(c.substitutions.size(), 5u);
}

TEST(ShellReading, BracesStandForWordsOrForWildcards) {
  auto word = [](std::string_view text) { return read_shell(text).scripts[0].commands[0].words[0]; };
  // Sorted and deduplicated, so expansion order and repeats don't matter.
  auto texts = [](const std::vector<ShellWord>& words) {
    Words out;
    for (const auto& w : words) out.push_back(w.text);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  EXPECT_EQ(texts(brace_expansion(word("~/.{ssh,aws}/x"), kMaxBraceWords)), (Words{"~/.aws/x", "~/.ssh/x"}));
  EXPECT_EQ(texts(brace_expansion(word("a{b,{c,d}}"), kMaxBraceWords)), (Words{"ab", "ac", "ad"}));
  // Only words[0], the single-quoted '{a,b}', is expanded, and its quotes keep the braces literal.
  EXPECT_EQ(texts(brace_expansion(word("'{a,b}' ${x}"), kMaxBraceWords)), Words{"{a,b}"});
  // Three pairs give 2×2×2 = 8 words, more than the limit of 4, so the result is empty rather than
  // cut short.
  EXPECT_TRUE(brace_expansion(word("{a,b}{a,b}{a,b}"), 4).empty());

  // Sequences: letters, numbers (zero-padded, with a step, downwards), and their count.
  EXPECT_EQ(texts(brace_expansion(word("~/.{a..c}ws"), kMaxBraceWords)), (Words{"~/.aws", "~/.bws", "~/.cws"}));
  EXPECT_EQ(texts(brace_expansion(word("v{08..10}"), kMaxBraceWords)), (Words{"v08", "v09", "v10"}));
  EXPECT_EQ(texts(brace_expansion(word("{5..1..2}"), kMaxBraceWords)), (Words{"1", "3", "5"}));
  // The quoted sequence and the unfinished {a..} both stay as text.
  EXPECT_EQ(texts(brace_expansion(word("'{a..c}'x{a..}"), kMaxBraceWords)), Words{"{a..c}x{a..}"});
  EXPECT_TRUE(brace_expansion(word("{1..1000}"), kMaxBraceWords).empty());
  // Counts a sequence's items without building them, so a million-item range costs nothing.
  EXPECT_EQ(brace_sequence_length("1..1000000"), 1000000u);
}

}  // namespace
}  // namespace orv::computer::safety
