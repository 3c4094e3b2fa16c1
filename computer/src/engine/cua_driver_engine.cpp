#include "engine/cua_driver_engine.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orv/base64.h"
#include "engine/desktop_cli.h"
#include "orv/clock.h"
#include "orv/temp.h"
#include "orv/text.h"
#include "engine/step_helpers.h"

namespace orv::computer::engine {
namespace {

constexpr std::string_view kTelemetryVariable = "CUA_DRIVER_RS_TELEMETRY_ENABLED";

bool names_regular_file(const std::optional<std::filesystem::path>& program) {
  std::error_code ec;
  return program && std::filesystem::is_regular_file(*program, ec);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_whole_unsigned(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

// ---- the daemon

struct CuaDriverEngine::CuaDaemon {
  std::unique_ptr<Child> child;
  std::string socket;
  std::filesystem::path folder;

  ~CuaDaemon() {
    child.reset();  // kills it if it still runs; reaped in the background
    remove_tree_quietly(folder);
  }
};

// Holds the start lock for one start; waiting for it can be abandoned.
class CuaDriverEngine::StartLock {
 public:
  StartLock(CuaDriverEngine& engine, std::stop_token stop) : engine_(engine) {
    std::unique_lock lock(engine_.start_mu_);
    held_ = engine_.start_cv_.wait(lock, stop, [&] { return !engine_.starting_; });
    if (held_) engine_.starting_ = true;
  }
  ~StartLock() {
    if (!held_) return;
    std::lock_guard lock(engine_.start_mu_);
    engine_.starting_ = false;
    engine_.start_cv_.notify_one();
  }
  bool held() const { return held_; }

 private:
  CuaDriverEngine& engine_;
  bool held_ = false;
};

CuaDriverEngine::CuaDriverEngine(std::optional<std::filesystem::path> program,
                                 std::optional<std::string> host_bundle_id, CuaTimings timings,
                                 std::shared_ptr<Clock> clock)
    : program_(std::move(program)),
      host_bundle_id_(std::move(host_bundle_id)),
      timings_(timings),
      clock_(clock ? std::move(clock) : system_clock()) {}

CuaDriverEngine::~CuaDriverEngine() = default;

std::optional<std::string> CuaDriverEngine::daemon_socket_if_alive() {
  std::unique_ptr<CuaDaemon> dead;
  std::lock_guard lock(daemon_mu_);
  if (!daemon_) return std::nullopt;
  if (!daemon_->child->try_wait()) return daemon_->socket;
  dead = std::move(daemon_);  // its folder goes with it
  return std::nullopt;
}

std::optional<int> CuaDriverEngine::daemon_pid() const {
  std::lock_guard lock(daemon_mu_);
  if (!daemon_) return std::nullopt;
  return daemon_->child->pid();
}

std::optional<std::filesystem::path> CuaDriverEngine::daemon_folder() const {
  std::lock_guard lock(daemon_mu_);
  if (!daemon_) return std::nullopt;
  return daemon_->folder;
}

double CuaDriverEngine::screenshot_scale() const {
  std::lock_guard lock(scale_mu_);
  return scale_;
}

std::expected<std::string, std::string> CuaDriverEngine::start(std::stop_token stop) {
  StartLock lock(*this, stop);
  if (!lock.held()) return fail(kAbortedText);
  return start_locked(stop);
}

std::expected<std::string, std::string> CuaDriverEngine::start_locked(std::stop_token stop) {
  if (daemon_socket_if_alive()) {
    std::lock_guard lock(version_mu_);
    return version_.value_or(std::string(kCuaUncachedVersion));
  }
  if (!names_regular_file(program_)) return fail(kCuaMissingText);

  ProcessOptions version_run;
  version_run.program = *program_;
  version_run.args = {"--version"};
  version_run.timeout = timings_.version_timeout;
  version_run.max_output = kMaxHelperReplyBytes;
  auto ran = run_process(version_run, stop);
  if (!ran) return fail(ran.error().kind == ProcessFailure::Cancelled ? kAbortedText : kCuaCouldNotStartText);
  auto version = parse_cua_version(lossy_utf8(ran->out));
  if (!version) return fail(kCuaCouldNotStartText);

  auto place = make_cua_socket_path();
  if (!place) return fail(kCuaCouldNotStartText);
  auto daemon = std::make_unique<CuaDaemon>();
  daemon->socket = place->socket;
  daemon->folder = place->folder;

  ProcessOptions serve;
  serve.program = *program_;
  serve.args = {"serve", "--embedded", "--socket", place->socket, "--dangerously-bypass-approvals"};
  if (host_bundle_id_) {
    serve.args.push_back("--host-bundle-id");
    serve.args.push_back(*host_bundle_id_);
  }
  serve.env_set.emplace_back(std::string(kTelemetryVariable), "0");
  serve.stdout_mode = StdioMode::Null;
  serve.stderr_mode = StdioMode::Null;
  auto child = Child::spawn(serve);
  if (!child) return fail(kCuaCouldNotStartText);  // dropping the daemon removes the folder
  daemon->child = std::move(*child);

  const auto deadline = clock_->steady_now() + timings_.ready_deadline;
  for (;;) {
    if (daemon->child->try_wait()) return fail(kCuaCouldNotStartText);
    auto probe = cua_call(timings_.probe_timeout, *program_, daemon->socket, "get_recording_state", Json::object(), stop);
    if (probe && probe->success) break;
    if (stop.stop_requested()) return fail(kAbortedText);
    if (clock_->steady_now() > deadline) {
      daemon->child->kill_group(SIGKILL);
      daemon->child->wait();
      return fail(kCuaCouldNotStartText);
    }
    if (!clock_->sleep_for(timings_.probe_interval, stop)) return fail(kAbortedText);
  }

  std::unique_ptr<CuaDaemon> replaced;
  {
    std::lock_guard lock(daemon_mu_);
    // A quit asks the token first and stops the engine after; a probe that succeeded just as
    // it came would otherwise put the daemon in the slot after that stop had emptied it, and
    // the daemon would outlive the application. Checked under the slot's lock, the token is
    // either seen here or the daemon is in the slot for the stop to find.
    if (stop.stop_requested()) return fail(kAbortedText);  // dropping the daemon kills it
    replaced = std::exchange(daemon_, std::move(daemon));
  }
  {
    std::lock_guard lock(version_mu_);
    version_ = *version;
  }
  return *version;
}

void CuaDriverEngine::stop() {
  std::unique_ptr<CuaDaemon> daemon;
  {
    std::lock_guard lock(daemon_mu_);
    daemon = std::move(daemon_);
  }
  if (!daemon) return;
  daemon->child->kill_group(SIGKILL);
  daemon->child->wait();
}  // dropping it removes the folder

std::optional<std::string> parse_cua_version(std::string_view text) {
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = i;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) ++j;
    std::string_view piece = text.substr(i, j - i);
    auto parts = collect_split(piece, '.');
    if (parts.size() >= 3 && !parts[0].empty() && !parts[1].empty() && !parts[2].empty()) {
      return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
    }
    i = j + 1;
  }
  return std::nullopt;
}

std::expected<CuaSocketPath, std::string> make_cua_socket_path() {
  auto folder = unique_temp_path("orv-");
  if (!folder) return std::unexpected(folder.error());
  std::string socket = (*folder / "d.sock").string();
  if (socket.size() > kMaxSocketPathBytes) {
    // A long temporary folder would make the socket unbindable: use the short system one.
    remove_tree_quietly(*folder);
    folder = unique_temp_path_in("/tmp", "orv-");
    if (!folder) return std::unexpected(folder.error());
    socket = (*folder / "d.sock").string();
  }
  return CuaSocketPath{std::move(socket), std::move(*folder)};
}

// ---- calls

std::expected<CuaCallOutput, std::string> cua_call(std::chrono::milliseconds limit,
                                                   const std::filesystem::path& program, const std::string& socket,
                                                   std::string_view tool, const Json& args, std::stop_token cancel) {
  ProcessOptions o;
  o.program = program;
  o.args = {"call", "--socket", socket, std::string(tool)};
  o.env_set.emplace_back(std::string(kTelemetryVariable), "0");
  // The arguments go on standard input (typed text among them), written while output is read.
  o.stdin_data = to_compact(args);
  o.timeout = limit;
  o.max_output = kMaxHelperReplyBytes;
  auto ran = run_process(o, std::move(cancel));
  if (!ran) {
    switch (ran.error().kind) {
      case ProcessFailure::Cancelled: return fail(kAbortedText);
      case ProcessFailure::TimedOut: return fail(kNoAnswerInTimeText);
      case ProcessFailure::SpawnFailed:
        return std::unexpected(fmt::format("Computer control couldn't be reached: {}", ran.error().message));
    }
  }
  // A reply past the size limit was cut short: no answer.
  if (ran->out_overflow) return CuaCallOutput{"", "", false};
  return CuaCallOutput{lossy_utf8(ran->out), lossy_utf8(ran->err), ran->success()};
}

Json rewrite_cua_args(std::string_view tool, const Json& args, double scale) {
  Json copy = args;
  if (!copy.is_object()) return copy;
  if (tool == "click" || tool == "type_text" || tool == "scroll") {
    if (copy.contains("window_id") || copy.contains("element_token") || scale == 1.0) return copy;
    for (const char* axis : {"x", "y"}) {
      auto it = copy.find(axis);
      if (it == copy.end() || !it->is_number()) continue;
      double v = std::round(it->get<double>() * scale);  // halves away from zero
      *it = std::isfinite(v) ? Json(v) : Json(nullptr);
    }
  } else if (tool == "get_window_state") {
    std::uint64_t dimension = kCuaScreenshotLimit;
    auto it = copy.find("max_dimension");
    if (it != copy.end() && is_whole_unsigned(*it)) {
      dimension = std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kCuaScreenshotLimit);
    }
    copy["max_dimension"] = dimension;
  }
  return copy;
}

std::optional<std::uint32_t> find_result_field(std::string_view name, const Json& object, std::string_view field) {
  const Json* v = json_object_get(object, fmt::format("{}_{}", name, field));
  if (v == nullptr || !is_whole_unsigned(*v)) return std::nullopt;
  std::uint64_t n = v->get<std::uint64_t>();
  if (n >= (std::uint64_t{1} << 32)) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

ToolOutput read_cua_answer(const CuaCallOutput& call) {
  if (!call.success) {
    std::string_view text = trim_white_space(call.err);
    if (text.empty()) text = trim_white_space(call.out);
    if (text.empty()) text = kCuaNoAnswerText;
    return error_output(truncate_chars(text, kCuaErrorTextChars));
  }
  // A repeated member is read as JSON readers do, the last one counting, so that an answer
  // flagging an error can never pass as plain text (a success).
  auto parsed = parse_json(call.out, {.reject_duplicate_members = false});
  if (!parsed) {
    // Plain text is an answer of its own; JSON that can't be read (nested past the depth
    // limit) may flag an error, so it fails rather than passing as text. Checking that it is
    // JSON builds nothing and does not recurse.
    if (Json::accept(call.out)) return error_output(std::string(kCuaUnreadableText));
    return text_output(std::string(trim_white_space(call.out)));
  }
  Json value = std::move(*parsed);
  ToolOutput out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      if (key.size() < 4 || key.compare(key.size() - 4, 4, "_b64") != 0 || !it->is_string()) continue;
      std::string name = key.substr(0, key.find('_'));
      ToolImage image;
      // Base64 is read once, here; text that isn't Base64 leaves no bytes, and the picture then
      // fails where every picture is encoded for sending.
      image.bytes = base64_decode(trim_white_space(it->get_ref<const std::string&>())).value_or(std::string());
      const Json* mime = json_object_get(value, name + "_mime_type");
      image.mime_type = mime != nullptr && mime->is_string() ? mime->get<std::string>() : "image/png";
      image.width = find_result_field(name, value, "width");
      image.height = find_result_field(name, value, "height");
      value.erase(it);
      out.image = std::move(image);
      break;
    }
    const Json* is_error = json_object_get(value, "isError");
    const Json* is_error_snake = json_object_get(value, "is_error");
    const Json* effect = json_object_get(value, "effect");
    out.failed = (is_error != nullptr ? *is_error == Json(true) : is_error_snake != nullptr && *is_error_snake == Json(true)) ||
                 (effect != nullptr && (*effect == Json("failed") || *effect == Json("refused")));
  }
  out.text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  out.structured = std::move(value);
  return out;
}

