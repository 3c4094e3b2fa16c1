#include "fake_service.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "orv/http.h"

namespace orv::test {

// Every field not set here keeps its ScriptedAnswer default: JSON content type, no extra headers,
// no cut and no repeat.
ScriptedAnswer reply(int status, std::string body, std::chrono::milliseconds hold) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.hold = hold;
  return a;
}

// Names are lower-cased when recorded, so only a lower-case name can match; header("Content-Type")
// finds nothing.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// mu guards queued, defaults, log, arrivals and stopping. requests_per_connection and the
// certificate paths are kept so that listen() can set up a replacement server the same way after
// come_back().
struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  std::string cert_file, key_file;
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::deque<ScriptedAnswer>> queued;
  std::map<std::string, ScriptedAnswer> defaults;
  std::vector<RecordedRequest> log;
  std::uint64_t arrivals = 0;
  std::optional<std::size_t> requests_per_connection;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    // The query is rebuilt from httplib's parsed parameter map as k=v pairs joined by '&', in that
    // map's order, which need not be the order the client sent.
    for (const auto& [k, v] : req.params) rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      // Duplicate header names collapse here, and the last one visited wins.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec.headers[lower] = v;
    }
    rec.body = req.body;
    rec.at = std::chrono::steady_clock::now();
    rec.remote_port = req.remote_port;

    // A queued answer is used once and removed; a default is copied, so it serves every later
    // request to that path.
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
        // For example, now = 1,000,000 ms gives an expiresAt of 1,600,000.
        answer = reply(200, token_answer(device_token(), now + 600000));
      } else {
        answer = reply(404, "{}");
      }
    }
    // Runs outside the lock, so the callback may call queue() or requests() without deadlocking;
    // rec has no sequence or answered time yet when it sees it.
    if (answer.on_arrival) answer.on_arrival(rec);
    std::uint64_t sequence = 0;
    {
      std::lock_guard lock(mu);
      // arrivals is never reset, not even by clear_requests(). The warming request in start()
      // already counts, so the first request a test sees has sequence 2 in the first service of a
      // process.
      sequence = rec.sequence = ++arrivals;
      log.push_back(rec);
    }
    // Wakes any wait_for() caller so it can recount.
    cv.notify_all();
    if (answer.hold.count() > 0) {
      std::unique_lock lock(mu);
      // The predicate is rechecked on every notify_all, including the one each new arrival sends,
      // so the hold lasts its full time unless stopping becomes true. If stopping is already set,
      // the wait returns at once.
      cv.wait_for(lock, answer.hold, [&] { return stopping; });
    }
    {
      auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(mu);
      // Looked for from the end: it is nearly always the last (the log may have been cleared).
      for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->sequence == sequence) {
          // If the log was cleared during the hold, no entry matches and nothing is marked.
          it->answered = now;
          break;
        }
      }
    }
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    if (answer.cut_after) {
      // For example, a 100-byte body with cut_after 40: the header announces 100, the first call
      // writes bytes 0..39, and the call at offset 40 returns false.
      std::size_t cut = std::min(*answer.cut_after, answer.body.size());
      // The server announces no length for a provided body on its own.
      res.set_header("Content-Length", std::to_string(answer.body.size()));
      res.set_content_provider(answer.body.size(), answer.content_type,
                               [body = std::move(answer.body), cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body.data() + offset, cut - offset);
                                 return offset < cut;  // false: the connection is dropped
                               });
      return;
    }
    if (answer.repeat_to) {
      // Each call writes the body again, trimmed at the end. For example, a 10-byte body with
      // total 25 writes 10, 10, then 5, and finishes at offset 25. With kEndless, total is never
      // reached in practice, so only a failed write ends it. An empty body finishes at once
      // instead of looping without progress.
      std::uint64_t total = *answer.repeat_to;
      res.set_chunked_content_provider(
          answer.content_type, [body = std::move(answer.body), total](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= total || body.empty()) {
              sink.done();
              return true;
            }
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), total - offset));
            return sink.write(body.data(), n);  // false once the client has gone
          });
      return;
    }
    res.set_content(answer.body, answer.content_type);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) { start(); }

// The certificate and key paths are kept so that every later listen() builds its SSLServer from
// them.
FakeService::FakeService(const TestTls& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = true;
  impl_->cert_file = tls.cert_file;
  impl_->key_file = tls.key_file;
  start();
}

