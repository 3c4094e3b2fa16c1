#include "flaky_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orv::test {

namespace {

// Adds 1 to the eventfd counter. Any positive count makes poll report it readable, so several
// wakes before one read act as one.
void wake(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Reads up to the end of the request's head (or 2 s, or the peer's end); its first line.
std::string read_request_line(int fd) {
  std::string head;
  char buffer[1024];
  // Stops at the blank line ending the head, at 64 KiB, after 2 s without data, or at end of input
  // or error; whatever has arrived by then is used.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // If no "\r\n" arrived, find gives npos and the whole text read is returned.
  return head.substr(0, head.find("\r\n"));
}

}  // namespace

FlakyService::FlakyService() {
  // Non-blocking, so serve()'s read of the counter cannot block.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard lock(mu_);
    // Called under the lock because it writes port_ and listen_fd_, which serve() reads under the
    // lock.
    listen_locked();
  }
  thread_ = std::thread([this] { serve(); });
}

FlakyService::~FlakyService() {
  {
    std::lock_guard lock(mu_);
    // serve() checks this at the top of its loop, and the wake gets it there. Sockets are closed
    // only after the join, when serve() can no longer use them.
    stopping_ = true;
  }
  wake(wake_fd_);
  thread_.join();
  for (int fd : held_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

void FlakyService::listen_locked() {
  // Already listening: nothing to do, so repeated answer() or hang() calls keep the same socket.
  if (listen_fd_ >= 0) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On the first call port_ is 0 and the system picks a free port, read back by getsockname; later
  // calls rebind that port.
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("FlakyService: cannot listen on 127.0.0.1");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  listen_fd_ = fd;
}

std::string FlakyService::url() const {
  std::lock_guard lock(mu_);
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FlakyService::answer(std::string raw) {
  std::lock_guard lock(mu_);
  raw_ = std::move(raw);
  mode_ = Mode::Answer;
  listen_locked();
  wake(wake_fd_);
}

void FlakyService::hang() {
  std::lock_guard lock(mu_);
  mode_ = Mode::Hang;
  listen_locked();
  wake(wake_fd_);
}

void FlakyService::down() {
  std::lock_guard lock(mu_);
  mode_ = Mode::Down;
  // With the listening socket closed, new connections are refused. Held connections are closed
  // too, so their clients see the connection end.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  for (int fd : held_) ::close(fd);
  held_.clear();
  wake(wake_fd_);
}

std::vector<std::string> FlakyService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FlakyService::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FlakyService::serve() {
  while (true) {
    int listening = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Only a copy of the descriptor is taken under the lock; poll runs without it, so the
      // setters are not blocked while serve() waits.
      listening = listen_fd_;
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {listening, POLLIN, 0}};
    ::poll(fds, listening >= 0 ? 2 : 1, -1);
    // The counter is drained and the loop restarts, so a socket that was replaced or closed is
    // picked up before anything is accepted.
    if (fds[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      continue;
    }
    if (listening < 0 || fds[1].revents == 0) continue;
    int connection = -1;
    {
      // Accepted under the lock, so that down() can't close the socket in between.
      std::lock_guard lock(mu_);
      // The socket changed after poll: the old descriptor number may now belong to another socket,
      // so nothing is accepted from it.
      if (listen_fd_ != listening) continue;
      connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (connection < 0) continue;
    // Read without the lock. Connections are handled one at a time, so a silent client stalls the
    // loop for up to 2 s per poll.
    std::string line = read_request_line(connection);
    std::lock_guard lock(mu_);
    requests_.push_back(line);
    cv_.notify_all();
    // The mode is read after the request, so a change made during the read applies to this
    // connection.
    if (mode_ == Mode::Hang) {
      held_.push_back(connection);
      continue;
    }
    [[maybe_unused]] auto n = ::write(connection, raw_.data(), raw_.size());
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
  }
}

}  // namespace orv::test
