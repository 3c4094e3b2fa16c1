/*
 * Puts the real browser engine's tests on a folder of their own and cleans up after them.
 * BrowserTestHome makes a temporary root, points HOME and XDG_RUNTIME_DIR into it and clears
 * AGENT_BROWSER_SOCKET_DIR, so agent_browser_socket_dir resolves under that root while the object
 * lives. Its destructor first kills leftovers found through the helper's pid file and the engine's
 * chrome-direct.json, then restores the three variables and removes the tree. real_browser_engine
 * builds the engine on that root's data folder with the headless arguments, and TestPages serves
 * two fixed HTML pages from a FakeService.
 */
#include "real_browser.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "orv/json.h"
#include "orv/temp.h"

namespace orv::test {

namespace fs = std::filesystem;

// The environment variable wins over the path compiled in as ORV_AGENT_BROWSER_PATH; with neither,
// the bare program name is returned.
fs::path agent_browser_program() {
  const char* p = std::getenv("ORV_AGENT_BROWSER_PATH");
#ifdef ORV_AGENT_BROWSER_PATH
  if (p == nullptr) p = ORV_AGENT_BROWSER_PATH;
#endif
  return p ? p : "agent-browser";
}

// A proxy that is not there keeps the browser from looking names up and from reaching out (its
// update and sign-in services); pages on 127.0.0.1 bypass it.
std::vector<std::string> headless_browser_args() {
  return {"--headless=new", "--no-sandbox", "--proxy-server=socks5://127.0.0.1:9", "--disable-background-networking"};
}

namespace {
// An unset variable gives nullopt while a set but empty one gives an empty string;
// agent_browser_socket_dir treats both alike.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
}  // namespace

BrowserTestHome::BrowserTestHome() {
  root_ = unique_temp_path("orv-browser-home-").value();
  // create_directories also makes any missing parents, so the root itself comes into being here
  // along with home.
  fs::create_directories(home());
  fs::create_directories(runtime());
  // owner_all replaces the permission bits with 0700, so only the owner can enter the runtime
  // folder that the helper's socket folder lives under.
  fs::permissions(runtime(), fs::perms::owner_all);
  // The old values are saved before anything is changed, with nullopt for a variable that was
  // unset, so the destructor can tell restoring from removing.
  for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "AGENT_BROWSER_SOCKET_DIR"}) old_env_.emplace_back(name, env_value(name));
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
  ::unsetenv("AGENT_BROWSER_SOCKET_DIR");
}

BrowserTestHome::~BrowserTestHome() {
  // Leftovers are killed while HOME and XDG_RUNTIME_DIR still point into this root, because
  // helper_daemon_pid finds the pid file through agent_browser_socket_dir, which reads them;
  // restoring first would look in the real folders instead.
  end_leftovers();
  for (const auto& [name, value] : old_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Removed last, after the processes that could still write into it have been signalled.
  remove_tree_quietly(root_);
}

fs::path agent_browser_socket_dir() {
  // An empty variable counts as unset and falls through to the next choice. E.g. with
  // AGENT_BROWSER_SOCKET_DIR empty and XDG_RUNTIME_DIR=/tmp/x/run this gives
  // /tmp/x/run/agent-browser.
  if (auto dir = env_value("AGENT_BROWSER_SOCKET_DIR"); dir && !dir->empty()) return *dir;
  if (auto dir = env_value("XDG_RUNTIME_DIR"); dir && !dir->empty()) return fs::path(*dir) / "agent-browser";
  return fs::path(env_value("HOME").value_or("")) / ".agent-browser";
}

namespace {
std::optional<int> read_number(const fs::path& file) {
  std::ifstream in(file);
  long long n = 0;
  // A missing file, text that isn't a number, zero and a negative value all give nullopt.
  if (!(in >> n) || n <= 0) return std::nullopt;
  return static_cast<int>(n);
}
}  // namespace

std::optional<int> BrowserTestHome::helper_daemon_pid() const {
  // A pid file naming a process that has gone or become a zombie counts as no daemon at all.
  auto pid = read_number(agent_browser_socket_dir() / "namespaces" / "orvanta" / "run" / "orvanta.pid");
  if (!pid || !process_alive(*pid)) return std::nullopt;
  return pid;
}

std::optional<int> BrowserTestHome::remembered_browser_pid() const {
  std::ifstream in(state() / "chrome-direct.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto json = parse_json(ss.str());
  // A file without a "pid" key gives nullopt.
  if (!json || !json->contains("pid")) return std::nullopt;
  return (*json)["pid"].get<int>();
}

void BrowserTestHome::end_leftovers() const {
  // The error_code overload is used so a process that has gone or can't be read yields an empty
  // path, which never equals the helper's canonical path.
  auto exe_of = [](int pid) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  };
  // SIGKILL goes only to a process whose executable is the helper program, so a pid reused by an
  // unrelated process after the daemon ended is left alone.
  if (auto pid = helper_daemon_pid(); pid && exe_of(*pid) == fs::canonical(agent_browser_program())) ::kill(*pid, SIGKILL);
  if (auto pid = remembered_browser_pid(); pid && process_alive(*pid)) {
    std::ifstream in("/proc/" + std::to_string(*pid) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    // This test's profile folder in the command line ties the process to this home; the negative
    // pid sends SIGKILL to the whole process group that pid leads, so the browser's children go
    // with it.
    if (cmdline.find((state() / "chrome-profile").string()) != std::string::npos) ::kill(-*pid, SIGKILL);
  }
}

bool process_alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter sits two places after the last ')', searched from the right because the name
  // in parentheses may itself hold ')' or spaces. E.g. in "123 (a) b) Z 1" the last ')' is at
  // index 9 and 'Z' at 11, so the process counts as not alive.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

orv::computer::BrowserEnginePtr real_browser_engine(const BrowserTestHome& home) {
  orv::computer::EngineConfig config;
  config.agent_browser_path = agent_browser_program();
  orv::computer::EngineContext context;
  context.data_dir = home.data();
  // Half a second for a DevTools answer is the application's limit; what a test checks never
  // hangs on it, and a loaded machine (the browser and the test's own listeners alike) can take
  // longer to answer, which would turn a proof or a look at the tabs into a miss.
  orv::computer::BrowserEngineOptions options{headless_browser_args(), std::chrono::seconds(10)};
  return orv::computer::discover_browser_setup(config, context, std::move(options));
}

// The form gives a step something to fill and a visible result: clicking #go or submitting the
// query form writes into #out, which a test can read back.
TestPages::TestPages() {
  ScriptedAnswer form;
  form.content_type = "text/html";
  form.body = R"(<!doctype html>
<html><head><title>Orvanta test form</title></head><body>
<label for="email">Email</label><input id="email" type="email" autocomplete="email">
<label for="note">Note</label><input id="note">
<select id="fruit" aria-label="Fruit"><option value="a">Apple</option><option value="b">Banana</option></select>
<button id="go" onclick="document.getElementById('out').textContent = 'sent ' + document.getElementById('email').value">Send</button>
<form onsubmit="document.getElementById('out').textContent = 'searched ' + document.getElementById('query').value; return false">
<input id="query" aria-label="Query"></form>
<div id="out"></div>
</body></html>)";
  service_.set_default("/form.html", form);
  ScriptedAnswer other;
  other.content_type = "text/html";
  other.body = "<!doctype html><html><head><title>Other page</title></head><body><p>Elsewhere</p></body></html>";
  service_.set_default("/other.html", other);
}

}  // namespace orv::test
