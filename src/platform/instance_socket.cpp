/*
 * Keeps one running instance per configuration folder through an abstract Unix socket whose name
 * is derived from that folder. claim_instance tries to bind the name; on success an
 * InstanceListener thread accepts same-user connections, reads each JSON hand-over of arguments
 * and working folder within a byte limit and a deadline, answers a parsed one with a one-byte
 * receipt and passes it to the deliver callback. When the bind fails, another instance holds the
 * name, so the launch connects, sends a message trimmed by hand_over_message to fit the limit,
 * closes its writing side and waits for the receipt.
 */
#include "platform/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <list>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "orv/json.h"
#include "orv/log.h"
#include "platform/deep_link.h"

namespace orv::platform {

namespace {

// The application's own target: what a launch dropped is the application's matter, not the
// backend's.
constexpr std::string_view kLogTarget = "orvanta_desktop_lib";

// Lowercase hex, two characters per byte: 64 characters for SHA-256's 32-byte digest.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

// sun_path[0] stays zero from the value-initialized struct, which puts the name in the abstract
// namespace; the 49-character name fits in sun_path.
Address instance_address(const std::filesystem::path& config_dir) {
  std::string name = instance_socket_name(config_dir);
  Address a;
  a.address.sun_family = AF_UNIX;
  // The abstract namespace: a leading NUL, nothing on disk, gone with the process.
  std::memcpy(a.address.sun_path + 1, name.data(), name.size());
  // The length counts the leading NUL and the name but no terminator, because abstract names are
  // compared over exactly this many bytes.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

std::string message_text(const std::vector<std::string>& args, const std::string& cwd) {
  return to_compact(Json{{"args", args}, {"cwd", cwd}});
}

// Rounding up makes a deadline under a millisecond away still wait 1 ms instead of polling at
// once; the result lies between 0 and 60000.
int milliseconds_until(std::chrono::steady_clock::time_point when) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Sends the message and waits for the instance's receipt, all within the deadline.
bool send_hand_over(int fd, const std::string& text, std::chrono::milliseconds deadline) {
  // One deadline covers both sending and the receipt.
  auto end = std::chrono::steady_clock::now() + deadline;
  std::size_t sent = 0;
  while (sent < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, milliseconds_until(end)) <= 0) return false;
    // MSG_NOSIGNAL turns a peer that went away into an error here instead of SIGPIPE ending the
    // process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, milliseconds_until(end)) <= 0) return false;
    char ack = 0;
    ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Only the byte 1 counts as taken; end of stream, an error or any other byte does not.
    return n == 1 && ack == 1;
  }
}

}  // namespace

// Launches sharing a configuration folder meet at the same name; 32 hex characters keep the first
// 128 bits of the hash.
std::string instance_socket_name(const std::filesystem::path& config_dir) {
  return "orvanta-instance-" + sha256_hex(config_dir.string()).substr(0, 32);
}

HandOverMessage hand_over_message(const HandOver& launch, const std::vector<std::string>& schemes, std::size_t limit) {
  // The working folder goes first (nothing reads it), then every argument but the first link,
  // which is what the running instance answers a second launch with.
  std::vector<std::string> first_link;
  if (auto links = links_of_schemes(launch.args, schemes); !links.empty()) first_link.push_back(links.front());
  // Each try yields a dropped count of launch.args.size() minus the arguments it keeps: five
  // arguments trimmed to their one link give 4, and with no link the link tries keep none.
  const std::pair<const std::vector<std::string>*, const std::string*> tries[] = {
      {&launch.args, &launch.cwd}, {&launch.args, nullptr}, {&first_link, &launch.cwd}, {&first_link, nullptr}};
  for (const auto& [args, cwd] : tries) {
    HandOverMessage out{message_text(*args, cwd != nullptr ? *cwd : std::string()), launch.args.size() - args->size()};
    if (out.text.size() <= limit) return out;
  }
  return {message_text({}, std::string()), launch.args.size()};
}

// Only unparsable text or a non-object gives nullopt; a missing or wrongly typed field stays empty
// and non-string arguments are skipped.
std::optional<HandOver> read_hand_over(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HandOver out;
  if (const Json* args = json_object_get(*parsed, "args"); args != nullptr && args->is_array())
    for (const auto& a : *args)
      if (a.is_string()) out.args.push_back(a.get<std::string>());
  if (const Json* cwd = json_object_get(*parsed, "cwd"); cwd != nullptr && cwd->is_string())
    out.cwd = cwd->get<std::string>();
  return out;
}

// ---------------------------------------------------------------------------------------------
// The listener

InstanceListener::InstanceListener(int listen_fd, Deliver deliver, HandOverLimits limits)
    : listen_fd_(listen_fd), deliver_(std::move(deliver)), limits_(limits) {
  // If pipe2 fails, serve sees a stop request through its 200 ms timed polls.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
  }
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

