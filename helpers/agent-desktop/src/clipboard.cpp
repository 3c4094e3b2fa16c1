/*
 * Reads and writes the X CLIPBOARD selection for the helper. Reading goes through a Requester: a
 * hidden window asks the owner to convert the selection into a property, then reads it whole or,
 * for INCR, piece by piece until an empty piece arrives. clipboard_text and clipboard_save ask
 * first for the owner's TARGETS and pick a picture or a text form from them. clipboard_set spawns
 * this same program as "clipboard-serve" and waits on a pipe for its one-line answer.
 * serve_clipboard runs a Server that takes ownership, answers each SelectionRequest, and feeds
 * large texts in kChunk pieces as each requestor deletes its property.
 */
#include "clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "cli.h"

// The process environment, passed unchanged to the spawned clipboard server.
extern char** environ;

namespace agent_desktop {
namespace {

// Name of the property that owners write conversions into on the Requester's window; the Server
// also touches it on its own window to get a timestamp.
constexpr const char* kTransferProperty = "AGENT_DESKTOP_SELECTION";
// Texts above this size are handed over in pieces of kChunk bytes.
constexpr std::size_t kIncrThreshold = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// A piecewise transfer whose requestor asks for nothing new for this long is dropped by
// drop_stale.
constexpr auto kStaleTransfer = std::chrono::seconds(30);
// At most this many piecewise transfers run at once; send refuses a further large request.
constexpr std::size_t kMaxTransfers = 32;

// Waits for an event the predicate takes (others are dropped); false at the deadline.
bool wait_event(Display* dpy, XEvent& event, const std::function<bool(const XEvent&)>& want, Deadline deadline) {
  // Drains every queued event before sleeping, because poll only sees bytes still unread on the
  // socket, not events Xlib has already queued.
  for (;;) {
    while (XPending(dpy) > 0) {
      XNextEvent(dpy, &event);
      if (want(event)) return true;
    }
    // Remaining time in whole milliseconds; at or past the deadline the wait gives up even if
    // events keep arriving.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
  }
}

// Shared by every wait in Requester that reaches its deadline.
Failure timeout_failure() {
  return Failure{std::string(code::kClipboard), "The program that holds the clipboard didn't hand it over in time.",
                 "Try again; if it keeps failing, copy something anew."};
}

// One converted selection: the property type the owner used (for INCR, the type of the pieces) and
// the raw bytes.
struct Transfer {
  Atom type = None;
  std::string bytes;
};

class Requester {
 public:
  explicit Requester(XDisplay& x) : x_(x) {
    Display* dpy = x.dpy();
    // An unmapped 1x1 window that exists only to receive converted properties from the owner.
    window_ = XCreateSimpleWindow(dpy, x.root(), 0, 0, 1, 1, 0, 0, 0);
    // PropertyChangeMask brings the PropertyNotify events that announce each INCR piece.
    XSelectInput(dpy, window_, PropertyChangeMask);
    property_ = x.atom(kTransferProperty);
  }
  ~Requester() { XDestroyWindow(x_.dpy(), window_); }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // The selection converted to the target; none when the owner refused.
  Result<std::optional<Transfer>> convert(Atom target, std::size_t limit, Deadline deadline) {
    Display* dpy = x_.dpy();
    // The owner answers with a SelectionNotify to window_, naming property_ or None when it
    // refuses.
    XConvertSelection(dpy, x_.atom("CLIPBOARD"), target, property_, window_, CurrentTime);
    XFlush(dpy);
    XEvent ev{};
    if (!wait_event(
            dpy, ev, [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; },
            deadline))
      return std::unexpected(timeout_failure());
    // Property None is a refusal, returned as an empty optional so callers can try another target.
    if (ev.xselection.property == None) return std::optional<Transfer>{};
    Transfer t;
    Atom type = None;
    // Reading with delete is required: for INCR, deleting the announcing property tells the owner
    // to send the first piece.
    if (!read_property(true, limit, t.bytes, type)) return fail(code::kTooLarge, too_large(limit));
    if (type == x_.atom("INCR")) {
      // Pieces follow, each announced by a new value of the property; an empty one ends them.
      t.bytes.clear();
      for (;;) {
        if (!wait_event(
                dpy, ev,
                [&](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                         e.xproperty.state == PropertyNewValue;
                },
                deadline))
          return std::unexpected(timeout_failure());
        std::string piece;
        Atom piece_type = None;
        // Each piece may use only what is left of the limit. With limit 8 MiB and 7.9 MiB read, a
        // piece is allowed about 0.1 MiB, so the total can never pass limit.
        if (!read_property(true, limit - t.bytes.size(), piece, piece_type))
          return fail(code::kTooLarge, too_large(limit));
        // A zero-length piece ends the transfer; a failed property read also comes back empty and
        // ends it here.
        if (piece.empty()) break;
        t.type = piece_type;
        t.bytes += piece;
      }
    } else {
      t.type = type;
    }
    return std::optional<Transfer>(std::move(t));
  }

