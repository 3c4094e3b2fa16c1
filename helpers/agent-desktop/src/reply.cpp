/*
 * Builds the two envelope texts and writes one of them to standard output. A single atomic flag,
 * shared by every caller in the process, lets the first claim_and_write win and makes every later
 * call return false without writing.
 */
#include "reply.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace agent_desktop {
namespace {

// Set to true by the first claim_and_write and never reset.
std::atomic<bool> g_claimed{false};

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string success_envelope(const Json& data) {
  Json envelope = Json::object();
  envelope["ok"] = true;
  envelope["data"] = data;
  return dump(envelope);
}

std::string failure_envelope(const Failure& failure) {
  Json error = Json::object();
  error["code"] = failure.code;
  error["message"] = failure.message;
  if (!failure.suggestion.empty()) error["suggestion"] = failure.suggestion;
  Json envelope = Json::object();
  envelope["ok"] = false;
  envelope["data"] = nullptr;
  envelope["error"] = std::move(error);
  return dump(envelope);
}

bool claim_and_write(const char* text, std::size_t size) {
  // exchange returns the old value, so only the first caller sees false and goes on to write.
  if (g_claimed.exchange(true)) return false;
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, size);
    if (n < 0 && errno == EINTR) continue;
    // On a zero-byte write or a real error, the rest is dropped, yet the call still reports true
    // because the output was claimed.
    if (n <= 0) break;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool reply_claimed() { return g_claimed.load(); }

}  // namespace agent_desktop