// The stop request comes before the wake byte so the woken loop sees it; descriptors close only
// after join, while serve no longer polls them.
InstanceListener::~InstanceListener() {
  thread_.request_stop();
  if (wake_write_ >= 0) (void)!::write(wake_write_, "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_read_, wake_write_})
    if (fd >= 0) ::close(fd);
}

void InstanceListener::serve(std::stop_token stop) {
  struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point ends;
    std::string text;
  };
  std::list<Connection> open;
  // The connection is taken out of the list before anything else; a launch that did not parse, was
  // too long or ran out of time is closed without a receipt, so its sender reports that the
  // hand-over was not taken.
  auto finish = [&](std::list<Connection>::iterator it, bool complete) {
    Connection c = std::move(*it);
    open.erase(it);
    std::optional<HandOver> launch;
    if (complete) {
      launch = read_hand_over(c.text);
      if (!launch) log_warn(kLogTarget, "second launch: {}", "its message is not understood");
    }
    // The receipt tells the launch that it was taken and may end.
    char ack = 1;
    if (launch) (void)!::send(c.fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c.fd);
    // deliver_ runs on this thread after the socket is closed, so the launch is not kept waiting
    // on it.
    if (launch && deliver_) deliver_(std::move(*launch));
  };

  std::vector<pollfd> fds;
  while (!stop.stop_requested()) {
    fds.clear();
    fds.push_back({wake_read_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    // An hour stands for "no deadline" and is only lowered by open connections.
    auto next_end = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (const auto& c : open) {
      fds.push_back({c.fd, POLLIN, 0});
      next_end = std::min(next_end, c.ends);
    }
    // Without its wake-up pipe the loop looks at its stop token a few times a second.
    int wait = open.empty() ? (wake_read_ < 0 ? 200 : -1) : milliseconds_until(next_end);
    if (wake_read_ < 0 && wait > 200) wait = 200;
    int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;

    // Hand-overs, read as far as they came; each ends when complete, too long, or out of time.
    auto now = std::chrono::steady_clock::now();
    // fds holds the wake pipe and the listener first, then the connections in list order; the
    // iterator moves on before finish erases the current entry, and new connections are added only
    // after this loop, so indices match.
    std::size_t index = 2;
    for (auto it = open.begin(); it != open.end(); ++index) {
      auto current = it++;
      // POLLHUP and POLLERR also lead to a recv, which then reports the end or the error.
      bool readable = ready > 0 && (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      bool ended = false, complete = false;
      while (readable) {
        char buffer[4096];
        ssize_t n = ::recv(current->fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          ended = true;
          // A clean end of stream completes the message; an error ends it unread.
          complete = n == 0;
          break;
        }
        current->text.append(buffer, static_cast<std::size_t>(n));
        // The limit is checked after appending, so text may pass max_bytes by up to one buffer
        // before the connection is dropped.
        if (current->text.size() > limits_.max_bytes) {
          log_warn(kLogTarget, "second launch: {}", "its arguments are too long");
          ended = true;
          break;
        }
      }
      // The deadline ends a connection even when data arrived this round.
      if (!ended && now >= current->ends) {
        log_warn(kLogTarget, "second launch: {}", "its hand-over took too long");
        ended = true;
      }
      if (ended) finish(current, complete);
    }

    // New launches: read while there is room, closed unread otherwise.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      while (true) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) break;
        ucred peer{};
        socklen_t size = sizeof peer;
        // SO_PEERCRED gives the connecting process's uid; connections from other users are closed
        // unread.
        bool same_user = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
        if (!same_user || open.size() >= limits_.max_connections) {
          ::close(client);
          continue;
        }
        // Each connection's deadline starts when it is accepted.
        open.push_back({client, std::chrono::steady_clock::now() + limits_.deadline, {}});
      }
    }
  }
  // Connections still open when the loop ends are closed without a receipt.
  for (auto& c : open) ::close(c.fd);
}

// ---------------------------------------------------------------------------------------------
// The claim

InstanceClaim claim_instance(const std::filesystem::path& config_dir, const HandOver& launch,
                             const std::vector<std::string>& schemes, InstanceListener::Deliver deliver,
                             HandOverLimits limits) {
  InstanceClaim claim;
  Address a = instance_address(config_dir);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    claim.error = fmt::format("no socket: {}", std::strerror(errno));
    return claim;
  }
  // The bind succeeds only while no socket holds the name; backlog 16.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.address), a.length) == 0 && ::listen(fd, 16) == 0) {
    claim.outcome = InstanceClaim::Outcome::Claimed;
    claim.listener = std::make_unique<InstanceListener>(fd, std::move(deliver), limits);
    return claim;
  }
  ::close(fd);

  // Another instance holds the name: hand it this launch.
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A connection waits at most the hand-over's time for room in a busy instance's queue.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline);
  // A 2500 ms deadline gives 2 seconds and 500000 microseconds.
  timeval wait{static_cast<time_t>(seconds.count()),
               static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limits.deadline - seconds).count())};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a.address), a.length) != 0) {
    if (fd >= 0) ::close(fd);
    claim.error = "another instance holds the name but does not answer";
    return claim;
  }
  HandOverMessage message = hand_over_message(launch, schemes, limits.max_bytes);
  if (message.dropped > 0)
    log_warn(kLogTarget, "second launch: {} of its {} arguments were too long to hand over and were dropped",
             message.dropped, launch.args.size());
  if (!send_hand_over(fd, message.text, limits.deadline))
    log_warn(kLogTarget, "second launch: {}", "the running instance did not take the hand-over");
  ::close(fd);
  // The outcome is HandedOver even when no receipt came; that failure is only logged.
  claim.outcome = InstanceClaim::Outcome::HandedOver;
  return claim;
}

}  // namespace orv::platform
