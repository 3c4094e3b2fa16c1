/*
 * Runs the desktop's opener programs by absolute path with an exact argument vector, waiting up to
 * the hand-over time for each one. open_url and run check their input and pass it to run_program.
 * reveal first asks the file manager, through gdbus, to show the file selected; if that fails, it
 * opens the parent folder with gio. run_program turns a timeout into success or failure as its
 * caller asks, so a program that stays running can count as having taken the request.
 */
#include "platform/system_opener.h"

#include <unistd.h>

#include <fmt/format.h>

#include "orv/process.h"

namespace orv::platform {

namespace {

// Checks the fixed folders in order and returns the first executable found; an empty path means
// none, and each member tests for it before use.
std::filesystem::path find_program(const char* name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

enum class StillRunning { Taken, Failure };

// Runs the program to its end (or, past the time limit, per `still_running`). Its output is not
// read: what it started may keep the descriptors open for as long as it runs.
Result<void> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                         StillRunning still_running) {
  ProcessOptions options;
  // argv must hold at least the program; every caller builds or checks a non-empty vector.
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.timeout = limit;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  // In our own group: ending the opener at the time limit ends it alone, never what it started.
  options.new_process_group = false;
  std::string name = options.program.filename().string();
  auto ran = run_process(options);
  if (!ran) {
    if (ran.error().kind == ProcessFailure::TimedOut && still_running == StillRunning::Taken) return {};
    if (ran.error().kind == ProcessFailure::TimedOut) return fail(fmt::format("{} did not answer in time", name));
    return fail(fmt::format("{} could not be started: {}", name, ran.error().message));
  }
  if (!ran->success()) return fail(fmt::format("{} failed ({})", name, describe_exit(*ran)));
  return {};
}

// The unreserved characters of RFC 3986, which a URI carries unescaped.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

SystemOpenerPrograms SystemOpenerPrograms::find() {
  return {find_program("xdg-open"), find_program("gdbus"), find_program("gio")};
}

SystemOpener::SystemOpener(SystemOpenerPrograms programs, std::chrono::milliseconds hand_over)
    : programs_(std::move(programs)), hand_over_(hand_over) {}

std::string file_uri(const std::filesystem::path& absolute) {
  std::string uri = "file://";
  for (char ch : absolute.string()) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '/') uri += ch;
    else uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

Result<void> SystemOpener::open_url(const std::string& url) {
  if (auto error = opener_argument_error(url)) return fail(*error);
  if (programs_.xdg_open.empty()) return fail("xdg-open is not installed");
  return run_program({programs_.xdg_open.string(), url}, hand_over_, StillRunning::Taken);
}

Result<void> SystemOpener::reveal(const std::filesystem::path& path) {
  if (auto error = opener_argument_error(path.string())) return fail(*error);
  if (!path.is_absolute()) return fail("only an absolute path can be revealed");
  // The file manager selects the file in a window of its folder; without one, the folder opens.
  std::string failure = "no file manager to reveal it with";
  if (!programs_.gdbus.empty()) {
    // The URI sits inside a quoted GVariant string array, and file_uri escapes every quote, so the
    // path can't close it early. Failure is passed so that a file manager that doesn't answer lets
    // the gio fallback run.
    auto shown = run_program({programs_.gdbus.string(), "call", "--session", "--dest", "org.freedesktop.FileManager1",
                              "--object-path", "/org/freedesktop/FileManager1", "--method",
                              "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", "''"},
                             hand_over_, StillRunning::Failure);
    if (shown) return {};
    // Keeps the latest error, so the text returned is that of the last program tried.
    failure = shown.error();
  }
  if (!programs_.gio.empty()) {
    auto opened = run_program({programs_.gio.string(), "open", file_uri(path.parent_path())}, hand_over_,
                              StillRunning::Taken);
    if (opened) return {};
    failure = opened.error();
  }
  return fail(failure);
}

Result<void> SystemOpener::run(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  if (!std::filesystem::path(argv.front()).is_absolute()) return fail("the program must be named by its absolute path");
  // Checks every element, the program's path included; an absolute program path can't begin with
  // "-".
  for (const auto& arg : argv)
    if (arg.find('\0') != std::string::npos) return fail("an argument holding a NUL byte is not passed on");
  return run_program(argv, hand_over_, StillRunning::Taken);
}

}  // namespace orv::platform
