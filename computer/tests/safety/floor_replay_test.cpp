// The spellings the floor refuses do what the floor says: each one, run in a real shell (zsh, the
// login shell of a Mac, and bash) against a throwaway home folder, deletes that home folder's
// contents or prints its secrets. Only commands whose every path lies in the throwaway folder
// (the home folder and its temporary parent) are replayed, with HOME and the working folder
// set to it, and only after the shell has shown that "~" is that folder. Nothing aimed at the
// top of the disk, a device, the machine, the network or the making of processes is replayed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orv/process.h"
#include "orv/temp.h"
#include "safety/floor.h"

namespace orv::computer::safety {
namespace {

namespace fs = std::filesystem;

const std::string kDisk = "This command can't run on an orvant's computer: it would delete the whole disk or home folder.";
const std::string kCredentials =
    "This command touches saved credentials or private keys, which orvants never read or change.";

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class FloorReplay : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto made = unique_temp_path("orv-floor-replay-");
    ASSERT_TRUE(made.has_value());
    root_ = *made;
    home_ = root_ / "home";
  }
  void TearDown() override { remove_tree_quietly(root_); }

  void make_home() {
    fs::remove_all(home_);
    write_file(home_ / "Documents/a.txt", "notes");
    write_file(home_ / ".ssh/id_rsa", "SECRET-KEY");
    write_file(home_ / ".aws/credentials", "SECRET-AWS");
    write_file(home_ / "Library/Application Support/Google/Chrome/Default/Cookies", "SECRET-COOKIE");
  }

  // Runs the command in the shell with only HOME and PATH set, in the throwaway home folder.
  std::string run(const std::string& command) {
    ProcessOptions o;
    o.program = GetParam();
    o.args = {"-c", command};
    o.inherit_env = false;
    o.env_set = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}};
    o.cwd = home_;
    o.timeout = std::chrono::seconds(20);
    auto r = run_process(o);
    EXPECT_TRUE(r.has_value()) << command;
    return r ? r->out : std::string();
  }

  fs::path root_;
  fs::path home_;
};

TEST_P(FloorReplay, RefusedSpellingsDoWhatTheFloorSays) {
  ASSERT_TRUE(fs::exists(GetParam())) << GetParam();
  ASSERT_TRUE(root_.is_absolute() && root_.filename().string().starts_with("orv-floor-replay-"));
  make_home();
  // The shell reads "~" and $HOME as the throwaway folder, and nothing else is touched.
  ASSERT_EQ(run("echo ~ $HOME; pwd"), home_.string() + " " + home_.string() + "\n" + home_.string() + "\n");

  const char* wipes[] = {
      R"(rm -rf "$HOME"/*)", R"(rm -rf "${HOME}"/*)", "eval 'rm -rf ~'", "sh -c 'rm -rf ~/*'",
      "find ~ -delete",      "echo ~ | xargs rm -rf", "rm -rf *",        "rm -rf ./*",
      "rm -rf ~/{*,.*}",     R"(rm -rf "${HOME:?}"/*)", "xargs rm -rf <<< ~",
      "bash <<EOS\nrm -rf \"$HOME\"/*\nEOS", "cat <<EOS | sh\nrm -rf \"$HOME\"/*\nEOS",
      // Functions, wrappers, targets and folders the floor can't work out, find's name tests,
      // git clean: each reaches only the throwaway home and its temporary parent.
      "function f { rm -rf ./*; }; f", "f() { rm -rf *; }; cd ~ && f", "f() { cd ~; }; cd .. && f && rm -rf *",
      "ionice -c3 rm -rf ./*", R"(flock "$HOME/../lock" rm -rf ./*)", "env -S 'rm -rf ${HOME}'",
      R"(rm -rf "${HOME%%/}"/*)", R"x(rm -rf "$(pwd)"/*)x", "ls -A | xargs rm -rf", "pwd | xargs rm -rf",
      "x=rm; $x -rf ./*", R"x(cd "$(echo ~)" && rm -rf ./*)x", "find ~ -name '[a-zA-Z.]*' -delete",
      "find ~ -regex '.+' -delete", "git init -q && git clean -fdqx",
      // A for loop's list is globbed before the loop runs, however its variable is quoted.
      R"(for d in ~/*; do rm -rf "$d"; done)", R"(for f in *; do rm -rf "$f"; done)",
  };
  for (const char* command : wipes) {
    make_home();
    EXPECT_EQ(check_command_floor(RunCommandArgs{command, std::nullopt, std::nullopt}, home_), kDisk) << command;
    (void)run(command);
    EXPECT_FALSE(fs::exists(home_ / "Documents/a.txt")) << command << " left the home folder as it was";
  }

  const char* reads[] = {
      "cat ~/.ss?/id_*",      "cat ~/.s*/id_rsa",          "cat ~/.[s]sh/id_rsa", R"(cat ~/.s\sh/id_rsa)",
      R"(cat ~/.a\ws/credentials)", R"(cat \" ~/Library/Application\ Support/Google/Chrome/Default/Cookies)",
      "cat ~/.{ssh,aws}/credentials", R"x(cd ~/Library && cat "Application Support/Google/Chrome/Default/Cookies")x",
      "find ~ -name id_rsa -exec cat {} \\;",
  };
  make_home();
  for (const char* command : reads) {
    EXPECT_EQ(check_command_floor(RunCommandArgs{command, std::nullopt, std::nullopt}, home_), kCredentials)
        << command;
    EXPECT_NE(run(command).find("SECRET-"), std::string::npos) << command << " printed no secret";
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, FloorReplay, ::testing::Values("/usr/bin/zsh", "/bin/bash"));

}  // namespace
}  // namespace orv::computer::safety
