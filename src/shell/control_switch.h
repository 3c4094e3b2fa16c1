// What turning computer control on and off keeps between calls: the disclosure dialogs still
// open, and a count of turnings-off against which a late "Allow" is checked.
//
// A turning on that asks the person notes the count when it asks; a turning off advances the
// count and takes the open disclosure dialogs (to dismiss them). An "Allow" is acted on only
// when no turning off came after its question, so an answer already on its way when the dialog
// was dismissed changes nothing. Switches apply one at a time (apply_lock), so the saved setting
// and the relay's state always end with the same call's choice.
//
// Thread-safety: every member may be called from any thread; the state lock is held only to
// read or change the fields.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace orv::app {

class ControlSwitch {
 public:
  [[nodiscard]] std::uint64_t turn_offs() const {
    std::lock_guard lock(mu_);
    return turn_offs_;
  }
  // A disclosure dialog was shown for a turning on asked when the count was `asked_at`. False
  // when a turning off has come since: the caller dismisses the dialog itself.
  bool add_disclosure(std::uint64_t dialog, std::uint64_t asked_at) {
    std::lock_guard lock(mu_);
    if (turn_offs_ != asked_at) return false;
    open_.insert(dialog);
    return true;
  }
  void remove_disclosure(std::uint64_t dialog) {
    std::lock_guard lock(mu_);
    open_.erase(dialog);
  }
  // A turning off begins: advances the count and hands back the dialogs to dismiss.
  [[nodiscard]] std::vector<std::uint64_t> begin_turn_off() {
    std::lock_guard lock(mu_);
    ++turn_offs_;
    std::vector<std::uint64_t> dialogs(open_.begin(), open_.end());
    open_.clear();
    return dialogs;
  }
  // Held while a switch is applied (settings, relay, tray); never while waiting for the person.
  [[nodiscard]] std::unique_lock<std::mutex> apply_lock() { return std::unique_lock(apply_mu_); }

 private:
  mutable std::mutex mu_;
  std::uint64_t turn_offs_ = 0;
  std::set<std::uint64_t> open_;
  std::mutex apply_mu_;
};

}  // namespace orv::app