std::optional<ToolImage> shrink_screenshot(std::string_view bytes) {
  auto fitted = fit_picture_bytes(bytes, kCuaScreenshotLimit);
  if (!fitted) return std::nullopt;
  return std::move(*fitted);
}

std::expected<ToolOutput, std::string> CuaDriverEngine::perform(std::string_view tool, const Json& args,
                                                                const StepOptions&, std::stop_token cancel) {
  auto socket = daemon_socket_if_alive();
  if (!socket) return fail(kNotRunningText);
  if (!names_regular_file(program_)) return fail(kCuaMissingText);
  Json sent = rewrite_cua_args(tool, args, screenshot_scale());
  auto call = cua_call(timings_.call_timeout, *program_, *socket, tool, sent, cancel);
  if (!call) return std::unexpected(call.error());
  ToolOutput out = read_cua_answer(*call);
  if (tool != "get_desktop_state") return out;

  double scale = 1.0;
  if (out.image && out.image->width &&
      (*out.image->width > kCuaScreenshotLimit || (out.image->height && *out.image->height > kCuaScreenshotLimit))) {
    double reported = *out.image->width;
    auto shrunk =
        await_blocking_job<ToolImage>(jobs_, [bytes = out.image->bytes] { return shrink_screenshot(bytes); }, cancel);
    if (cancel.stop_requested()) return fail(kAbortedText);
    if (shrunk && shrunk->width && *shrunk->width != 0) {
      scale = reported / *shrunk->width;
      out.image = std::move(*shrunk);
    }
  }
  std::lock_guard lock(scale_mu_);
  scale_ = scale;
  return out;
}

}  // namespace orv::computer::engine
