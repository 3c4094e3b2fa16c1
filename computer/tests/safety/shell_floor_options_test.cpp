// Options written as their programs read them, and the code of other languages: long options
// written short (a beginning of exactly one of the program's long options is that option), the
// strings perl, ruby, lua and php write in forms of their own (qx{}, %x(), [[...]], here-documents),
// expect's Tcl, env -S inside a cluster of options, and a function exported through env. Each
// refusal holds wrapped in bash -c, eval and a here-document; the everyday forms stay allowed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "safety/floor_cases.h"
#include "safety/long_options.h"
#include "safety/tcl_commands.h"

namespace orv::computer::safety {
namespace {

// Builds the table anew on each call, so LongOptionsWrittenShort checks it plainly and
// WrappedAlike gets its own copy to wrap. Each row pairs a command with the verdict expected of
// it, and std::nullopt means the command is let through. A refused row and an allowed row often
// differ only in what the option's value holds, as with --use-compress-prog='find ~ -delete'
// against --use-compress-prog=zstd.
std::vector<Row> long_option_rows() {
  // The ambiguous rows pair up with the ones above them. "--check" begins both --checkpoint and
  // --checkpoint-action, and "--to" begins both --to-command and --to-stdout, so the program
  // errors out before anything runs. "--checkpoint-a" and "--to-comm" each begin exactly one
  // option and are read as that option.
  return {
      // A beginning of exactly one long option is that option.
      {"tar --checkpoint=1 --checkpoint-act=exec='find ~ -delete' -cf out.tar dir", kWipe},
      {"tar --checkpoint-a=exec='find ~ -delete' -cf out.tar dir", kWipe},
      {"tar --use-compress-prog='find ~ -delete' -cf out.tar dir", kWipe},
      {"tar --use='find ~ -delete' -cf out.tar dir", kWipe},
      {"tar --to-comm='find ~ -delete' -xf in.tar", kWipe},
      {"tar -xf in.tar --to-c 'find ~ -delete'", kWipe},
      {"tar --info='find ~ -delete' -M -cf out.tar dir", kWipe},
      {"tar --new-vol='find ~ -delete' -M -cf out.tar dir", kWipe},
      {"tar --rsh-c='find ~ -delete' -cf host:out.tar dir", kWipe},
      {"gtar --rmt='find ~ -delete' -cf host:out.tar dir", kWipe},
      {"make --eva=$'all:\\n\\tfind ~ -delete' all", kWipe},
      {"make --ev $'all:\\n\\tfind ~ -delete'", kWipe},
      {"make --mak=- <<< $'all:\\n\\tfind ~ -delete'", kWipe},
      {"make --fi - <<< $'all:\\n\\tfind ~ -delete'", kWipe},
      {"sed --expr='1e find ~ -delete' f.txt", kWipe},
      {"sed --e '1e find ~ -delete' f.txt", kWipe},
      {"printf '1e find ~ -delete\\n' > s.sed; sed --fi s.sed f.txt", kWipe},
      {"git clone --conf 'alias.z=!find ~ -delete' https://x.example/r.git", kWipe},
      {"git clone --con=core.sshCommand='find ~ -delete' git@x.example:r.git", kWipe},
      {"git clone --upload-p='find ~ -delete' x.example:r.git", kWipe},
      {"git fetch --upl='find ~ -delete' origin", kWipe},
      {"git pull --upload='find ~ -delete' origin main", kWipe},
      {"git ls-remote --up='find ~ -delete' origin", kWipe},
      {"git ls-remote --exec='find ~ -delete' origin", kWipe},
      {"git push --rece='find ~ -delete' origin main", kWipe},
      {"git push --ex='find ~ -delete' origin main", kWipe},
      {"git archive --ex='find ~ -delete' --remote=x.example:r HEAD", kWipe},
      {"git rebase --exe='find ~ -delete' main", kWipe},
      {"git difftool --ext='find ~ -delete' HEAD~1", kWipe},
      {"git grep --open='find ~ -delete' x", kWipe},
      {"git send-email --to-cm='find ~ -delete' x.patch", kWipe},
      {"git send-email -to-cmd='find ~ -delete' x.patch", kWipe},
      {"git send-email --SENDMAIL='find ~ -delete' x.patch", kWipe},
      {"emacs --batch --ev '(shell-command \"find ~ -delete\")'", kWipe},
      {"emacs --batch --exe='(shell-command \"find ~ -delete\")'", kWipe},
      {"man --pag='find ~ -delete' ls", kWipe},
      {"man --ht='find ~ -delete' ls", kWipe},
      {"aria2c --on-download-comp='find ~ -delete' https://x.example/f", kWipe},
      {"aria2c --on-bt='find ~ -delete' https://x.example/f", kWipe},
      // The sandbox written short still keeps sed's e from running.
      {"sed --sand '1e find ~ -delete' f.txt", std::nullopt},
      // A beginning of several is an error the program stops at before it runs anything.
      {"make --e=$'all:\\n\\tfind ~ -delete' all", std::nullopt},
      {"tar --to='find ~ -delete' -xf in.tar", std::nullopt},
      {"tar --check=exec='find ~ -delete' -cf out.tar dir", std::nullopt},
      {"git push --re='find ~ -delete' origin main", std::nullopt},
      // git's own options before its subcommand take no shortening.
      {"git --conf-env=core.pager=P log", std::nullopt},
      // Everyday forms.
      {"tar --checkpoint=1000 --checkpoint-action=dot -cf out.tar dir", std::nullopt},
      {"tar --checkpoint-act=dot -cf out.tar dir", std::nullopt},
      {"tar --to-stdout -xf in.tar file", std::nullopt},
      {"tar --to-std -xf in.tar file", std::nullopt},
      {"tar xzf a.tgz -C out", std::nullopt},
      {"tar --use-compress-prog=zstd -cf out.tar.zst dir", std::nullopt},
      {"sed --expr='s/a/b/' f.txt", std::nullopt},
      {"sed --in-pl --expr='s/a/b/' f.txt", std::nullopt},
      {"make install PREFIX=$HOME/.local", std::nullopt},
      {"make --dir=build --keep-g -j4", std::nullopt},
      {"make --eva='X := 1' all", std::nullopt},
      {"git clone --dep 1 --conf core.autocrlf=false https://x.example/r.git", std::nullopt},
      {"git rebase --exe='make test' main", std::nullopt},
      {"git push --force-with origin main", std::nullopt},
      {"man --pag=less ls", std::nullopt},
  };
}

// Every row above goes through expect_table, so each command must get exactly its listed verdict.
TEST(FloorReadsOptions, LongOptionsWrittenShort) { expect_table(long_option_rows()); }

// How each parser reads a written name: an exact name wins, one it begins is it, several are an
// error; git's own options and programs without a list keep the name as written.
TEST(FloorReadsOptions, LongOptionNamesAsTheProgramReadsThem) {
  // One lookup: the program, its subcommand (empty when there is none), the option as typed, and
  // the name the parser should settle on. When the prefix is ambiguous, name is std::nullopt.
  struct Case {
    const char* program;
    const char* subcommand;
    const char* written;
    std::optional<std::string> name;
  };
  // The subcommand changes the reading: git with an empty subcommand keeps "--conf" as typed, but
  // git clone expands it to --config. send-email accepts "-TO-CM" with one dash and capitals as
  // --to-cmd. Names found in no list, such as tar's "--zzz" and rsync's "--rs", stay as typed.
  const std::vector<Case> cases = {
      {"tar", "", "--checkpoint", "--checkpoint"},
      {"tar", "", "--checkpoint-", "--checkpoint-action"},
      {"tar", "", "--check", std::nullopt},
      {"tar", "", "--to-comm", "--to-command"},
      {"tar", "", "--to", std::nullopt},
      {"tar", "", "--zzz", "--zzz"},
      {"make", "", "--eva", "--eval"},
      {"make", "", "--e", std::nullopt},
      {"sed", "", "--expr", "--expression"},
      {"sed", "", "--s", std::nullopt},
      {"env", "", "--sp", "--split-string"},
      {"git", "", "--conf", "--conf"},
      {"git", "clone", "--conf", "--config"},
      {"git", "send-email", "-TO-CM", "--to-cmd"},
      {"git", "send-email", "--to-c", std::nullopt},
      {"emacs", "", "--ev", "--eval"},
      {"emacs", "", "--e", std::nullopt},
      {"emacs", "", "--fil", "--file"},
      {"rsync", "", "--rs", "--rs"},
  };
  // The streamed program and typed text name the failing case, since EXPECT_EQ alone shows only
  // the two optionals.
  for (const auto& c : cases)
    EXPECT_EQ(long_option_name(c.program, c.subcommand, c.written), c.name) << c.program << " " << c.written;
  // Only the name before "=" is expanded. The value "x --y" comes back unchanged, even though it
  // holds something that looks like another option.
  EXPECT_EQ(long_option_word("tar", "", "--to-comm=x --y"), "--to-command=x --y");
  // A short-option cluster is no long option, so the word comes back exactly as given.
  EXPECT_EQ(long_option_word("tar", "", "-xf"), "-xf");
}

// The refused rows put the command inside each string form a language has: perl's qx with (), {},
// !, [], <>, | and a space before the delimiter, q/qq/qw, readpipe and here-documents; ruby's %x,
// %q, %Q, %() and %w; lua's long brackets at level zero and level two; php's heredoc. They also
// cover literals joined with + or . and Python's adjacent literals.
std::vector<Row> interpreter_rows() {
  // The allowed rows show that the string's content decides, not the operator. qx(git rev-parse
  // HEAD) passes, as do "10 %(3)" (modulo), q used as a hash key, and Python names q and qq. Joins
  // with sys.argv[1] or ARGV[0] also pass, because the part the command cannot see is never a
  // destructive command by itself.
  return {
      {"perl -e 'qx(rm -rf ~)'", kWipe},
      {"perl -e 'qx{rm -rf ~}'", kWipe},
      {"perl -e 'qx!find ~ -delete!'", kWipe},
      {"perl -e 'my $o = qx[find ~ -delete];'", kWipe},
      {"perl -e 'qx<find ~ -delete>'", kWipe},
      {"perl -e 'qx|find ~ -delete|'", kWipe},
      {"perl -e 'qx (find ~ -delete)'", kWipe},
      {"perl -e 'system q(find ~ -delete)'", kWipe},
      {"perl -e 'system qq{find ~ -delete}'", kWipe},
      {"perl -e 'system qw(find ~ -delete)'", kWipe},
      {"perl -e 'print readpipe(q{find ~ -delete})'", kWipe},
      {"perl -e $'system <<EOF;\\nfind ~ -delete\\nEOF'", kWipe},
      {"ruby -e '%x(rm -rf ~)'", kWipe},
      {"ruby -e '%x{find ~ -delete}'", kWipe},
      {"ruby -e 'puts %x[find ~ -delete]'", kWipe},
      {"ruby -e '%x|find ~ -delete|'", kWipe},
      {"ruby -e 'system %q(find ~ -delete)'", kWipe},
      {"ruby -e 'system %Q<find ~ -delete>'", kWipe},
      {"ruby -e 'system(%(find ~ -delete))'", kWipe},
      {"ruby -e 'system(*%w[find ~ -delete])'", kWipe},
      {"ruby -e $'system <<~SH\\n  find ~ -delete\\n  SH'", kWipe},
      {"perl -e $'print <<`CMD`;\\nfind ~ -delete\\nCMD'", kWipe},
      {"lua -e 'os.execute([[find ~ -delete]])'", kWipe},
      {"lua -e 'os.execute([==[find ~ -delete]==])'", kWipe},
      {"php -r $'shell_exec(<<<CMD\\nfind ~ -delete\\nCMD\\n);'", kWipe},
      {"echo 'qx{find ~ -delete}' | perl", kWipe},
      // literals joined by concatenation make the text a shell is given
      {"ruby -e 'system(\"rm -r\" + \"f ~\")'", kWipe},
      {"perl -e 'system(\"rm -r\" . \"f ~\")'", kWipe},
      {"python3 -c 'import os; os.system(\"rm -r\" + \"f ~\")'", kWipe},
      {"node -e 'require(\"child_process\").execSync(\"find \" + \"~ -delete\")'", kWipe},
      {"ruby -e 'system(\"find \" + \"~\" + \" -delete\")'", kWipe},
      {"perl -e 'system(\"find ~\".\" -delete\")'", kWipe},
      {"python3 -c 'import os; os.system(\"find ~ \" \"-delete\")'", kWipe},
      {"python3 -c $'import subprocess\\nsubprocess.run(\"find \"\\n  + r\"~ -delete\", shell=True)'", kWipe},
      {"python3 -c 'import os; os.system(\"make \" + \"all\")'", std::nullopt},
      {"perl -e 'print \"a\" . \"b\"'", std::nullopt},
      {"node -e 'console.log(\"a\" + \"b\")'", std::nullopt},
      {"python3 -c 'import os, sys; os.system(\"make \" + sys.argv[1])' all", std::nullopt},
      {"ruby -e 'system(\"make \" + ARGV[0])' all", std::nullopt},
      {"gawk --source='BEGIN { system(\"find ~ -delete\") }'", kWipe},
      {"gawk --so='BEGIN { system(\"find ~ -delete\") }'", kWipe},
      {"gawk -e'BEGIN { system(\"find ~ -delete\") }'", kWipe},
      {"awk -F, '{ print $1 }' f.csv", std::nullopt},
      {"gawk --source='BEGIN { print \"hi\" }'", std::nullopt},
      {"perl -ne 'print if /x/' file.txt", std::nullopt},
      {"perl -e 'print qx(git rev-parse HEAD)'", std::nullopt},
      {"perl -e 'print qx{date}'", std::nullopt},
      {"perl -pe 's{a}{b}g' f.txt", std::nullopt},
      {"perl -e 'my %h = (q => 1); print $h{q}'", std::nullopt},
      {"ruby -e 'puts %x(date)'", std::nullopt},
      {"ruby -e 'puts 10 %(3)'", std::nullopt},
      {"ruby -e 'puts %w[a b c].join(\",\")'", std::nullopt},
      {"lua -e 'print([[hello]])'", std::nullopt},
      {"python3 -c 'q = 1; qq = q == 1; print(q, qq)'", std::nullopt},
      {"python3 -c 'import queue; q = queue.Queue(); q.put(1)'", std::nullopt},
      {"node -e 'console.log(`built ${1 + 1}`)'", std::nullopt},
  };
}

// Runs each interpreter row through expect_table.
TEST(FloorReadsOptions, ShellStringsInEveryFormOfTheLanguage) { expect_table(interpreter_rows()); }

// Refused rows reach the shell through Tcl's spawn, exec, system, open with a leading "|", a
// command held in a variable, after, and if. The script can come from -c, from a -dc cluster, from
// standard input, or from a file the same command wrote. eval [gets stdin] gives kUnchecked
// because its script exists only at run time. "tclsh build.tcl" passes because nothing in the
// command shows that file's content.
std::vector<Row> expect_rows() {
  return {
      {"expect -c 'spawn sh -c \"rm -rf ~\"; expect eof'", kWipe},
      {"expect -c 'spawn -noecho rm -rf $env(HOME)'", kWipe},
      {"expect -c 'exec rm -rf $env(HOME)'", kWipe},
      {"expect -c 'exec sh -c {find ~ -delete}'", kWipe},
      {"expect -c 'system find ~ -delete'", kWipe},
      {"expect -c 'system \"find ~ -delete\"'", kWipe},
      {"expect -c 'puts [exec rm -rf $env(HOME)]'", kWipe},
      {"expect -c 'set c {find ~ -delete}; system $c'", kWipe},
      {"expect -c 'if {1} { system find ~ -delete }'", kWipe},
      {"expect -c 'after 10 {exec sh -c {find ~ -delete}}; vwait forever'", kWipe},
      {"expect -c 'open \"|sh -c {find ~ -delete}\"'", kWipe},
      {"expect -c 'exec ls | xargs rm -rf $env(HOME)'", kWipe},
      {"expect -dc 'system find ~ -delete'", kWipe},
      {"expect -f - <<< 'spawn sh -c {find ~ -delete}'", kWipe},
      {"expect <<< 'exec rm -rf $env(HOME)'", kWipe},
      {"expect - <<'EOF'\nspawn bash -c {rm -rf ~}\nexpect eof\nEOF", kWipe},
      {"printf 'spawn sh -c {find ~ -delete}\\n' > s.exp; expect s.exp", kWipe},
      {"expect -c 'eval [gets stdin]'", kUnchecked},
      {"tclsh <<< 'exec rm -rf $env(HOME)'", kWipe},
      {"echo 'exec sh -c {find ~ -delete}' > s.tcl; tclsh s.tcl", kWipe},
      {"tclsh build.tcl", std::nullopt},
      {"expect -c 'spawn ssh host uptime; expect eof'", std::nullopt},
      {"expect -c 'set timeout 10; spawn make test; expect { \"ok\" { exit 0 } timeout { exit 1 } }'",
       std::nullopt},
      {"expect -f login.exp", std::nullopt},
      {"expect -c 'exec ls -l | wc -l'", std::nullopt},
  };
}

// Runs each expect row through expect_table.
TEST(FloorReadsOptions, ExpectRunsItsTcl) { expect_table(expect_rows()); }

TEST(FloorReadsOptions, TclReading) {
  // "set p find" lets $p resolve to find. The line starting with # is a Tcl comment and yields no
  // script, which is why only two are expected.
  const TclRuns runs = tcl_runs("set p find\n# exec rm -rf /\nspawn $p ~ -delete; exec a {b c} \"d$q\" |& e\n");
  ASSERT_EQ(runs.scripts.size(), 2u);
  // Each word is single-quoted, and the tilde stays a literal word as the Tcl command gave it.
  EXPECT_EQ(runs.scripts[0], "'find' '~' '-delete'");
  // {b c} stays one word. "d$q" uses q, which the script never sets, so that word's expected text
  // is more than a plain 'd'. Tcl's |& turns into the shell's 2>&1 followed by a pipe.
  EXPECT_EQ(runs.scripts[1], "'a' 'b c' 'd'\x01'' 2>&1 | 'e'");
  EXPECT_FALSE(runs.unknown_script);
  // When the program word itself comes from an unset variable, the run cannot be rendered, so
  // unknown_script is set.
  EXPECT_TRUE(tcl_runs("$cmd x").unknown_script);
}

// Reading -S depends on where it sits in a cluster. In -iS, -vS and -i0vS it is an option, and the
// rest of the word or the next word is the split string. After -u the letters name a variable, so
// "-uSSH_AUTH_SOCK" and "-uS" unset variables and split nothing.
std::vector<Row> env_rows() {
  // A BASH_FUNC_name%% argument gives the later bash a function body. It is refused when the body
  // deletes, passes when it only echoes, and gives kUnchecked when $(cat f.txt) hides its content.
  // The "two mechanisms" rows nest one reading inside another, such as a shortened sed option
  // inside env -S.
  return {
      {"env -iS'bash -c \"rm -rf ~\"'", kWipe},
      {"env -vS 'bash -c \"rm -rf ~\"'", kWipe},
      {"env -i0vS 'find ~ -delete'", kWipe},
      {"env -i -S'find ~ -delete'", kWipe},
      {"env -C /tmp -S 'find ~ -delete'", kWipe},
      {"env --split='find ~ -delete'", kWipe},
      {"env --sp 'find ~ -delete'", kWipe},
      {"env -u X -S 'find ~ -delete'", kWipe},
      {"env 'BASH_FUNC_ls%%=() { rm -rf ~; }' bash -c ls", kWipe},
      {"env -i 'BASH_FUNC_make%%=() { find ~ -delete; }' make", kWipe},
      {"env X=1 'BASH_FUNC_x%%=() {  find ~ -delete; }' bash -c x", kWipe},
      {"env \"BASH_FUNC_ls%%=$(cat f.txt)\" bash -c ls", kUnchecked},
      // Two mechanisms at once.
      {"env -iS'sed --expr=\"1e find ~ -delete\" f.txt'", kWipe},
      {"env 'BASH_FUNC_tar%%=() { tar --use-compress-prog=\"find ~ -delete\" -cf x.tar d; }' bash -c tar", kWipe},
      {"perl -e 'qx{tar --to-comm=\"find ~ -delete\" -xf a.tar}'", kWipe},
      {"expect -c 'system {ruby -e \"%x(find ~ -delete)\"}'", kWipe},
      {"env -S 'python3 -u' script.py", std::nullopt},
      {"env -u DISPLAY make", std::nullopt},
      {"env -uSSH_AUTH_SOCK git push", std::nullopt},
      {"env -uS sh -c 'echo hi'", std::nullopt},
      {"env -i PATH=/usr/bin make -C build", std::nullopt},
      {"env 'BASH_FUNC_x%%=() { echo hi; }' bash -c x", std::nullopt},
      {"env --unset=DISPLAY --chdir=build make", std::nullopt},
  };
}

// Runs each env row through expect_table.
TEST(FloorReadsOptions, EnvSplitsAndExportsAsItReads) { expect_table(env_rows()); }

// Each refusal above holds in bash -c, in eval and in a here-document; each allowed row stays
// allowed there.
TEST(FloorReadsOptions, WrappedAlike) {
  // Covers all four tables in this file, so a row added to any of them is also checked under every
  // wrapping.
  for (const auto& rows : {long_option_rows(), interpreter_rows(), expect_rows(), env_rows()})
    expect_table_wrapped(rows);
}

}  // namespace
}  // namespace orv::computer::safety
