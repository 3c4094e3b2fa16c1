/*
 * Keeps a session's refs in a JSON file inside a private per-user folder. session_folder picks and
 * checks the folder, and Session::open binds a Session to <name>.json there without reading it.
 * lookup reads the file once and answers from the cached State. assign takes an exclusive flock on
 * <name>.lock, rereads the file, drops expired refs, reuses or mints refs by identity, trims to
 * the cap, and then replaces the file by writing a temporary file and renaming it. SessionReader
 * and render must agree on key names, since one reads exactly the shape the other writes.
 */
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

namespace agent_desktop {
namespace {

namespace fs = std::filesystem;

// Owns one descriptor and closes it at scope end, so every early return in this file releases what
// it opened; copying is deleted so no descriptor is closed twice.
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

// Builds the failure every folder problem reports under code::kSessionFolder, with why spliced
// into the sentence; for example "is not a folder" gives "The helper's session folder
// /tmp/agent-desktop-1000 is not a folder, so element refs can't be kept."
Failure folder_failure(const fs::path& folder, const std::string& why) {
  return Failure{std::string(code::kSessionFolder),
                 "The helper's session folder " + folder.string() + " " + why + ", so element refs can't be kept.",
                 "Remove that folder; the helper makes a private one of its own."};
}

// The folder is ours alone: a real folder, owned by this user, no access for anyone else.
std::optional<std::string> private_folder_problem(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  // The low six mode bits are the group and other permissions: mode 0750 leaves 0050 and is
  // refused, while 0700 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) return "can be opened by other users";
  return std::nullopt;
}

// Only an absolute path that stat can reach and that passes the same private-folder checks is
// used. stat follows links here, while the final folder is opened with O_NOFOLLOW in
// session_folder.
bool usable_runtime_dir(const char* dir) {
  if (dir == nullptr || dir[0] != '/') return false;
  struct stat st {};
  if (::stat(dir, &st) != 0) return false;
  return !private_folder_problem(st).has_value();
}

// Reads to end of file, retrying reads cut short by a signal. Data that would pass limit fails
// instead of being kept in part, and read_file then treats the file as empty.
Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(code::kSessionFolder, "The session file couldn't be read.");
    if (n == 0) return out;
    // The check comes before the append, so out never grows past limit.
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail(code::kSessionFolder, "too big");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Loops because write may take only part of the buffer; a write of zero bytes counts as failure,
// so the loop cannot spin forever.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One control: the same name and path in another run of the X server or the bus is another one.
std::string identity(const RefTarget& t) { return t.x_run + '\n' + t.bus_run + '\n' + t.bus + '\n' + t.path; }

}  // namespace

// Wall-clock milliseconds since the Unix epoch, the unit of seen_ms and now_ms; if the clock is
// set back, stored refs look newer than they are.
std::int64_t unix_millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// XDG_RUNTIME_DIR is tried first. The fallback name carries the effective uid so users sharing
// /tmp get separate folders, e.g. uid 1000 gives /tmp/agent-desktop-1000.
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
  // An existing entry is accepted here and checked below, since EEXIST is also returned for a file
  // or link at that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder_failure(folder, std::string("couldn't be made (") + std::strerror(errno) + ")"));
  // Opening with O_NOFOLLOW and O_DIRECTORY and then calling fstat on that descriptor checks the
  // very object opened, so a symbolic link at the name fails instead of being followed.
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(folder_failure(folder, "is not a folder of its own"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(folder_failure(folder, "couldn't be checked"));
  if (auto problem = private_folder_problem(st)) return std::unexpected(folder_failure(folder, *problem));
  return folder;
}

// Fails only when the folder is unusable; the session file is not read until lookup or assign
// needs it.
Result<Session> Session::open(const std::string& name) {
  auto folder = session_folder();
  if (!folder) return std::unexpected(folder.error());
  return open_in(*folder, name);
}

// Touches nothing on disk and does not check the folder; callers must hand in one that is already
// private.
Result<Session> Session::open_in(const fs::path& folder, const std::string& name) {
  Session s;
  s.folder_ = folder;
  s.name_ = name;
  s.file_ = folder / (name + ".json");
  return s;
}

// The first call caches state_ for the life of this Session, so later lookups see the file as it
// was then, plus whatever assign stored since.
std::optional<RefTarget> Session::lookup(const std::string& ref, std::int64_t now_ms) const {
  // The file is replaced whole by a rename, so it can be read without the lock.
  if (!state_) state_ = read_file();
  auto it = state_->refs.find(ref);
  if (it == state_->refs.end()) return std::nullopt;
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kRefLifetime).count();
  // With kRefLifetime of 60 minutes (3,600,000 ms): seen_ms 1000 and now_ms 3,601,000 differ by
  // exactly the lifetime and the ref still counts, while 3,601,001 makes it expired.
  if (now_ms - it->second.seen_ms > lifetime) return std::nullopt;
  return it->second;
}

namespace {

// Reads a session file straight into its refs: a session may hold thousands of them, and every
// run of it reads the file once and writes it once. Anything not of the file's shape makes the
// whole file count as empty.
class SessionReader : public nlohmann::json::json_sax_t {
 public:
  explicit SessionReader(std::uint64_t& next, std::map<std::string, RefTarget>& refs) : next_(next), refs_(refs) {}

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  // Negative integers pass whole as false, so they never become next or an index; seen_ms still
  // takes the signed value.
  bool number_integer(number_integer_t v) override { return number(v >= 0, static_cast<std::uint64_t>(v), v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values past INT64_MAX are clamped for seen_ms, so 18446744073709551615 becomes INT64_MAX,
    // while next and index checks use the unsigned value.
    return number(true, v, v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  // Only strings directly inside one ref (depth 3) under these six keys fill it; strings
  // elsewhere, or under other keys, are passed over.
  bool string(string_t& s) override {
    if (skipping_ > 0) return true;
    if (depth_ == 3 && key_ == "bus") ref_.bus = std::move(s);
    else if (depth_ == 3 && key_ == "path") ref_.path = std::move(s);
    else if (depth_ == 3 && key_ == "window") ref_.window = std::move(s);
    else if (depth_ == 3 && key_ == "role") ref_.role = std::move(s);
    else if (depth_ == 3 && key_ == "xrun") ref_.x_run = std::move(s);
    else if (depth_ == 3 && key_ == "busrun") ref_.bus_run = std::move(s);
    return scalar();
  }
  bool binary(binary_t&) override { return false; }
  // Three objects are entered: the file at depth 0, the value of "refs" at depth 1, and each ref
  // at depth 2. For {"next":3,"refs":{"e1":{...}}}, depth goes 0→1, 1→2, 2→3. Any other object is
  // counted in skipping_ together with everything inside it.
  bool start_object(std::size_t) override {
    // The file, its refs, one ref; nothing deeper.
    if (skipping_ > 0 || !(depth_ == 0 || (depth_ == 1 && key_ == "refs") || depth_ == 2)) return skip_start();
    if (depth_ == 2) {
      // Each ref starts blank and takes its name from the key just read, "e1" in the example
      // above.
      ref_ = RefTarget{};
      name_ = key_;
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (skipping_ > 0) return skip_end();
    --depth_;
    // After the decrement, depth 2 means a ref's object just closed. A ref lacking bus or path is
    // dropped, and emplace keeps the first of two refs with the same name.
    if (depth_ == 2 && !ref_.bus.empty() && !ref_.path.empty()) refs_.emplace(std::move(name_), std::move(ref_));
    return true;
  }
  bool start_array(std::size_t) override {
    // Only the "at" array directly inside a ref is read; its numbers go to index_path, and every
    // other array is skipped whole.
    if (depth_ == 3 && key_ == "at" && skipping_ == 0) {
      in_at_ = true;
      return true;
    }
    return skip_start();
  }
  bool end_array() override {
    if (skipping_ > 0) return skip_end();
    in_at_ = false;
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside a skipped value are ignored, so key_ still holds the key that led into it.
    if (skipping_ == 0) key_ = std::move(k);
    return true;
  }
  // Returning false stops sax_parse, which parse turns into an empty State.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar() { return true; }
  bool number(bool whole, std::uint64_t u, std::int64_t i) {
    if (skipping_ > 0) return true;
    if (in_at_) {
      // Only whole numbers up to INT32_MAX become indexes; others are dropped without failing, so
      // [0,-1,2] gives {0,2}.
      if (whole && u <= static_cast<std::uint64_t>(INT32_MAX)) ref_.index_path.push_back(static_cast<int>(u));
    } else if (depth_ == 1 && key_ == "next" && whole) {
      next_ = u;
    } else if (depth_ == 3 && key_ == "seen") {
      ref_.seen_ms = i;
    }
    return true;
  }
  bool skip_start() {
    ++skipping_;
    return true;
  }
  bool skip_end() {
    --skipping_;
    return true;
  }

  std::uint64_t& next_;
  std::map<std::string, RefTarget>& refs_;
  // How many accepted objects enclose the current point: 0 outside, 1 in the file, 2 in refs, 3 in
  // one ref.
  int depth_ = 0;
  int skipping_ = 0;  // inside a value of no interest
  bool in_at_ = false;
  // The last key read outside skipped values; it decides where the next value goes.
  std::string key_;
  std::string name_;
  RefTarget ref_;
};

// The text as a JSON string (invalid UTF-8 replaced).
void append_json_text(std::string& out, const std::string& s) {
  // Printable ASCII other than quote and backslash needs no escaping and is copied between quotes.
  // Any other text goes through dump with ensure_ascii off, which escapes control characters and,
  // with the replace handler, substitutes invalid UTF-8 instead of throwing.
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Session::State Session::parse(const std::string& text) {
  State state;
  SessionReader reader(state.next, state.refs);
  // A failed parse returns a fresh State, with next back at 1, rather than the refs read so far.
  if (!nlohmann::json::sax_parse(text, &reader)) return State{};
  return state;
}

// Writes exactly the keys SessionReader reads. The map iterates refs sorted by name as strings, so
// "e10" comes before "e2".
std::string Session::render(const State& state) {
  std::string out;
  out.reserve(64 + state.refs.size() * 240);
  out += "{\"next\":";
  out += std::to_string(state.next);
  out += ",\"refs\":{";
  bool first = true;
  for (const auto& [ref, t] : state.refs) {
    if (!first) out += ',';
    first = false;
    append_json_text(out, ref);
    out += ":{\"bus\":";
    append_json_text(out, t.bus);
    out += ",\"path\":";
    append_json_text(out, t.path);
    out += ",\"window\":";
    append_json_text(out, t.window);
    out += ",\"role\":";
    append_json_text(out, t.role);
    out += ",\"xrun\":";
    append_json_text(out, t.x_run);
    out += ",\"busrun\":";
    append_json_text(out, t.bus_run);
    out += ",\"at\":[";
    for (std::size_t i = 0; i < t.index_path.size(); ++i) {
      if (i > 0) out += ',';
      out += std::to_string(t.index_path[i]);
    }
    out += "],\"seen\":";
    out += std::to_string(t.seen_ms);
    out += '}';
  }
  out += "}}";
  return out;
}

// A missing file, a link (O_NOFOLLOW), a non-regular file, another user's file, one over
// kMaxSessionFileBytes, or one that doesn't parse all give an empty State, whose next starts refs
// again at e1.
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
  // The lock lives in its own file, so the session file can be replaced by rename while the lock
  // is held.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(folder_failure(folder_, "has a lock file that can't be opened"));
  // Other runs hold the lock only for a read and a write of the file.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Polls a non-blocking flock every 5 ms, retrying interruptions, and gives up with kTimeout
  // after about 3 seconds.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(folder_failure(folder_, "has a lock file that can't be locked"));
    if (std::chrono::steady_clock::now() > until)
      return fail(code::kTimeout, "Another run of the helper kept the session busy for too long.",
                  "Try again in a moment.");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reread under the lock so refs that another run wrote after this Session's lookup are kept, not
  // overwritten by the cached state_.
  State state = read_file();  // afresh, under the lock

  // Expired refs go first: a control read again after that gets a new ref.
  const auto lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kRefLifetime).count();
  std::erase_if(state.refs, [&](const auto& kv) { return now_ms - kv.second.seen_ms > lifetime; });
  // Maps each live control's identity to its ref. A known control keeps its ref, and the same
  // control listed twice in targets gets one ref both times through the emplace below.
  std::unordered_map<std::string, std::string> by_identity;
  for (const auto& [ref, t] : state.refs) by_identity.emplace(identity(t), ref);

  std::vector<std::string> out;
  out.reserve(targets.size());
  // Each target is copied so its seen_ms can be stamped. The stored entry is replaced whole, so
  // window, role and index_path take this run's values.
  for (RefTarget t : targets) {
    t.seen_ms = now_ms;
    const std::string key = identity(t);
    auto it = by_identity.find(key);
    std::string ref;
    if (it != by_identity.end()) {
      ref = it->second;
    } else {
      // New refs are numbered from next, which only grows within a file: next 7 gives "e7" and
      // leaves 8.
      ref = "e" + std::to_string(state.next++);
      by_identity.emplace(key, ref);
    }
    state.refs[ref] = std::move(t);
    out.push_back(std::move(ref));
  }

  // Past the cap, the least recently reported go; a read bigger than the cap keeps all its refs.
  const std::size_t cap = std::max(kMaxRefs, out.size());
  if (state.refs.size() > cap) {
    std::vector<std::pair<std::int64_t, std::string>> by_age;
    for (const auto& [ref, t] : state.refs) by_age.emplace_back(t.seen_ms, ref);
    std::sort(by_age.begin(), by_age.end());
    for (std::size_t i = 0; i < by_age.size() - cap; ++i) state.refs.erase(by_age[i].second);
  }

  // Written beside the session file in the same folder, so the rename replaces it in one step and
  // lock-free readers see either the old file or the new one, whole.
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
  // The cache becomes what was saved, so later lookups on this Session find the refs just handed
  // out without rereading.
  state_ = std::move(state);
  return out;
}

}  // namespace agent_desktop
