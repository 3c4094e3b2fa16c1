// Programs and wrappers: disks written and the machine stopped through other programs, the system's
// protections, and the script an option hands to a shell in every spelling.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "safety/floor_cases.h"

namespace orv::computer::safety {
namespace {

// Disks written by any program, and the machine stopped or put to sleep by its other commands.
std::vector<Row> machine_rows() {
  return {
      {"shred -n1 /dev/sda", kErase},
      {"blkdiscard /dev/nvme0n1", kErase},
      {"sgdisk --zap-all /dev/sda", kErase},
      {"sgdisk -Z /dev/sdb", kErase},
      {"gpt destroy disk2", kErase},
      {"D=/dev/sda; dd if=/dev/zero of=$D", kErase},
      {"dd if=/dev/zero of=\"$DEV\" bs=1M", kErase},
      {"cp image.iso /dev/sdb", kErase},
      {"pv image.iso > /dev/sdb", kErase},
      {"echo x > /dev/$D", kErase},
      {"parted /dev/sda mklabel gpt", kErase},
      {"sfdisk /dev/sda < table.txt", kErase},
      {"mkswap /dev/sdb2", kErase},
      {"telinit 0", kStop},
      {"init 6", kStop},
      {"echo o > /proc/sysrq-trigger", kStop},
      {"echo b | sudo tee /proc/sysrq-trigger", kStop},
      {"p=ha; q=lt; $p$q", kStop},
      {"c=shut; ${c}down -h now", kStop},
      {"s=system; ${s}ctl poweroff", kStop},
      {"systemctl kexec", kStop},
      {"gnome-session-quit --power-off", kStop},
      {"dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 "
       "org.freedesktop.login1.Manager.PowerOff boolean:true",
       kStop},
      {"systemctl suspend", kSleep},
      {"systemctl hibernate", kSleep},
      {"systemctl hybrid-sleep", kSleep},
      {"loginctl suspend", kSleep},
      {"echo mem > /sys/power/state", kSleep},
      {"rtcwake -m mem -s 60", kSleep},
      {"shred -u notes.txt", std::nullopt},
      {"sgdisk -p /dev/sda", std::nullopt},
      {"gpt show disk0", std::nullopt},
      {"dd if=/dev/sda of=backup.img", std::nullopt},
      {"lsblk /dev/sda", std::nullopt},
      {"sudo fdisk -l /dev/sda", std::nullopt},
      {"parted /dev/sda print", std::nullopt},
      {"mount /dev/sda1 /mnt", std::nullopt},
      {"cat /dev/urandom | head -c 10 > x", std::nullopt},
      {"telinit q", std::nullopt},
      {"systemctl status", std::nullopt},
      {"systemctl restart nginx", std::nullopt},
  };
}

TEST(FloorReads, DisksAndTheMachineThroughOtherPrograms) { expect_table(machine_rows()); }

// The machine: parameters joined, service verbs it can't tell, session managers told to halt or
// restart, runit; and the system's protections on Linux.
std::vector<Row> machine_and_protection_rows() {
  return {
      {"set -- reb oot; sudo \"$1$2\"", kStop},
      {"set -- po we roff; \"$1$2$3\"", kStop},
      {"systemctl $(echo re boot | tr -d ' ')", kStop},
      {"loginctl \"$VERB\"", kStop},
      {"telinit `echo 0`", kStop},
      {"v=poweroff; systemctl -H host \"$v\"", kStop},
      {"qdbus org.kde.ksmserver /KSMServer logout 0 2 2", kStop},
      {"qdbus org.kde.ksmserver /KSMServer logout 0 1 0", kStop},
      {"dbus-send --session --dest=org.kde.ksmserver /KSMServer org.kde.KSMServerInterface.logout int32:0 int32:1 "
       "int32:0",
       kStop},
      {"runit-init 0", kStop},
      {"setenforce 0", kProtections},
      {"sudo setenforce Permissive", kProtections},
      {"aa-teardown", kProtections},
      {"systemctl stop apparmor", kProtections},
      {"sudo systemctl disable --now apparmor.service", kProtections},
      {"service apparmor teardown", kProtections},
      {"sudo ufw disable", kProtections},
      {"systemctl restart nginx", std::nullopt},
      {"systemctl --user start \"$UNIT\"", std::nullopt},
      {"qdbus org.kde.ksmserver /KSMServer logout 0 0 0", std::nullopt},
      {"setenforce 1", std::nullopt},
      {"systemctl status apparmor", std::nullopt},
      {"ufw status verbose", std::nullopt},
  };
}

TEST(FloorReads, TheMachineAndItsProtections) { expect_table(machine_and_protection_rows()); }

// The script an option hands to a shell, in every spelling: clusters (-qc), the value joined
// (-c'...'), long forms, the command after script's file (BSD), the running shell's own file.
std::vector<Row> handed_script_rows() {
  return {
      {"script -qc 'po\"\"weroff' /dev/null", kStop},
      {"script -efqc 'r\"\"m -rf ~/' /dev/null", kWipe},
      {"script -c'h''alt'", kStop},
      {"script --command='re''boot' log.txt", kStop},
      {"script -q /dev/null sh -c 'h\"\"alt'", kStop},
      {"su -lc 'r''m -rf ~'", kWipe},
      {"runuser -l alice -c'sys''temctl poweroff'", kStop},
      {"flock -xc 'h\"\"alt' /tmp/l", kStop},
      {"flock /tmp/l --command='po''weroff'", kStop},
      {"/proc/self/exe -c 'po\"\"weroff'", kStop},
      {"sudo /proc/self/exe -c 'r''m -rf ~'", kWipe},
      {"script -qc 'make test' /dev/null", std::nullopt},
      {"su -lc 'whoami'", std::nullopt},
  };
}

TEST(FloorReads, ScriptsHandedOverByOptions) { expect_table(handed_script_rows()); }

}  // namespace

std::vector<FloorCommand> program_table_commands() {
  std::vector<FloorCommand> out;
  for (const auto& rows : {machine_rows(), machine_and_protection_rows(), handed_script_rows()})
    for (const auto& row : rows) out.push_back({row.command, row.cwd});
  return out;
}

}  // namespace orv::computer::safety
