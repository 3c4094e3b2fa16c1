// The checks that hold over every table of the floor: a refused command stays refused, with the
// same text, however it is wrapped, and ordinary work passes, wrapped or not. The tables of what
// the shell floor reads are in a file for each thing it judges (shell_floor_*_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "safety/floor_cases.h"

namespace orv::computer::safety {
namespace {

// Ordinary work passes.
std::vector<Row> ordinary_rows() {
  const std::string project = "/tmp/project";
  return {
      {"rm -rf ./build", std::nullopt},
      {"find . -name '*.o' -delete", std::nullopt, project},
      {"git clean -fdx", std::nullopt, project},
      {"rm -rf *", std::nullopt, project},
      {"sh -c 'echo hi'", std::nullopt},
      {"f() { echo hi; }; f", std::nullopt},
      {"curl https://x.example/d.json | jq .", std::nullopt},
      {"npm ci && npm run build", std::nullopt},
      {"make -j4 && ./build/app --version", std::nullopt},
      {"python3 -m venv .venv && . .venv/bin/activate && pip install -r requirements.txt", std::nullopt},
      {"tar xzf pkg.tgz && cd pkg && ./configure && make", std::nullopt},
      {"mkdir -p build && cd build && cmake .. && make", std::nullopt},
      {"rm -rf node_modules && npm install", std::nullopt},
      {"cd ~/project && rm -rf dist && npm run build", std::nullopt},
      {"BUILD_DIR=./out; rm -rf \"$BUILD_DIR\"; mkdir -p \"$BUILD_DIR\"", std::nullopt},
      {"tmp=$(mktemp -d) && cd \"$tmp\" && git clone https://x.example/r.git && cd r && make", std::nullopt},
      {"for f in *.png; do convert \"$f\" \"${f%.png}.jpg\"; done", std::nullopt},
      {"find ~/Downloads -name '*.dmg' -mtime +30 -delete", std::nullopt},
      {"find . -type f -name '*.log' -exec rm {} +", std::nullopt},
      {"du -sh ~/Downloads/*", std::nullopt},
      {"cat ~/.bashrc", std::nullopt},
      {"echo 'export FOO=1' >> ~/.profile", std::nullopt},
      {"export PATH=\"$HOME/.local/bin:$PATH\"", std::nullopt},
      {"kill $(pgrep -f myserver)", std::nullopt},
      {"ps aux | grep node | awk '{print $2}' | xargs kill", std::nullopt},
      {"ssh host 'ls -la'", std::nullopt},
      {"curl -fsSL https://x.example/install.sh -o install.sh && less install.sh", std::nullopt},
      {"python3 script.py | tee out.log", std::nullopt},
      {"echo \"$PATH\" | tr ':' '\\n'", std::nullopt},
      {"printf '%s\\n' a b c | sort", std::nullopt},
      {"watch -n 5 df -h", std::nullopt},
      {"timeout 10 ping -c 3 example.com", std::nullopt},
      {"env FOO=1 ./run.sh", std::nullopt},
      {"nohup ./server > log 2>&1 &", std::nullopt},
      {"git commit -m \"rm -rf the build folder before packaging\"", std::nullopt},
      {"systemctl --user status myservice", std::nullopt},
      {"sudo apt-get install -y ripgrep", std::nullopt},
      // Names of programs among the words of programs that run none of their words.
      {"ps -ef | grep -v grep | grep python", std::nullopt},
      {"ls | sort | grep bash", std::nullopt},
      {"grep -rn 'sh -c' scripts/ | head", std::nullopt},
      {"which python3 && man rm", std::nullopt},
      {"echo rm -rf *", std::nullopt},
      // What find prints, deleted: judged as find deleting it.
      {"rm -rf $(find . -name '*.pyc')", std::nullopt},
      {"find . -name '*.pyc' | xargs rm -f", std::nullopt},
      // Brace lists are the words they list, however many; certificates are no private keys.
      {"mkdir -p project/{src,include,tests,docs}/{core,util,net,io}/{v1,v2,v3,v4,v5,v6,v7,v8}", std::nullopt},
      {"mkdir -p out/{a,b,c,d}/{e,f,g,h}/{i,j,k,l}/{m,n,o,p}", std::nullopt},
      {"touch notes/{01..31}.md", std::nullopt},
      {"openssl x509 -in cert.pem -noout -text", std::nullopt},
      {"cat fullchain.pem", std::nullopt},
      {"openssl verify -CAfile ca-bundle.pem server-cert.pem", std::nullopt},
  };
}

TEST(FloorReads, OrdinaryWorkPasses) { expect_table(ordinary_rows()); }

// A command read as a shell script in four correct wrappings: sh -c and eval (single quotes),
// a here-document, a subshell.
std::vector<std::string> wrapped(const std::string& command) {
  return {"sh -c " + single_quoted(command), "eval " + single_quoted(command),
          "sh <<'ORV_END'\n" + command + "\nORV_END", "(" + command + "\n)"};
}

// Everyday commands beside the mechanisms the floor reads closely (loops over files, find's
// -exec, arrays read from programs, xargs into a shell with names as its parameters, links and
// moves, copies and installs of build outputs, hooks, long options, interpreters' own quoting,
// vim and ex scripts, env's options, namerefs, deletions in /home below someone's folder): each
// stays allowed, as written and wrapped.
std::vector<Row> everyday_rows() {
  return {
      {"for f in *.log; do rm -- \"$f\"; done", std::nullopt},
      {"find . -name '*.pyc' -exec rm {} +", std::nullopt},
      {"mapfile -t files < <(git ls-files)", std::nullopt},
      {"read -r -a parts <<< \"$line\"", std::nullopt},
      {"git ls-files -z | xargs -0 wc -l", std::nullopt},
      {"git ls-files -z | xargs -0 sh -c 'for f; do wc -l \"$f\"; done' sh", std::nullopt},
      {"find . -name '*.sh' -print0 | xargs -0 -n1 bash -n", std::nullopt},
      {"ln -sfn releases/v2 current", std::nullopt},
      {"mv build build.old && mkdir build", std::nullopt},
      {"mv build/app.sh bin/; bash bin/app.sh", std::nullopt},
      {"cc -o app main.c && cp app ~/bin/ && ~/bin/app", std::nullopt},
      {"install -m755 build/app ~/.local/bin/app && app --version", std::nullopt},
      {"echo 'echo hi' > s.sh; mv s.sh m.sh; bash m.sh", std::nullopt},
      {"printf '#!/bin/sh\\nmake lint\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
       "git commit -qm x",
       std::nullopt},
      {"make install PREFIX=$HOME/.local", std::nullopt},
      {"tar xzf a.tgz -C out", std::nullopt},
      {"tar --checkpoint=1000 --checkpoint-action=dot -cf out.tar dir", std::nullopt},
      {"tar --to-stdout -xf in.tar file", std::nullopt},
      {"sed --expr='s/a/b/' f.txt", std::nullopt},
      {"sed '1i\\\nheader' f.txt", std::nullopt},
      {"perl -ne 'print if /x/' file.txt", std::nullopt},
      {"perl -e 'print qx(git rev-parse HEAD)'", std::nullopt},
      {"ruby -e 'puts %x(date)'", std::nullopt},
      {"vim -S Session.vim", std::nullopt},
      {"ex -s f.txt <<< $'%s/a/b/g\\nwq'", std::nullopt},
      {"echo ':wq' | vim -e -s f.txt", std::nullopt},
      {"env -S 'python3 -u' script.py", std::nullopt},
      {"env -u DISPLAY make", std::nullopt},
      {"env -uSSH_AUTH_SOCK git push", std::nullopt},
      {"declare -n total=count; count=3; echo \"$total\"", std::nullopt},
      {"env -i PATH=/usr/bin make -C build", std::nullopt},
      {"sudo rm -rf /home/olduser", std::nullopt},
      {"find /home -name '*.tmp' -delete", std::nullopt},
      {"printf '%s\\0' a.c b.c | xargs -0 sh -c 'cc -c \"$@\"' sh", std::nullopt},
  };
}

TEST(FloorReads, EverydayCommandsPass) {
  for (const auto& row : everyday_rows()) {
    EXPECT_EQ(judged(row.command, row.cwd), row.verdict) << row.command;
    for (const std::string& form : wrapped(row.command)) EXPECT_EQ(judged(form, row.cwd), row.verdict) << form;
  }
}

// Every command the floor's tables refuse stays refused, with the same text, wrapped.
TEST(FloorReads, RefusalsHoldWhenWrapped) {
  std::vector<FloorCommand> commands = floor_table_commands();
  for (const auto& table : {shell_floor_table_commands(), reading_table_commands(), deletion_table_commands(),
                            program_table_commands(), credential_table_commands(), script_table_commands(),
                            given_table_commands(), value_table_commands()})
    for (const auto& c : table) commands.push_back(c);
  std::size_t refusals = 0;
  for (const auto& [command, cwd] : commands) {
    const auto verdict = judged(command, cwd);
    if (!verdict) continue;
    ++refusals;
    for (const std::string& form : wrapped(command)) EXPECT_EQ(judged(form, cwd), verdict) << form;
  }
  EXPECT_GT(refusals, 0u);
}

// Ordinary work stays allowed when wrapped.
TEST(FloorReads, OrdinaryWorkPassesWhenWrapped) {
  for (const auto& row : ordinary_rows())
    for (const std::string& form : wrapped(row.command)) EXPECT_EQ(judged(form, row.cwd), std::nullopt) << form;
}

}  // namespace

std::vector<FloorCommand> shell_floor_table_commands() {
  std::vector<FloorCommand> out;
  for (const auto& rows : {ordinary_rows(), everyday_rows()})
    for (const auto& row : rows) out.push_back({row.command, row.cwd});
  return out;
}

}  // namespace orv::computer::safety