// Builds a new server object on every call. The handler captures this, which stays valid because
// stop_listening() joins the server thread before the service goes away.
void FakeService::listen(int port) {
  if (impl_->tls)
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert_file.c_str(), impl_->key_file.c_str());
  else
    impl_->server = std::make_unique<httplib::Server>();
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // The ".*" patterns send every GET and POST path to handle().
  impl_->server->Post(".*", handler);
  impl_->server->Get(".*", handler);
  // Each request being handled, including a held one, occupies one of the 16 workers; further
  // requests wait for a free one.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Reapplies a limit set earlier, so a server rebuilt by come_back() keeps it.
  if (impl_->requests_per_connection) impl_->server->set_keep_alive_max_count(*impl_->requests_per_connection);
  // Answers go out without waiting on the client's acknowledgement of their headers, as real
  // servers send them; otherwise each answer on a kept connection waits out a delayed ACK.
  // Accepted connections take the option from the listening socket.
  impl_->server->set_socket_options([](socket_t sock) {
    httplib::default_socket_options(sock);
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  // Port 0 happens only on the first listen; come_back() passes the port_ chosen here.
  if (port == 0) {
    port_ = impl_->server->bind_to_any_port("127.0.0.1");
  } else if (!impl_->server->bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("the fake service could not listen on its port again");
  }
  // The loop below returns only once the server runs, so a caller can connect to url() as soon as
  // the constructor or come_back() returns.
  impl_->thread = std::thread([this] {
    // Its worker threads inherit the name, so that a measurement can leave them out.
    pthread_setname_np(pthread_self(), kFakeServiceThreadName);
    impl_->server->listen_after_bind();
  });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeService::start() {
  // The defaults are set before listening, so no request can arrive without them. The token path
  // has no entry here: handle() makes its answer fresh each time.
  impl_->defaults["/api/computer/poll"] = reply(200, "{}");
  impl_->defaults["/api/computer/check"] = reply(200, R"({"stop":false})");
  impl_->defaults["/api/computer/result"] = reply(200, "{}");
  listen(0);
  // A process's first HTTP exchange pays a one-time set-up (about half a second under
  // ThreadSanitizer); tests that hold an exchange to a short limit must not pay it. The
  // exchange is not part of what the test sees. Over HTTPS the warming client doesn't trust the
  // test's authority: the refused handshake pays the same set-up.
  static std::once_flag warmed;
  // The flag is static, so only the first service of the process sends the warming request. The
  // log is cleared afterwards, so that request never shows up in requests() or wait_for().
  std::call_once(warmed, [this] {
    orv::HttpRequest request;
    request.method = "GET";
    request.url = url() + "/";
    request.timeout = std::chrono::seconds(10);
    orv::HttpClient client;
    (void)client.send(request, {});
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
  });
}

// stopping is set under the lock before notify_all, so a held handler checking its predicate
// cannot miss the change. server->stop() then ends listen_after_bind(), and the thread is joined.
void FakeService::stop_listening() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

FakeService::~FakeService() { stop_listening(); }

void FakeService::go_down() { stop_listening(); }

void FakeService::come_back() {
  {
    std::lock_guard lock(impl_->mu);
    // Cleared before listening again; otherwise every hold after come_back() would end at once.
    impl_->stopping = false;
  }
  // Throws if the old port can no longer be bound.
  listen(port_);
}

std::string FakeService::url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeService::queue(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // Answers queued for one path are used first in, first out.
  impl_->queued[path].push_back(std::move(answer));
}

void FakeService::set_default(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // A default for /api/computer/token takes precedence over the generated token, because defaults
  // are consulted first.
  impl_->defaults[path] = std::move(answer);
}

// Returns a copy taken under the lock; an empty path selects every request.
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
  // Counts the matching requests in the current log each time it is woken, so clear_requests()
  // lowers the count. Returns false if fewer than n have arrived when the timeout ends.
  return impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->log)
      if (path.empty() || r.path == path) ++c;
    return c >= n;
  });
}

// Applies the limit to the running server and also remembers it for a server rebuilt by
// come_back().
void FakeService::set_requests_per_connection(std::size_t n) {
  impl_->requests_per_connection = n;
  impl_->server->set_keep_alive_max_count(n);
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// "orvdt_" followed by 43 copies of fill, 49 characters in all.
std::string FakeService::device_token(char fill) { return "orvdt_" + std::string(43, fill); }

std::string FakeService::token_answer(const std::string& token, std::int64_t expires_at_ms,
                                      const std::optional<std::string>& protocol) {
  nlohmann::json j = {{"token", token}, {"expiresAt", expires_at_ms}};
  // The protocol version is included only when protocol holds a value; passing nullopt leaves it
  // out.
  if (protocol) j["protocolVersion"] = *protocol;
  return j.dump();
}

}  // namespace orv::test