 private:
  // Reports the limit in whole MiB, so a limit of 8 * 1024 * 1024 reads "8 MiB".
  static std::string too_large(std::size_t limit) {
    return "The clipboard holds more than this helper reads (" + std::to_string(limit / (1024 * 1024)) + " MiB).";
  }

  // Reads the whole property (deleting it); false when it is longer than limit bytes.
  bool read_property(bool remove, std::size_t limit, std::string& out, Atom& type) {
    Display* dpy = x_.dpy();
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // XGetWindowProperty counts length in 32-bit units; limit / 4 + 1 asks for a little more than
    // limit bytes, so a longer property shows up as after > 0 or as out exceeding limit.
    long words = static_cast<long>(std::min<std::size_t>(limit / 4 + 1, 0x7FFFFFF));
    if (XGetWindowProperty(dpy, window_, property_, 0, words, remove ? True : False, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success) {
      // A failed read counts as fitting, with type None and nothing appended.
      type = None;
      return true;
    }
    bool fits = after == 0;
    if (data != nullptr) {
      // Format 8 gives one byte per item and format 16 two; format 32 is unpacked below.
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      if (format == 32) {
        // 32-bit items come as longs; keep them as 32-bit values.
        const auto* longs = reinterpret_cast<const long*>(data);
        for (unsigned long i = 0; i < items; ++i) {
          // Xlib returns format-32 items as C longs, which may be 8 bytes, so each is narrowed to
          // 4 bytes in host order; atoms_of reads them back the same way.
          auto v = static_cast<std::uint32_t>(longs[i]);
          out.append(reinterpret_cast<const char*>(&v), 4);
        }
      } else {
        out.append(reinterpret_cast<const char*>(data), items * unit);
      }
      XFree(data);
    }
    // After a partial read the rest stays on the window, so it is deleted explicitly.
    if (!fits) XDeleteProperty(dpy, window_, property_);
    return fits && out.size() <= limit;
  }

  XDisplay& x_;
  ::Window window_ = 0;
  Atom property_ = None;
};

// Encodes each byte as the code point of the same value. For example 0xE9 becomes 0xC3 (0xC0 | 3)
// followed by 0xA9 (0x80 | 0x29); bytes below 0x80 pass through.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Splits 4-byte host-order values back into atoms; trailing bytes short of 4 are ignored.
std::vector<Atom> atoms_of(const std::string& bytes) {
  std::vector<Atom> out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + i, 4);
    out.push_back(static_cast<Atom>(v));
  }
  return out;
}

// The owner's targets; none when it didn't say.
std::optional<std::vector<Atom>> targets(XDisplay& x, Requester& r, Deadline deadline, Failure& error) {
  // Caps the TARGETS reply at 64 KiB, enough for thousands of atoms.
  auto t = r.convert(x.atom("TARGETS"), 64 * 1024, deadline);
  if (!t) {
    error = t.error();
    return std::nullopt;
  }
  // A refusal or a reply not typed ATOM both mean the owner didn't say; error stays untouched
  // then.
  if (!*t || (*t)->type != XA_ATOM) return std::nullopt;
  return atoms_of((*t)->bytes);
}

// Tried in this order of preference; the first one the owner converts wins.
const char* const kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT"};

Result<std::optional<std::string>> read_text(XDisplay& x, Requester& r, const std::optional<std::vector<Atom>>& offered,
                                             Deadline deadline) {
  for (const char* name : kTextTargets) {
    Atom target = x.atom(name);
    // With no target list from the owner every form is tried; otherwise only those it listed.
    if (offered && std::find(offered->begin(), offered->end(), target) == offered->end()) continue;
    auto t = r.convert(target, kMaxClipboardText, deadline);
    if (!t) return std::unexpected(t.error());
    if (!*t) continue;  // refused: the next form of text
    const Transfer& got = **t;
    // STRING is Latin-1 by convention and is converted to UTF-8; every other form is returned as
    // it came.
    if (got.type == XA_STRING) return std::optional<std::string>(latin1_to_utf8(got.bytes));
    return std::optional<std::string>(got.bytes);
  }
  // No text form was offered or every one was refused: no text, not an error.
  return std::optional<std::string>{};
}

// Targets that describe or manage the selection instead of holding content; clipboard_save reports
// "other" only when something outside this list is offered.
bool is_meta_target(XDisplay& x, Atom a) {
  for (const char* name : {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
                           "INSERT_PROPERTY", "_GTK_TEXT_BUFFER_CONTENTS"})
    if (a == x.atom(name)) return true;
  return false;
}

Result<void> write_file(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW refuses a symbolic link at out_path; O_TRUNC replaces an existing file; new files
  // get mode 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(code::kFileFailed, "The file " + path + " couldn't be created (" + std::strerror(errno) + ").");
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted write is retried; a short write continues with what remains.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail(code::kFileFailed, "The file " + path + " couldn't be written.");
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a delayed write error, so its result is checked too.
  if (::close(fd) != 0) return fail(code::kFileFailed, "The file " + path + " couldn't be written.");
  return {};
}

}  // namespace

