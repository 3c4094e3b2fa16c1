#include "platform/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/headless/headless_app.h"
#include "platform/install_layout.h"

namespace orv::platform {

namespace {

// Every descriptor from 3 up is closed when the program starts again, whether or not this
// program (or a library of it) marked it close-on-exec: the new run opens its own connections,
// single-instance socket and files, and the supervisors of commands still running see their
// control pipes close. They stay open until then, for the message should the start fail.
void close_on_exec_from(int first) {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // A kernel without that flag: each one is marked.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < first || fd == ::dirfd(dir)) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}
}  // namespace

// Windows, tray and menus recorded, nothing drawn; the folders under the person's home folder.
std::unique_ptr<App> make_headless_program_app(std::vector<std::string> args, std::shared_ptr<Updater> updater) {
  headless::HeadlessOptions options;
  options.updater = std::move(updater);
  options.args = std::move(args);
  options.single_instance = true;
  options.quit_on_signals = true;
  return std::make_unique<headless::HeadlessApp>(std::move(options));
}

void restart_process() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::filesystem::path& program = program_path();
  close_on_exec_from(3);
  ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv.data());
  fatal_stop("unable to start the application again");
}

const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

const std::filesystem::path& program_path() {
  static const std::filesystem::path path = executable_path().empty() ? executable_path()
                                                                       : program_launch_path(executable_path());
  return path;
}

}  // namespace orv::platform
