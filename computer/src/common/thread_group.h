// The threads one owner starts: each is a std::jthread kept here until it has ended, so that
// the owner can stop them all and wait for them with a deadline when it goes away.
//
// A finished thread is joined (and forgotten) the next time a thread is started, or by
// stop_and_join. A thread still running when stop_and_join's deadline passes is detached as a
// last resort, so that shutdown keeps its promised time; it holds its own references to
// whatever it touches. The destructor stops and joins every thread still kept (detaching the
// calling thread's own entry, should the last owner be one of the group's threads).
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace orv {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts body on a thread of its own; its token is stopped by stop_and_join (or the
  // destructor). After stop_and_join the group starts nothing more and gives false.
  bool spawn(std::function<void(std::stop_token)> body);
  // Stops every thread and waits until all have ended or the deadline has passed. Gives the
  // number of threads left running (detached).
  std::size_t stop_and_join(std::chrono::steady_clock::time_point deadline);
  // The same, but the threads are first let run on until stop_at (or until all have ended);
  // only then are they stopped. For work worth finishing when there is time (putting the
  // person's clipboard back). The group starts nothing more from the call on.
  std::size_t stop_and_join(std::chrono::steady_clock::time_point stop_at,
                            std::chrono::steady_clock::time_point deadline);
  // Threads started and not yet ended.
  [[nodiscard]] std::size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    bool done = false;
  };
  // Shared with the threads, so that one left behind can still mark itself done.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Entry>> entries;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orv