Result<Json> clipboard_text(XDisplay& x, Deadline deadline) {
  Json data = Json::object();
  // No owner means an empty clipboard: an empty object, not an error.
  if (XGetSelectionOwner(x.dpy(), x.atom("CLIPBOARD")) == None) return data;
  Requester r(x);
  Failure error;
  auto offered = targets(x, r, deadline, error);
  // targets sets error only on a timeout or oversize reply; this relies on a default Failure
  // having an empty code.
  if (!error.code.empty()) return std::unexpected(error);
  auto text = read_text(x, r, offered, deadline);
  if (!text) return std::unexpected(text.error());
  if (*text) data["text"] = **text;
  return data;
}

Result<Json> clipboard_save(XDisplay& x, const std::string& out_path, Deadline deadline) {
  Json data = Json::object();
  data["found"] = false;
  if (XGetSelectionOwner(x.dpy(), x.atom("CLIPBOARD")) == None) return data;
  Requester r(x);
  Failure error;
  auto offered = targets(x, r, deadline, error);
  if (!error.code.empty()) return std::unexpected(error);
  if (!offered) {
    // An owner that won't say what it holds may hold anything.
    data["found"] = true;
    data["format"] = "unknown";
    return data;
  }
  std::vector<Atom> pictures;
  // image/png goes first, then every other image/ target in the order the owner listed them.
  if (std::find(offered->begin(), offered->end(), x.atom("image/png")) != offered->end())
    pictures.push_back(x.atom("image/png"));
  for (Atom a : *offered) {
    char* name = XGetAtomName(x.dpy(), a);
    if (name == nullptr) continue;
    if (std::string_view(name).starts_with("image/") && a != x.atom("image/png")) pictures.push_back(a);
    XFree(name);
  }
  for (Atom a : pictures) {
    // The first picture the owner converts is written; a refused one moves on to the next.
    auto t = r.convert(a, kMaxClipboardFile, deadline);
    if (!t) return std::unexpected(t.error());
    if (!*t) continue;
    if (auto w = write_file(out_path, (*t)->bytes); !w) return std::unexpected(w.error());
    char* name = XGetAtomName(x.dpy(), a);
    // substr(6) strips the "image/" prefix, so "image/jpeg" gives format "jpeg".
    std::string format = name != nullptr ? std::string(name).substr(6) : "image";
    if (name != nullptr) XFree(name);
    data["found"] = true;
    data["format"] = format;
    data["path"] = out_path;
    return data;
  }
  auto text = read_text(x, r, offered, deadline);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    if (auto w = write_file(out_path, **text); !w) return std::unexpected(w.error());
    data["found"] = true;
    data["format"] = "text";
    data["path"] = out_path;
    return data;
  }
  // Reached when nothing was written: a content target outside the meta list still counts as
  // found, with format "other".
  if (std::any_of(offered->begin(), offered->end(), [&](Atom a) { return !is_meta_target(x, a); })) {
    data["found"] = true;
    data["format"] = "other";
  }
  return data;
}

