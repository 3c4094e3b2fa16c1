/*
 * Turns a child's standard output into JSON values as bytes arrive, keeping text that has no
 * newline yet in buffer_ until its newline comes. wait() and lines() both pull data through
 * read_available().
 */
#include "json_lines.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace orv::test {

std::optional<orv::Json> JsonLineReader::wait(const std::function<bool(const orv::Json&)>& want,
                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // seen restarts at 0 on every call, so lines collected earlier count, and a line that matched in
  // an earlier wait() can be returned again.
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (want(lines_[seen])) return lines_[seen];
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    read_available(std::chrono::milliseconds(20));
  }
}

std::vector<orv::Json> JsonLineReader::lines() {
  // All of it: more may have come than one read takes.
  while (read_available(std::chrono::milliseconds(0))) {
  }
  return lines_;
}

bool JsonLineReader::read_available(std::chrono::milliseconds wait) {
  pollfd p{child_.stdout_fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buf[65536];
  ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
  if (n <= 0) {
    // At end of output, poll keeps reporting readable and read returns 0; the sleep keeps a caller
    // that loops on this from spinning.
    std::this_thread::sleep_for(wait);
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  std::size_t nl;
  while ((nl = buffer_.find('\n')) != std::string::npos) {
    // Lines that fail to parse are dropped; text after the last newline stays in buffer_.
    auto j = orv::parse_json(buffer_.substr(0, nl));
    buffer_.erase(0, nl + 1);
    if (j) lines_.push_back(std::move(*j));
  }
  return true;
}

}  // namespace orv::test
