/*
 * Sends HTTP requests through libcurl and gives back a status code or an error text. send, stream
 * and download each fill a Transfer naming where the body goes and pass it to Impl::run. run
 * builds an easy handle, drives it on a multi handle until it finishes or a stop arrives, and maps
 * curl's result to an outcome. The write callback on_write enforces the body limit, runs the
 * status check once and routes each chunk. All requests of a client share DNS and TLS-session
 * caches through one share handle, and with keep_connections idle multi handles are pooled so
 * their open connections are reused.
 */
#include "orv/http.h"

#include <curl/curl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace orv {

namespace {

std::once_flag g_curl_once;

// Per-request state, shared between run and on_write through CURLOPT_WRITEDATA. It lives on the
// caller's stack for the whole of run, and its pointers are not owned.
struct Transfer {
  const HttpStatusCheck* check = nullptr;
  const HttpChunkSink* sink = nullptr;
  std::string* body = nullptr;
  // Set by the first body chunk, so the status check runs once. run checks the status itself when
  // no chunk ever arrived.
  bool status_checked = false;
  std::optional<std::string> error;
  CURL* easy = nullptr;
  std::optional<std::uint64_t> max_body;
  std::uint64_t received = 0;
  // When set, reaching the body limit is not an error: the transfer is cut short and the status is
  // still returned.
  bool body_unused = false;
  bool cut = false;  // an unused body ended at its limit
};

// One day: an upper bound for each poll, since curl's timers and the stop wake-up end the wait
// sooner.
constexpr int kLongestPollWaitMs = 24 * 60 * 60 * 1000;

std::string too_large(std::uint64_t limit) { return fmt::format("the answer is larger than {} bytes", limit); }

// Counts bytes before testing the limit, so the limit covers the sum of all chunks. With a limit
// of 100, chunks of 60 and 50 bring received to 110 and end the transfer. CURL_WRITEFUNC_ERROR
// makes curl fail with a write error, which run ranks below t->error and t->cut.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->received += len;
  if (t->max_body && t->received > *t->max_body) {
    if (t->body_unused) {
      t->cut = true;
    } else {
      t->error = too_large(*t->max_body);
    }
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->status_checked) {
    t->status_checked = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // A body of announced length is read into room made once, not grown chunk by chunk; only
    // within the body's limit, so that an announcement can't make it reserve more.
    curl_off_t announced = -1;
    if (t->body && !t->body_unused && t->max_body &&
        curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= *t->max_body) {
      t->body->reserve(static_cast<std::size_t>(announced));
    }
    // The check sees the status before any byte reaches the sink, so a rejected answer never
    // writes to a file.
    if (t->check && *t->check) {
      if (auto e = (*t->check)(status)) {
        t->error = std::move(*e);
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  // A sink takes precedence over the body string. With body_unused and no sink, chunks are only
  // counted.
  if (t->sink) {
    if (auto e = (*t->sink)(std::string_view(data, len))) {
      t->error = std::move(*e);
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (t->body && !t->body_unused) {
    t->body->append(data, len);
  }
  // Returning the full length tells curl the whole chunk was taken; any other count would end the
  // transfer.
  return len;
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  curl_slist* connect_to = nullptr;
  CURLSH* share = nullptr;
  // With keep_connections: multi handles not in use, whose connection caches keep their
  // connections for the next requests. A request takes one (or makes one) and gives it back.
  bool keep = false;
  std::mutex idle_mu;
  std::vector<CURLM*> idle;
  // One mutex per kind of shared data, indexed by curl_lock_data. The access mode is ignored, so
  // readers also lock exclusively.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  std::expected<long, std::string> run(const HttpRequest& req, Transfer& t, std::stop_token stop);

  // Takes the most recently returned idle handle, whose connections are the freshest. Without
  // keep, each request gets a new multi handle.
  CURLM* take_multi() {
    if (keep) {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // At most kMaxIdleMultis handles wait in the pool; a handle returned beyond that is closed with
  // its connections.
  void give_back(CURLM* multi) {
    if (keep) {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdleMultis) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
  // More requests than this at once are rare; their extra connection sets are closed.
  static constexpr std::size_t kMaxIdleMultis = 8;
};

// Rejects control bytes other than tab, plus DEL, so a CR or LF can't end the header line early.
// Bytes of 128 and above pass.
bool header_value_invalid(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

// The share handle is set up before any request. Its user data points at Impl on the heap, so the
// lock callbacks still find the mutexes if the HttpClient object is moved.
HttpClient::HttpClient(bool keep_connections) : impl_(std::make_unique<Impl>()) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->keep = keep_connections;
}

HttpClient::~HttpClient() {
  for (CURLM* m : impl_->idle) curl_multi_cleanup(m);
  if (impl_->share) curl_share_cleanup(impl_->share);
  curl_slist_free_all(impl_->connect_to);
}

// The connect_to entries are turned into one curl list here and reused by every request; the
// destructor frees it.
HttpClient::HttpClient(HttpClientOptions options, bool keep_connections) : HttpClient(keep_connections) {
  impl_->options = std::move(options);
  for (const auto& entry : impl_->options.connect_to) impl_->connect_to = curl_slist_append(impl_->connect_to, entry.c_str());
}

// Checks the stop, the headers and the scheme before creating any curl handle, so those failures
// cost nothing to clean up.
std::expected<long, std::string> HttpClient::Impl::run(const HttpRequest& req, Transfer& t, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string(kRequestAbortedText));
  for (const auto& [name, value] : req.headers) {
    if (header_value_invalid(value) || header_value_invalid(name)) {
      return std::unexpected(std::string("builder error: invalid header value"));
    }
  }
  if (req.https_only && curl_strnequal(req.url.c_str(), "https://", 8) == 0)
    return std::unexpected(std::string("only https is allowed"));
  t.max_body = req.max_body_bytes;
  t.body_unused = req.body_unused;

  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("builder error"));
  t.easy = easy;
  curl_slist* headers = nullptr;
  bool own_accept = false;
  // A caller's Accept header, in any letter case, replaces the default one.
  for (const auto& [name, value] : req.headers) own_accept = own_accept || curl_strequal(name.c_str(), "accept") != 0;
  if (!own_accept) headers = curl_slist_append(headers, "accept: */*");
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting before a
  // POST body.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Keeps curl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.max_body_bytes)
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*req.max_body_bytes));
  // Replaces the "http,https" set above.
  if (req.https_only) curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  if (req.https_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(req.https_redirects));
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (options.ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);  // not the system's folder of authorities either
  }
  if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS, so req.body must stay unchanged until run returns.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method == "HEAD") {
    // A HEAD answer announces a body it never sends; only NOBODY tells curl not to wait for it.
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* multi = take_multi();
  curl_multi_add_handle(multi, easy);
  // Ended before the multi handle is freed: a stop arriving later must not wake a freed handle.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(stop, [multi] { curl_multi_wakeup(multi); });

  // Starts as the abort text, so leaving the loop on a stop yields it unchanged.
  std::expected<long, std::string> outcome = std::unexpected(std::string(kRequestAbortedText));
  int running = 1;
  while (true) {
    if (stop.stop_requested()) break;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      outcome = std::unexpected(std::string(curl_multi_strerror(mc)));
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLcode code = CURLE_OK;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) code = m->data.result;
      }
      // A cut happens in two ways: on_write hit the limit, or curl refused the announced length
      // while the body was unused.
      bool cut = t.cut || (code == CURLE_FILESIZE_EXCEEDED && req.body_unused);
      if (t.error) {
        outcome = std::unexpected(*t.error);
      } else if (cut) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        outcome = status;
      } else if (code == CURLE_FILESIZE_EXCEEDED && req.max_body_bytes) {
        outcome = std::unexpected(too_large(*req.max_body_bytes));
      } else if (code == CURLE_OPERATION_TIMEDOUT) {
        outcome = std::unexpected(std::string(kRequestTimedOutText));
      } else if (code != CURLE_OK) {
        outcome = std::unexpected(std::string(curl_easy_strerror(code)));
      } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // An answer with no body, such as 204, never calls on_write, so the status check runs here
        // instead.
        if (!t.status_checked && t.check && *t.check) {
          if (auto e = (*t.check)(status)) {
            outcome = std::unexpected(*e);
            break;
          }
        }
        outcome = status;
      }
      break;
    }
    if (stop.stop_requested()) break;
    // curl's own timers (the request's time-out among them) shorten this wait, and a stop
    // wakes it: no periodic wake-up is needed.
    curl_multi_poll(multi, nullptr, 0, kLongestPollWaitMs, nullptr);
  }

  wake.reset();
  // The easy handle leaves the multi handle before either is freed, so a pooled multi handle goes
  // back empty.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  give_back(multi);
  curl_slist_free_all(headers);
  // After a stop, curl may report some other failure. Any failure then becomes the abort text,
  // while a completed success is kept.
  if (stop.stop_requested() && !outcome) return std::unexpected(std::string(kRequestAbortedText));
  return outcome;
}

// No status check is set, so any status comes back with the body held in memory.
std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request, std::stop_token stop) {
  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  auto status = impl_->run(request, t, stop);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

std::expected<long, std::string> HttpClient::stream(const HttpRequest& request, const HttpStatusCheck& check,
                                                    const HttpChunkSink& sink, std::stop_token stop) {
  Transfer t;
  t.check = &check;
  t.sink = &sink;
  return impl_->run(request, t, stop);
}

std::expected<HttpDownload, std::string> HttpClient::download(const HttpRequest& request, const HttpStatusCheck& check,
                                                               int fd, std::stop_token stop) {
  HttpDownload done;
  HttpChunkSink write_all = [&](std::string_view chunk) -> std::optional<std::string> {
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fmt::format("writing the download failed: {}", std::strerror(n < 0 ? errno : EIO));
      chunk.remove_prefix(static_cast<std::size_t>(n));
      done.bytes += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  };
  auto status = stream(request, check, write_all, stop);
  if (!status) return std::unexpected(status.error());
  done.status = *status;
  return done;
}

}  // namespace orv
