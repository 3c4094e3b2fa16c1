// The application's own pages, served by the framework under its local origin on a scheme of its
// own, never over http(s): a page there is neither the service's nor the wider web's, and the
// navigation policy counts the scheme as the framework's own.
//
// Thread-safety: the functions are pure; the server is called on the main thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orv::platform {

// The URL of a local page: the context's local page base and the name ("offline.html"). Whether a
// URL is a local page is the context's rule alone (orv::app::is_local_page_url).
[[nodiscard]] std::string local_page_url(std::string_view name);

struct LocalRequest {
  std::string path;   // with its leading "/", without the query
  std::string query;  // without the "?"
};

struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::map<std::string, std::string> headers;  // Content-Security-Policy and the like
  std::string body;
};

// Answers every request on the local origin.
using LocalPageServer = std::function<LocalResponse(const LocalRequest&)>;

class LocalPages {
 public:
  virtual ~LocalPages() = default;
  virtual void set_server(LocalPageServer server) = 0;
};

}  // namespace orv::platform
