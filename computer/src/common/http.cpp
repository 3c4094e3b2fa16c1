#include "orv/http.h"

#include <curl/curl.h>

#include <array>
#include <functional>
#include <optional>
#include <mutex>

namespace orv {

namespace {

std::once_flag g_curl_once;

struct Transfer {
  const HttpStatusCheck* check = nullptr;
  const HttpChunkSink* sink = nullptr;
  std::string* body = nullptr;
  bool status_checked = false;
  std::optional<std::string> error;
  CURL* easy = nullptr;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->status_checked) {
    t->status_checked = true;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->check && *t->check) {
      if (auto e = (*t->check)(status)) {
        t->error = std::move(*e);
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  if (t->sink) {
    if (auto e = (*t->sink)(std::string_view(data, len))) {
      t->error = std::move(*e);
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (t->body) {
    t->body->append(data, len);
  }
  return len;
}

}  // namespace

struct HttpClient::Impl {
  CURLSH* share = nullptr;
  // With keep_connections: the one multi handle every request runs in, one at a time, whose
  // connection cache keeps the connection for the next request.
  CURLM* kept = nullptr;
  std::mutex kept_mu;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

  std::expected<long, std::string> run(const HttpRequest& req, Transfer& t, std::stop_token stop);
};

bool header_value_invalid(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return true;
  }
  return false;
}

HttpClient::HttpClient(bool keep_connections) : impl_(std::make_unique<Impl>()) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (keep_connections) impl_->kept = curl_multi_init();
}

HttpClient::~HttpClient() {
  if (impl_->kept) curl_multi_cleanup(impl_->kept);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

std::expected<long, std::string> HttpClient::Impl::run(const HttpRequest& req, Transfer& t, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string(kRequestAbortedText));
  for (const auto& [name, value] : req.headers) {
    if (header_value_invalid(value) || header_value_invalid(name)) {
      return std::unexpected(std::string("builder error: invalid header value"));
    }
  }

  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("builder error"));
  t.easy = easy;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "accept: */*");
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    std::string line = name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (req.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (req.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::unique_lock<std::mutex> kept_lock;
  if (kept) kept_lock = std::unique_lock(kept_mu);
  CURLM* multi = kept ? kept : curl_multi_init();
  curl_multi_add_handle(multi, easy);
  // Ended before the multi handle is freed: a stop arriving later must not wake a freed handle.
  std::optional<std::stop_callback<std::function<void()>>> wake;
  wake.emplace(stop, [multi] { curl_multi_wakeup(multi); });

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
      if (t.error) {
        outcome = std::unexpected(*t.error);
      } else if (code != CURLE_OK) {
        outcome = std::unexpected(std::string(curl_easy_strerror(code)));
      } else {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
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
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  wake.reset();
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  if (!kept) curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  if (stop.stop_requested() && !outcome) return std::unexpected(std::string(kRequestAbortedText));
  return outcome;
}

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

}  // namespace orv
