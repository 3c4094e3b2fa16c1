// The web app's session-token answers: requests the relay is waiting on, by request id.
//
// The relay asks the page in the main window for a session token with a request id (1, 2, 3, …,
// never reused in a run); the page answers through the computer_session command. Each request is
// an entry from its start until it ends (answered, timed out, or abandoned by the relay), so an
// answer after that, or a second answer, completes nothing. Ids are found through a hash keyed
// with random keys chosen when the map is made, so a page can't pick ids that collide.
//
// Thread-safety: every member may be called from any thread. The lock is held for one insertion
// or removal only; a token is handed over after it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "shell/oneshot.h"

namespace orv::app {

// The most a session token may be: 8192 bytes, three dot-separated non-empty parts of ASCII
// letters, digits, "_" and "-".
[[nodiscard]] bool is_acceptable_session_token(std::string_view token);

class PendingSessionRequests {
 public:
  PendingSessionRequests();
  PendingSessionRequests(const PendingSessionRequests&) = delete;
  PendingSessionRequests& operator=(const PendingSessionRequests&) = delete;

  // A new request: its id and the receiving end of its answer.
  [[nodiscard]] std::pair<std::uint64_t, OneshotReceiver<std::string>> open();
  // Ends the request if it is still waiting (its channel closes).
  void remove(std::uint64_t id);
  // Takes the request out and hands it the token; false when no request waits under the id or
  // its waiter has given up (the token is then dropped).
  bool complete(std::uint64_t id, std::string token);

 private:
  struct KeyedHash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(std::uint64_t id) const;
  };
  static KeyedHash random_keys();
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mu_;
  std::unordered_map<std::uint64_t, OneshotSender<std::string>, KeyedHash> waiting_;
};

}  // namespace orv::app
