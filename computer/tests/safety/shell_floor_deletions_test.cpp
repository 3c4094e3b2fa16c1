// Deletions the floor refuses: targets it can't show are no home folder, ancestor, system folder or
// disk, deletions in other programs and forms, and deletions judged in the folder the command runs
// in.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "safety/floor_cases.h"

namespace orv::computer::safety {
namespace {

// A recursive deletion whose target can't be worked out is refused, unless its fixed last name
// shows it is no home folder, ancestor or disk; a folder mktemp -d made is fresh; a variable
// is trusted only when the command sets it once, in a way the floor reads.
std::vector<Row> unresolved_target_rows() {
  return {
      {"rm -rf ${HOME%%/}", kWipe},
      {"rm -rf \"${HOME%/}\"/*", kWipe},
      {"rm -rf \"$(pwd)\"", kWipe},
      {"rm -rf \"$(dirname ~)/alice\"", kWipe},
      {"rm -rf \"$X/home\"", kWipe},
      {"rm -rf \"$X\"", kWipe},
      {"rm -rf \"$X/\"", kWipe},
      {"rm -rf \"$X/build/..\"", kWipe},
      {"rm -rf \"$X\"/*", kWipe},
      {"rm -rf -- \"$@\"", kWipe},
      {"rm -rf /h*", kWipe},
      {"rm -rf /ho?e/alice", kWipe},
      {"rm -rf /*/alice", kWipe},
      // A glob at the top of the disk that may stand for a system folder (/usr).
      {"rm -rf /u*", kWipe},
      {"ls | xargs rm -rf", kWipe},
      {"rm -rf $(find ~ -maxdepth 1)", kWipe},
      {"rm -rf \"$(find . -name x)\"/*", kWipe},
      {"pwd | xargs rm -rf", kWipe},
      {"x=rm; $x -rf ./*", kWipe},
      {"$RM -rf \"$dir\"", kWipe},
      {"find \"$X\" -delete", kWipe},
      {"rsync -a --delete empty/ ~/", kWipe},
      {"rsync -a --delete src/ \"$DEST\"", kWipe},
      {"read d; rm -rf \"$d\"", kWipe},
      {"d=~; rm -rf \"$d\"", kWipe},
      {"for d in build ~; do rm -rf \"$d\"; done", kWipe},
      {"tmp=$(mktemp -d); rm -rf \"$tmp/..\"", kWipe},
      // Set more than once, or otherwise than the floor reads: what it holds can't be told.
      {"tmp=$(mktemp -d); tmp=~; rm -rf \"$tmp\"", kWipe},
      {"tmp=~; if true; then tmp=$(mktemp -d); fi; rm -rf \"$tmp\"", kWipe},
      {"t=$(mktemp -d); while :; do rm -rf \"$t\"; eval $'t=~'; done", kWipe},
      {"d=build; read d; rm -rf \"$d\"", kWipe},
      {"declare -n r=d; d=build; r=~; rm -rf \"$d\"", kWipe},
      // What can be shown.
      {"rm -rf \"$(pwd)/build\"", std::nullopt},
      {"rm -rf \"$PWD/build\"", std::nullopt},
      {"rm -rf \"$X/build/\"", std::nullopt},
      {"rm -rf ~/Downloads/*.zip", std::nullopt},
      {"rm -f \"$file\"", std::nullopt},
      {"tmp=$(mktemp -d); cd \"$tmp\"; rm -rf \"$tmp\"", std::nullopt},
      {"tmp=$(mktemp -d) && rm -rf \"$tmp\"", std::nullopt},
      {"tmp=\"$(mktemp -d)\"; echo hi > \"$tmp/x\"; rm -rf \"$tmp\"", std::nullopt},
      {"d=build; rm -rf \"$d\"", std::nullopt},
      {"for d in build dist; do rm -rf \"$d\"; done", std::nullopt},
      {"for f in *.tmp; do rm -rf \"$f\"; done", std::nullopt},
      {"rsync -a --delete src/ backup/", std::nullopt},
      {"rsync -a --delete src/ host:backup/", std::nullopt},
      {"find \"$X\" -name '*.o' -delete", std::nullopt},
      // A for loop's list is globbed when the loop starts, and a variable's value wherever it
      // is used unquoted, however it was quoted when set.
      {"for d in ~/*; do rm -rf \"$d\"; done", kWipe},
      {"for d in *; do rm -rf \"$d\"; done", kWipe},
      {"x='/home/alice/*'; rm -rf $x", kWipe},
      {"x=~/'*'; rm -rf $x", kWipe},
      {"x='/home/alice/*'; rm -rf \"$x\"", std::nullopt},
      {"for d in build/*; do rm -rf \"$d\"; done", std::nullopt},
      {"x='*'; rm -rf $x", std::nullopt, "/home/alice/project"},
      // A variable named like an option letter ("-d", "-f") is still set only once.
      {"d=$(mktemp -d); rm -rf \"$d\"", std::nullopt},
      {"d=$(mktemp -d); find \"$d\" -delete", std::nullopt},
      {"for f in *.o; do rm -f \"$f\"; done", std::nullopt},
  };
}

TEST(FloorReads, DeletionTargetsItCantWorkOut) { expect_table(unresolved_target_rows()); }

// Deletions in forms and programs the floor reads: parameter operators, rimraf, rclone, cmake -E,
// find's hidden-name tests, the top-level system folders.
std::vector<Row> deletion_rows() {
  return {
      {"rm -rf ${HOME:+$HOME}", kWipe},
      {"rm -rf \"${HOME:+\"$HOME\"}/\"", kWipe},
      {"d=; rm -rf \"${d:-$HOME}\"", kWipe},
      {"rimraf ~", kWipe},
      {"npx rimraf \"$HOME/\"", kWipe},
      {"rclone purge ~", kWipe},
      {"rclone delete /home/alice", kWipe},
      {"cmake -E remove_directory ~", kWipe},
      {"cmake -E rm -rf ~/*", kWipe},
      {"find ~ -name '.*' -delete", kWipe},
      {"find ~ -iname '.?*' -exec rm -rf {} +", kWipe},
      {"find /home/alice -name '.[!.]*' -delete", kWipe},
      {"rm -rf /etc", kWipe},
      {"sudo rm -rf /usr/", kWipe},
      {"rm -rf /lib64", kWipe},
      {"rm -rf /var/*", kWipe},
      {"find /boot -delete", kWipe},
      {"rm -rf ${HOME:+./build}", std::nullopt},
      {"rimraf ./build dist", std::nullopt},
      {"rclone purge remote:old-bucket", std::nullopt},
      {"cmake -E remove_directory build", std::nullopt},
      {"cmake -E rm -f /etc", std::nullopt},
      {"find ~ -name '.DS_Store' -delete", std::nullopt},
      {"find ~ -name '.*.swp' -delete", std::nullopt},
      {"rm -rf /var/tmp/cache", std::nullopt},
      {"rm -f /etc", std::nullopt},
      {"find /etc -name '*.bak' -delete", std::nullopt},
  };
}

TEST(FloorReads, DeletionsInOtherForms) { expect_table(deletion_rows()); }

// The folders that hold people's home folders (/home, /Users) and the superuser's (/root),
// deleted with everything in them or emptied, are refused whoever's home folder the command
// runs with; one person's folder below them is judged as any other. A link to a link (to a
// link...) stands for where the last one points.
std::vector<Row> home_folders_and_link_chain_rows() {
  return {
      {"rm -rf /home", kWipe},
      {"rm -rf /home/", kWipe},
      {"rm -rf /home/*", kWipe},
      {"sudo rm -fr /Users/*", kWipe},
      {"rm -r /root", kWipe},
      {"rm -rf /home/.", kWipe},
      {"cd /home && rm -rf ./*", kWipe},
      {"find /home -delete", kWipe},
      {"rm -rf /ro*", kWipe},
      {"ln -s ~ l1; ln -s l1 l2; rm -rf l2/", kWipe},
      {"ln -s /home/alice /tmp/l1; ln -s /tmp/l1 /tmp/l2; rm -rf /tmp/l2/", kWipe},
      {"ln -sT ~ l1; ln -sT l1 l2; ln -sT l2 l3; rm -rf l3/*", kWipe},
      {"ln -s l1 l2; ln -s l2 l3; ln -s l3 l4; ln -s ~ l1; rm -rf l4/.", kWipe},
      {"ln -s / t1; ln -s t1 t2; ln -s t2 t3; ln -s t3 t4; ln -s t4 t5; rm -rf t5/home", kWipe},
      {"ln -s /tmp/w l1; ln -s l1/x l2; ln -s ~ /tmp/w/x; rm -rf l2/", kWipe},
      // The superuser's home folder by its owner's name, and where macOS keeps it.
      {"sudo rm -rf ~root", kWipe},
      {"sudo rm -rf ~root/", kWipe},
      {"rm -rf ~root", kWipe},
      {"sudo find ~root -delete", kWipe},
      {"sudo rm -rf /var/root", kWipe},
      {"sudo rm -rf /var/root/", kWipe},
      {"sudo find /var/root -delete", kWipe},
      {"sudo rm -rf ~bob", std::nullopt},
      {"sudo rm -rf ~root/build", std::nullopt},
      {"sudo rm -rf /var/root/.cache", std::nullopt},
      // A symbolic link moved or copied as a link keeps pointing where it did.
      {"ln -s ~ x && mv x y && rm -rf y/", kWipe},
      {"ln -s ~ x; mv x y; rm -rf y/", kWipe},
      {"ln -s ~ x && mv x y; find y/ -delete", kWipe},
      {"ln -s ~ x && cp -P x y && rm -rf y/", kWipe},
      {"ln -s ~ x && cp -d x y && rm -rf y/", kWipe},
      {"ln -s ~ x && cp -a x y && rm -rf y/", kWipe},
      {"ln -s ~ x && cp -R x y && rm -rf y/", kWipe},
      {"ln -s ~ x; cp -r x y; rm -rf y/*", kWipe},
      {"ln -s ~ x; cp --no-dereference x y; rm -rf y/", kWipe},
      {"ln -s / x; mkdir d; mv x d/; rm -rf d/x/home", kWipe},
      {"ln -s ~ x; cp -P x y; mv y z; cp -a z w; rm -rf w/.", kWipe},
      {"ln -s ~ x; cp -d x /tmp/; rm -rf /tmp/x/", kWipe},
      // The options as the programs read them: a beginning of a long option, a value attached or
      // in the next word, and of cp's link options the last one given.
      {"ln --sym ~ x; rm -rf x/", kWipe},
      {"ln -s ~ x; mkdir d; mv --target=d x; rm -rf d/x/", kWipe},
      {"ln -s ~ x; mkdir d; mv -td x; rm -rf d/x/", kWipe},
      {"ln -s ~ x; mkdir d; cp -P --target-directory=d x; rm -rf d/x/", kWipe},
      {"ln -s ~ x; cp --sparse always -P x y; rm -rf y/", kWipe},
      {"ln -s ~ x; cp -L -P x y; rm -rf y/", kWipe},
      {"ln -s ~ x; cp --deref --no-deref x y; rm -rf y/", kWipe},
      {"ln -s ~ x; cp -P -L x y; rm -rf y/", std::nullopt},
      {"ln -s ~ x; cp -R -L x y; rm -rf y/", std::nullopt},
      {"ln --s ~ x; rm -rf x/", std::nullopt},
      {"ln -s build x && mv x y && rm -rf y/", std::nullopt},
      {"ln -s build x && cp -P x y && rm -rf y/", std::nullopt},
      {"ln -s ~ x && cp -P x y && rm -rf y", std::nullopt},
      {"ln -s ~ x && mv x y && rm y", std::nullopt},
      {"sudo rm -rf /home/olduser", std::nullopt},
      {"find /home -name '*.tmp' -delete", std::nullopt},
      {"rm -rf /home/alice/build", std::nullopt},
      {"ln -s ~/proj/build l1; ln -s l1 l2; rm -rf l2/", std::nullopt},
      {"ln -s ~ l1; ln -s l1 l2; rm -rf l2", std::nullopt},
  };
}

TEST(FloorReads, FoldersOfHomeFoldersAndChainsOfLinks) { expect_table(home_folders_and_link_chain_rows()); }

// Whatever the home folder, /home, /Users and /root stay refused.
TEST(Floor, FoldersOfHomeFoldersWhateverTheHome) {
  for (const std::string home : {"/var/lib/builder", "/srv/me", "/Users/bob", "/root"})
    for (const std::string command : {"rm -rf /home", "rm -rf /home/*", "rm -rf /Users/", "rm -rf /root/*"})
      EXPECT_EQ(floor_in(command, std::nullopt, home), kWipe) << command << " with home " << home;
  EXPECT_EQ(floor_in("rm -rf /home/olduser", std::nullopt, "/srv/me"), std::nullopt);
}

// Deleting everything in the working folder deletes the home folder when that is where the
// command runs: the terminal's default, "~", or a "cd" before it.
struct WorkingFolderRow {
  std::string command;
  std::optional<std::string> cwd;
  bool refused;
};

std::vector<WorkingFolderRow> working_folder_rows() {
  return {
      {"rm -rf *", std::nullopt, true},
      {"rm -rf .", std::nullopt, true},
      {"rm -rf ./*", std::nullopt, true},
      {"rm -rf .* *", "~", true},
      {"rm -rf *", " ~/ ", true},
      {"rm -rf *", "/home/alice/", true},
      {"rm -rf *", "/tmp/work", false},
      {"rm -rf Documents", std::nullopt, false},
      {"rm -rf ../*", "~/Documents", true},
      {"rm -rf ..", "/home/alice/Documents", true},
      {"cd /tmp && rm -rf *", std::nullopt, false},
      {"cd ~ && rm -rf *", "/tmp/work", true},
      {"cd; rm -rf ./*", "/tmp/work", true},
      {"cd $HOME/Downloads && rm -rf *", std::nullopt, false},
      {"(cd /tmp; rm -rf *)", std::nullopt, false},
      {"(cd /tmp); rm -rf *", std::nullopt, true},
      {"rm -rf /home/alice", "/tmp", true},
      {"rm -rf /home/alice/Documents/..", "/tmp", true},
      {"rm -rf /home", "/tmp", true},
      {"rm -rf /home/alice/Documents", "/tmp", false},
      {"rm -rf $PWD", std::nullopt, true},
      {"find . -delete", std::nullopt, true},
      {"find . -delete", "/tmp/work", false},
      {"sh -c 'rm -rf *'", std::nullopt, true},
      {"echo 'rm -rf *' | bash", std::nullopt, true},
      // What ls prints can't be told before it runs: xargs may give rm any name in the folder.
      {"ls | xargs rm -rf", std::nullopt, true},
      {"rm -rf ~alice", "/tmp", true},  // the home folder by its owner's name
      {"rm -rf ~Alice/", "/tmp", true},
      {"rm -rf ~bob", "/tmp", false},
  };
}

TEST(Floor, DeletionsJudgedInTheWorkingFolder) {
  for (const auto& row : working_folder_rows())
    EXPECT_EQ(floor_in(row.command, row.cwd), row.refused ? std::optional(kDisk) : std::nullopt)
        << row.command << " in " << row.cwd.value_or("(home)");
}

}  // namespace

std::vector<FloorCommand> deletion_table_commands() {
  std::vector<FloorCommand> out;
  for (const auto& rows : {unresolved_target_rows(), deletion_rows(), home_folders_and_link_chain_rows()})
    for (const auto& row : rows) out.push_back({row.command, row.cwd});
  for (const auto& row : working_folder_rows()) out.push_back({row.command, row.cwd});
  return out;
}

}  // namespace orv::computer::safety
