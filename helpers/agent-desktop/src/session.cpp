#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

namespace agent_desktop {
namespace {

namespace fs = std::filesystem;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Failure folder_failure(const fs::path& folder, const std::string& why) {
  return Failure{std::string(code::kSessionFolder),
                 "The helper's session folder " + folder.string() + " " + why + ", so element refs can't be kept.",
                 "Remove that folder; the helper makes a private one of its own."};
}

// The folder is ours alone: a real folder, owned by this user, no access for anyone else.
std::optional<std::string> private_folder_problem(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  if ((st.st_mode & 077) != 0) return "can be opened by other users";
  return std::nullopt;
}

bool usable_runtime_dir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  if (::stat(dir, &st) != 0) return false;
  return !private_folder_problem(st).has_value();
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(code::kSessionFolder, "The session file couldn't be read.");
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail(code::kSessionFolder, "too big");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string identity(const std::string& bus, const std::string& path) { return bus + '\n' + path; }

}  // namespace

std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<fs::path> session_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path folder;
  if (usable_runtime_dir(runtime)) {
    folder = fs::path(runtime) / "agent-desktop";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
    folder = base / ("agent-desktop-" + std::to_string(::geteuid()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder_failure(folder, std::string("couldn't be made (") + std::strerror(errno) + ")"));
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(folder_failure(folder, "is not a folder of its own"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(folder_failure(folder, "couldn't be checked"));
  if (auto problem = private_folder_problem(st)) return std::unexpected(folder_failure(folder, *problem));
  return folder;
}

Result<Session> Session::open(const std::string& name) {
  auto folder = session_folder();
  if (!folder) return std::unexpected(folder.error());
  return open_in(*folder, name);
}

Result<Session> Session::open_in(const fs::path& folder, const std::string& name) {
  Session s;
  s.folder_ = folder;
  s.name_ = name;
  s.file_ = folder / (name + ".json");
  // The file is replaced whole by a rename, so it can be read without the lock.
  s.state_ = s.read_file();
  return s;
}

std::optional<RefTarget> Session::lookup(const std::string& ref, std::int64_t now_ms) const {
  auto it = state_.refs.find(ref);
  if (it == state_.refs.end()) return std::nullopt;
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kRefLifetime).count();
  if (now_ms - it->second.seen_ms > lifetime) return std::nullopt;
  return it->second;
}

Session::State Session::parse(const std::string& text) {
  State state;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return state;
  try {
    if (j.contains("next") && j["next"].is_number_unsigned()) state.next = j["next"].get<std::uint64_t>();
    if (!j.contains("refs") || !j["refs"].is_object()) return state;
    for (const auto& [ref, v] : j["refs"].items()) {
      if (!v.is_object()) continue;
      RefTarget t;
      t.bus = v.value("bus", "");
      t.path = v.value("path", "");
      t.window = v.value("window", "");
      t.role = v.value("role", "");
      t.seen_ms = v.value("seen", std::int64_t{0});
      if (v.contains("at") && v["at"].is_array())
        for (const auto& i : v["at"])
          if (i.is_number_integer()) t.index_path.push_back(i.get<int>());
      if (t.bus.empty() || t.path.empty()) continue;
      state.refs.emplace(ref, std::move(t));
    }
  } catch (const nlohmann::json::exception&) {
    return State{};
  }
  return state;
}

std::string Session::render(const State& state) {
  nlohmann::json refs = nlohmann::json::object();
  for (const auto& [ref, t] : state.refs)
    refs[ref] = {{"bus", t.bus},   {"path", t.path},     {"window", t.window},
                 {"role", t.role}, {"at", t.index_path}, {"seen", t.seen_ms}};
  return nlohmann::json{{"next", state.next}, {"refs", std::move(refs)}}.dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace);
}

Session::State Session::read_file() const {
  State state;
  Fd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return state;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return state;
  auto text = read_all(fd.get(), kMaxSessionFileBytes);
  if (!text) return state;
  return parse(*text);
}

Result<std::vector<std::string>> Session::assign(const std::vector<RefTarget>& targets, std::int64_t now_ms) {
  const fs::path lock_path = folder_ / (name_ + ".lock");
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(folder_failure(folder_, "has a lock file that can't be opened"));
  // Other runs hold the lock only for a read and a write of the file.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(folder_failure(folder_, "has a lock file that can't be locked"));
    if (std::chrono::steady_clock::now() > until)
      return fail(code::kTimeout, "Another run of the helper kept the session busy for too long.",
                  "Try again in a moment.");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  State state = read_file();  // afresh, under the lock

  // Expired refs go first: a control read again after that gets a new ref.
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kRefLifetime).count();
  std::erase_if(state.refs, [&](const auto& kv) { return now_ms - kv.second.seen_ms > lifetime; });
  std::unordered_map<std::string, std::string> by_identity;
  for (const auto& [ref, t] : state.refs) by_identity.emplace(identity(t.bus, t.path), ref);

  std::vector<std::string> out;
  out.reserve(targets.size());
  for (RefTarget t : targets) {
    t.seen_ms = now_ms;
    const std::string key = identity(t.bus, t.path);
    auto it = by_identity.find(key);
    std::string ref;
    if (it != by_identity.end()) {
      ref = it->second;
    } else {
      ref = "e" + std::to_string(state.next++);
      by_identity.emplace(key, ref);
    }
    state.refs[ref] = std::move(t);
    out.push_back(std::move(ref));
  }

  // Past the cap, the least recently reported go.
  if (state.refs.size() > kMaxRefs) {
    std::vector<std::pair<std::int64_t, std::string>> by_age;
    for (const auto& [ref, t] : state.refs) by_age.emplace_back(t.seen_ms, ref);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i < by_age.size() - kMaxRefs; ++i) state.refs.erase(by_age[i].second);
  }

  const fs::path temp = folder_ / (name_ + ".json." + std::to_string(::getpid()) + ".tmp");
  {
    Fd out_fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out_fd.get() < 0 || !write_all(out_fd.get(), render(state))) {
      ::unlink(temp.c_str());
      return std::unexpected(folder_failure(folder_, "couldn't be written to"));
    }
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(folder_failure(folder_, "couldn't be written to"));
  }
  state_ = std::move(state);
  return out;
}

}  // namespace agent_desktop