Result<void> clipboard_clear(XDisplay& x) {
  // Giving up ownership as None ends the current owner's hold through its SelectionClear; a Server
  // then exits.
  XSetSelectionOwner(x.dpy(), x.atom("CLIPBOARD"), None, CurrentTime);
  // XSync makes the change reach the server before this returns.
  XSync(x.dpy(), False);
  return {};
}

Result<void> clipboard_set(const std::string& text, Deadline deadline) {
  char self[4096];
  // The server is this same executable; one byte is kept for the terminating NUL.
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return fail(code::kClipboard, "The helper couldn't find its own program to keep the clipboard with.");
  self[len] = '\0';

  // in carries the text to the server's standard input; out carries its answer back.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(code::kClipboard, "The clipboard server couldn't be started.");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(code::kClipboard, "The clipboard server couldn't be started.");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output become the pipe ends; standard error goes to /dev/null.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of this run goes with it: the caller's pipes must not wait on the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session detaches the server from the caller's terminal and process group; an empty
  // signal mask and default handlers for every signal give it a clean start whatever this run had
  // blocked.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  char arg0[] = "agent-desktop";
  char arg1[] = "clipboard-serve";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(code::kClipboard, std::string("The clipboard server couldn't be started (") + std::strerror(rc) + ").");
  }
  // The server reads the whole text before it answers, so writing it all first can't deadlock.
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(in[1]);
  // Read to the end, not to the answer's line: the server lets go of this pipe only once it has
  // put its standard output on /dev/null, so when this run ends the server holds nothing of it.
  std::string answer;
  // Stops at end of file, at the deadline, after a failed write, or once 4096 bytes have come.
  while (written && answer.size() < 4096) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout or poll error loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // The server is its own session's leader; once it has answered it is reparented to init
  // when this run ends. One that failed exits at once and is reaped here.
  if (answer.starts_with("ok")) return {};
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Takes the text after "error " up to the newline, or to the end when none came; anything else
  // reads as "it didn't answer".
  std::string why = answer.starts_with("error ") ? answer.substr(6, answer.find('\n') - 6) : "it didn't answer";
  return fail(code::kClipboard, "The text couldn't be put on the clipboard: " + why + ".",
              "Check that the desktop session is running and try again.");
}

// ---- The server ----------------------------------------------------------------------------

namespace {

// One piecewise transfer: where the pieces go, their type, how many bytes are sent, and when the
// requestor last asked.
struct Pending {
  ::Window requestor = 0;
  Atom property = None;
  Atom type = None;
  std::size_t offset = 0;
  std::chrono::steady_clock::time_point touched;
};

class Server {
 public:
  // Decides once whether the text can also be served as Latin-1 STRING, and prepares those bytes.
  Server(XDisplay& x, std::string text) : x_(x), text_(std::move(text)) {
    // Pure ASCII is already valid Latin-1 and is copied as is.
    for (unsigned char c : text_) latin1_ok_ = latin1_ok_ && c < 0x80;
    if (!latin1_ok_) {
      // Representable in Latin-1 only when every character is below U+0100.
      std::u32string chars = decode_utf8(text_);
      // For example "é" (U+00E9) fits and becomes the single byte 0xE9; any character from U+0100
      // up rules STRING out.
      latin1_ok_ = std::all_of(chars.begin(), chars.end(), [](char32_t c) { return c < 0x100; });
      if (latin1_ok_)
        for (char32_t c : chars) latin1_ += static_cast<char>(c);
    } else {
      latin1_ = text_;
    }
  }

