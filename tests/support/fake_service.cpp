#include "fake_service.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "orv/http.h"

namespace orv::test {

ScriptedAnswer reply(int status, std::string body, std::chrono::milliseconds hold) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.hold = hold;
  return a;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, ScriptedAnswer> defaults;
  std::vector<RecordedRequest> log;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.params) rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[lower] = v;
    }
    rec.body = req.body;
    rec.at = std::chrono::steady_clock::now();

    ScriptedAnswer answer;
    {
      std::lock_guard lock(mu);
      auto q = queued.find(req.path);
      if (q != queued.end() && !q->second.empty()) {
        answer = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto d = defaults.find(req.path); d != defaults.end()) {
        answer = d->second;
      } else if (req.path == "/api/computer/token") {
        // Made fresh each time so that its expiry stays 10 minutes ahead.
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
        answer = reply(200, token_answer(device_token(), now + 600000));
      } else {
        answer = reply(404, "{}");
      }
    }
    if (answer.on_arrival) answer.on_arrival(rec);
    {
      std::lock_guard lock(mu);
      log.push_back(rec);
    }
    cv.notify_all();
    if (answer.hold.count() > 0) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, answer.hold, [&] { return stopping; });
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, answer.content_type);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  impl_->defaults["/api/computer/poll"] = reply(200, "{}");
  impl_->defaults["/api/computer/check"] = reply(200, R"({"stop":false})");
  impl_->defaults["/api/computer/result"] = reply(200, "{}");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Post(".*", handler);
  impl_->server.Get(".*", handler);
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A process's first HTTP exchange pays a one-time set-up (about half a second under
  // ThreadSanitizer); tests that hold an exchange to a short limit must not pay it. The
  // exchange is not part of what the test sees.
  static std::once_flag warmed;
  std::call_once(warmed, [this] {
    orv::HttpClient client;
    (void)client.send({"GET", url() + "/", {}, {}, std::chrono::seconds(10)}, {});
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
  });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::queue(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[path].push_back(std::move(answer));
}

void FakeService::set_default(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[path] = std::move(answer);
}

std::vector<RecordedRequest> FakeService::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeService::count(const std::string& path) const { return requests(path).size(); }

bool FakeService::wait_for(const std::string& path, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->log)
      if (path.empty() || r.path == path) ++c;
    return c >= n;
  });
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::string FakeService::device_token(char fill) { return "orvdt_" + std::string(43, fill); }

std::string FakeService::token_answer(const std::string& token, std::int64_t expires_at_ms,
                                      const std::optional<std::string>& protocol) {
  nlohmann::json j = {{"token", token}, {"expiresAt", expires_at_ms}};
  if (protocol) j["protocolVersion"] = *protocol;
  return j.dump();
}

}  // namespace orv::test
