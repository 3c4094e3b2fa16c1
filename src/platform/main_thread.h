// The main thread and the threading contract of the whole platform layer.
//
// Contract, for every facility of the layer:
// - Handlers (navigation, page loads, IPC, menus, tray, shortcuts, window events, run events)
//   are called on the main thread.
// - A request (show, hide, navigate, set a menu, ...) may be made from any thread. Made on the
//   main thread it runs at once and reports its own error; made elsewhere it is posted to the
//   main thread and reports only whether it could be posted.
// - A query (is a window visible, its URL, the cookies, the monitors, ...) may be made from any
//   thread. Made on the main thread it runs inline; made elsewhere it is posted and the caller
//   waits for the main thread's answer. (Posting and waiting from the main thread itself would
//   wait for ever, and several callers query from there.)
// - Once the event loop has ended, posts fail and queries answer kLoopEnded.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include "platform/types.h"

namespace orv::platform {

inline constexpr std::string_view kLoopEnded = "the event loop has ended";

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues a closure to run on the main thread; false when the loop no longer takes work.
  virtual bool post(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
};

// Runs a request by the contract: inline on the main thread (its own result), else posted
// (success when it could be posted; its later result is dropped).
inline Result<void> run_request(MainThread& main, std::function<Result<void>()> request) {
  if (main.is_main_thread()) return request();
  if (!main.post([request = std::move(request)] { (void)request(); })) return fail(std::string(kLoopEnded));
  return {};
}

// Runs a query by the contract: inline on the main thread, else posted and waited for.
// F returns Result<T>.
template <class F>
auto run_query(MainThread& main, F query) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (main.is_main_thread()) return query();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  // The task holds the only reference to the promise, so that a task dropped unrun (the loop
  // ended) breaks it; that reads as kLoopEnded too.
  bool posted = main.post([promise = std::move(promise), query = std::move(query)]() mutable { promise->set_value(query()); });
  if (!posted) return R(fail(std::string(kLoopEnded)));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return R(fail(std::string(kLoopEnded)));
  }
}

}  // namespace orv::platform
