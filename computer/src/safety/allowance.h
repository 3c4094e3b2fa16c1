// What one judgement of a command may build and read, in bytes, shared by every reader the
// judgement uses: the shell's scripts read again, expanded words and values, array items, a
// makefile's variables and recipes, sed and vim texts, sets of links and folders, paths. Each
// reader charges the bytes where it makes them, before it makes them. Once a charge would pass
// the allowance it is spent, and stays spent: every later charge fails, every reader stops, and
// the floor refuses the command, as it can't tell what the rest would run. The allowance grows
// with the command, so that the longest command the service may send is read whole, while a
// short one that doubles a value on every line stops long before it costs real memory or time.
// A reader may still keep a bound of its own on one value (a value past it counts as unknown,
// as one from the environment does); that is no charge and spends nothing.
// Thread-safety: an allowance belongs to one judgement, on one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orv::computer::safety {

class Allowance {
 public:
  // The least any judgement may build, whatever the command's length.
  static constexpr std::size_t kFloor = std::size_t{128} * 1024;
  // How many bytes each byte of the command may cost, reading and building together.
  static constexpr std::size_t kPerCommandByte = 24;

  explicit Allowance(std::size_t command_bytes)
      : limit_(command_bytes > SIZE_MAX / kPerCommandByte ? SIZE_MAX
                                                           : std::max(kFloor, command_bytes * kPerCommandByte)) {}

  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  // Charges n bytes: true when they fit; false, with the allowance spent from then on, when not.
  bool charge(std::size_t n) {
    if (spent_ || n > limit_ - used_) {
      spent_ = true;
      return false;
    }
    used_ += n;
    return true;
  }

  // Whether a reader stopped because the allowance ran out.
  [[nodiscard]] bool spent() const { return spent_; }
  [[nodiscard]] std::size_t used() const { return used_; }
  [[nodiscard]] std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  bool spent_ = false;
};

}  // namespace orv::computer::safety