  int run() {
    Display* dpy = x_.dpy();
    window_ = XCreateSimpleWindow(dpy, x_.root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, window_, PropertyChangeMask);
    // A real timestamp for the ownership: the server's time of a change to our own window.
    XChangeProperty(dpy, window_, x_.atom(kTransferProperty), XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev{};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!wait_event(
            dpy, ev, [&](const XEvent& e) { return e.type == PropertyNotify && e.xproperty.window == window_; },
            deadline))
      return answer("error the display didn't answer", 1);
    time_ = ev.xproperty.time;
    XSetSelectionOwner(dpy, x_.atom("CLIPBOARD"), window_, time_);
    // Ownership is read back: with a conflicting timestamp the set can fail silently.
    if (XGetSelectionOwner(dpy, x_.atom("CLIPBOARD")) != window_) return answer("error another program kept it", 1);
    answer("ok", 0);
    for (;;) {
      while (XPending(dpy) > 0) {
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      drop_stale();
      // Taken by another program: what was being handed over in pieces is finished first.
      if (lost_ && pending_.empty()) return 0;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, pending_.empty() ? -1 : 5000);
    }
  }

 private:
  // Writes the one answer line, then points standard output at /dev/null, which releases the pipe
  // so the parent's read sees end of file.
  int answer(const char* word, int status) {
    std::string line = std::string(word) + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    return status;
  }

  void handle(const XEvent& ev) {
    if (ev.type == SelectionClear && ev.xselectionclear.selection == x_.atom("CLIPBOARD")) lost_ = true;
    if (ev.type == SelectionRequest) serve(ev.xselectionrequest);
    // PropertyDelete comes from requestor windows that send selected; each deletion asks for the
    // next piece.
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete)
      next_piece(ev.xproperty.window, ev.xproperty.atom);
  }

