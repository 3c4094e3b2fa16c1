#include "command/status_publisher.h"

namespace orv::computer {

ComputerStatus StatusPublisher::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void StatusPublisher::publish(const std::function<void(ComputerStatus&)>& change) {
  (void)publish_if([&](ComputerStatus& s) {
    change(s);
    return true;
  });
}

bool StatusPublisher::publish_if(const std::function<bool(ComputerStatus&)>& change) {
  std::unique_lock lock(mu_);
  if (!change(status_)) return false;
  queue_.push_back(status_);
  deliver_through(lock, ++made_);
  return true;
}

void StatusPublisher::deliver_through(std::unique_lock<std::mutex>& lock, std::uint64_t mine) {
  // Called from inside status_changed: the delivery under way below us sends it next.
  if (deliverer_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return delivered_ >= mine || !deliverer_; });
  if (delivered_ >= mine) return;
  deliverer_ = std::this_thread::get_id();
  while (!queue_.empty()) {
    ComputerStatus next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      host_.status_changed(std::move(next));
    } catch (...) {
      // A host that throws loses that snapshot only; the queue and its waiters go on.
    }
    lock.lock();
    ++delivered_;
    cv_.notify_all();
  }
  deliverer_.reset();
  cv_.notify_all();
}

}  // namespace orv::computer
