// One running instance per configuration folder, whichever backend runs it: a Unix socket in the
// abstract namespace named after the folder (so each person, and each test with a folder of its
// own, has one instance). The first launch holds the socket and listens; a later launch connects,
// hands over its arguments and working folder, and ends.
//
// The listener is one thread of its own, however many launches connect: each hand-over is read
// without blocking, bounded in size (max_bytes) and in its whole time (deadline, from its
// connection on, however slowly it trickles in), and at most max_connections are read at once
// (a connection past that is closed unread). Only peers of the same user are heard.
//
// Thread-safety: claim_instance may be called from any thread; the listener calls its deliver
// function on its own thread, and its destructor stops and joins that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

struct HandOverLimits {
  std::size_t max_bytes = 64 * 1024;
  std::chrono::milliseconds deadline{5000};
  std::size_t max_connections = 8;
};

// What a launch hands over.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
};

// The message a launch sends: its arguments and working folder as JSON, within `limit` bytes.
// When that is too long the working folder is left out, then every argument but the first link
// of one of `schemes` (the one a second launch is answered by); `dropped` counts the arguments
// left out. With even that too long, the message holds no argument.
struct HandOverMessage {
  std::string text;
  std::size_t dropped = 0;
};
[[nodiscard]] HandOverMessage hand_over_message(const HandOver& launch, const std::vector<std::string>& schemes,
                                                std::size_t limit);
// The socket's name in the abstract namespace (without its leading NUL): "orvanta-instance-"
// and the first 32 hexadecimal digits of the SHA-256 of the folder's path.
[[nodiscard]] std::string instance_socket_name(const std::filesystem::path& config_dir);

// Reads a message; none when it isn't one.
[[nodiscard]] std::optional<HandOver> read_hand_over(std::string_view text);

class InstanceListener {
 public:
  using Deliver = std::function<void(HandOver)>;
  // Takes the listening socket over.
  InstanceListener(int listen_fd, Deliver deliver, HandOverLimits limits);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

 private:
  void serve(std::stop_token stop);
  int listen_fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  Deliver deliver_;
  HandOverLimits limits_;
  std::jthread thread_;
};

struct InstanceClaim {
  enum class Outcome {
    Claimed,     // this process is the instance; `listener` serves later launches
    HandedOver,  // another instance took the launch: this process ends
    Unavailable  // neither (the error says why): this process runs on without the facility
  };
  Outcome outcome = Outcome::Unavailable;
  std::unique_ptr<InstanceListener> listener;
  std::string error;
};

// Claims the instance of the configuration folder, or hands `launch` over to the process that
// holds it (waiting at most limits.deadline for its receipt). What a launch had to drop, and a
// hand-over the instance didn't take, are logged (target "orvanta_desktop_lib").
[[nodiscard]] InstanceClaim claim_instance(const std::filesystem::path& config_dir, const HandOver& launch,
                                           const std::vector<std::string>& schemes, InstanceListener::Deliver deliver,
                                           HandOverLimits limits = {});

}  // namespace orv::platform