  void serve(const XSelectionRequestEvent& req) {
    Display* dpy = x_.dpy();
    // A requestor that names no property gets the reply in a property named after the target.
    Atom property = req.property == None ? req.target : req.property;
    bool ok = false;
    // The trap keeps an X error from a requestor window that has since gone from ending the
    // server.
    ErrorTrap trap(dpy);
    // Requests for another selection, or timed before this server took ownership, are refused.
    if (req.selection != x_.atom("CLIPBOARD") || (req.time != CurrentTime && req.time < time_)) {
      ok = false;
    } else if (req.target == x_.atom("TARGETS")) {
      // The list is built as longs because Xlib takes format-32 data as C longs.
      std::vector<long> list = {static_cast<long>(x_.atom("TARGETS")), static_cast<long>(x_.atom("TIMESTAMP")),
                                static_cast<long>(x_.atom("UTF8_STRING")),
                                static_cast<long>(x_.atom("text/plain;charset=utf-8")),
                                static_cast<long>(x_.atom("TEXT"))};
      if (latin1_ok_) list.push_back(static_cast<long>(XA_STRING));
      XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      ok = true;
    } else if (req.target == x_.atom("TIMESTAMP")) {
      long t = static_cast<long>(time_);
      XChangeProperty(dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      ok = true;
    } else if (req.target == x_.atom("UTF8_STRING") || req.target == x_.atom("text/plain;charset=utf-8") ||
               req.target == x_.atom("TEXT") || (req.target == XA_STRING && latin1_ok_)) {
      // TEXT is answered as UTF8_STRING; every other text target keeps its own type.
      Atom type = req.target == x_.atom("TEXT") ? x_.atom("UTF8_STRING") : req.target;
      const std::string& bytes = req.target == XA_STRING ? latin1_ : text_;
      ok = send(req.requestor, property, type, bytes);
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    // Property None tells the requestor it was refused.
    reply.xselection.property = ok ? property : None;
    reply.xselection.time = req.time;
    XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
    XFlush(dpy);
    (void)trap.failed();
  }

  bool send(::Window requestor, Atom property, Atom type, const std::string& bytes) {
    Display* dpy = x_.dpy();
    // Up to 256 KiB goes in one property; above that, INCR.
    if (bytes.size() <= kIncrThreshold) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      return true;
    }
    if (pending_.size() >= kMaxTransfers) return false;
    // Watch the requestor's property: each deletion asks for the next piece.
    XSelectInput(dpy, requestor, PropertyChangeMask);
    long size = static_cast<long>(bytes.size());
    // The INCR property holds the total byte count; the requestor deletes it to ask for the first
    // piece.
    XChangeProperty(dpy, requestor, property, x_.atom("INCR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    pending_.push_back(Pending{requestor, property, type, 0, std::chrono::steady_clock::now()});
    return true;
  }

  void next_piece(::Window requestor, Atom property) {
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Pending& p) { return p.requestor == requestor && p.property == property; });
    if (it == pending_.end()) return;
    Display* dpy = x_.dpy();
    const std::string& bytes = it->type == XA_STRING ? latin1_ : text_;
    // Clamping offset keeps the subtraction from wrapping. A 600 KiB text gives nine 64 KiB
    // pieces, one of 24 KiB, then a zero-length piece.
    std::size_t n = std::min(kChunk, bytes.size() - std::min(it->offset, bytes.size()));
    ErrorTrap trap(dpy);
    XChangeProperty(dpy, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data() + it->offset), static_cast<int>(n));
    XFlush(dpy);
    // A failed write means the requestor window has gone; the transfer is dropped at once.
    bool gone = trap.failed();
    it->offset += n;
    it->touched = std::chrono::steady_clock::now();
    // The empty piece has gone: the transfer is complete.
    if (n == 0 || gone) finish(it);
  }

  void finish(std::vector<Pending>::iterator it) {
    ::Window requestor = it->requestor;
    pending_.erase(it);
    // Input on a requestor is deselected only when no other transfer still goes to it.
    bool still =
        std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.requestor == requestor; });
    if (!still) {
      ErrorTrap trap(x_.dpy());
      XSelectInput(x_.dpy(), requestor, NoEventMask);
      (void)trap.failed();
    }
  }

  void drop_stale() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (now - it->touched > kStaleTransfer) {
        finish(it);
        // Erasing invalidates the iterator, so the scan starts again from the beginning.
        it = pending_.begin();
      } else {
        ++it;
      }
    }
  }

  XDisplay& x_;
  // The UTF-8 text as received on standard input.
  std::string text_;
  // Latin-1 bytes of the text, filled only when latin1_ok_.
  std::string latin1_;
  bool latin1_ok_ = true;
  ::Window window_ = 0;
  // The ownership timestamp; requests older than this are refused.
  Time time_ = CurrentTime;
  // Set when another owner takes the clipboard.
  bool lost_ = false;
  std::vector<Pending> pending_;
};

}  // namespace

int serve_clipboard() {
  // Reads the whole text before anything else; clipboard_set writes it all before reading the
  // answer.
  auto text = read_stdin(kMaxClipboardText, "clipboard text");
  // Standard input goes to /dev/null once read, so the server holds no end of the caller's pipe.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // Failures before the display is open write "error <why>", which clipboard_set turns into its
  // message.
  auto fail_line = [](const std::string& why) {
    std::string line = "error " + why + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    return 1;
  };
  if (!text) return fail_line("the text was too long");
  // Quiet mode for display loss, since the server's output is on /dev/null once it answers.
  install_x_handlers(LostDisplayMode::Quiet);
  auto display = XDisplay::open();
  if (!display) return fail_line("the display couldn't be opened");
  Server server(**display, std::move(*text));
  return server.run();
}

}  // namespace agent_desktop
