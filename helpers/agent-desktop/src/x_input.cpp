#include "x_input.h"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <thread>

namespace agent_desktop {

Result<Input> Input::open(XDisplay& display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display.dpy(), &event_base, &error_base, &major, &minor) == 0)
    return fail(code::kNoInput, "This X display doesn't let programs send mouse and keyboard input (no XTEST).",
                "Use an X server with the XTEST extension, as Xorg and Xvfb have.");
  Input in(display);
  in.load_map();
  return in;
}

Input::Input(Input&& other) noexcept
    : x_(other.x_),
      min_code_(other.min_code_),
      max_code_(other.max_code_),
      per_code_(other.per_code_),
      map_(std::move(other.map_)),
      spare_(std::move(other.spare_)),
      next_spare_(other.next_spare_),
      shift_code_(other.shift_code_) {}

Input::~Input() = default;

void Input::load_map() {
  Display* dpy = x_->dpy();
  XDisplayKeycodes(dpy, &min_code_, &max_code_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per);
  per_code_ = per;
  map_.clear();
  spare_.clear();
  if (syms != nullptr) {
    map_.assign(syms, syms + static_cast<std::ptrdiff_t>((max_code_ - min_code_ + 1) * per));
    XFree(syms);
  }
  std::vector<KeyCode> given;
  for (int code = min_code_; code <= max_code_ && per_code_ > 0; ++code) {
    auto row = map_.begin() + (code - min_code_) * per_code_;
    if (std::all_of(row, row + per_code_, [](KeySym s) { return s == NoSymbol; })) {
      spare_.push_back(static_cast<KeyCode>(code));
    } else if (per_code_ >= 2 && row[0] == row[1] && (row[0] & 0xFF000000ul) == 0x01000000ul &&
               std::all_of(row + 2, row + per_code_, [](KeySym s) { return s == NoSymbol; })) {
      // A Unicode character on both levels and nothing else: a spare an earlier run borrowed.
      given.push_back(static_cast<KeyCode>(code));
    }
  }
  // The highest spare keycodes first: the low ones are likelier to be sent by a real key.
  std::reverse(spare_.begin(), spare_.end());
  spare_.insert(spare_.end(), given.begin(), given.end());
  if (auto shift = find(XK_Shift_L)) shift_code_ = shift->code;
}

std::optional<Input::KeyPlace> Input::find(KeySymbol sym) const {
  if (per_code_ <= 0) return std::nullopt;
  const int columns = std::min(per_code_, 2);
  for (int column = 0; column < columns; ++column) {
    for (int code = min_code_; code <= max_code_; ++code) {
      const KeySym* row = map_.data() + (code - min_code_) * per_code_;
      KeySym s = row[column];
      // A letter key listed with one keysym has its capital on the shifted level.
      if (column == 1 && s == NoSymbol && row[0] != NoSymbol) {
        KeySym lower = 0, upper = 0;
        XConvertCase(row[0], &lower, &upper);
        if (upper != lower) s = upper;
      }
      if (s != NoSymbol && s == sym) return KeyPlace{static_cast<KeyCode>(code), column == 1};
    }
  }
  return std::nullopt;
}

std::optional<Input::KeyPlace> Input::borrow(KeySymbol sym) {
  if (spare_.empty() || per_code_ <= 0) return std::nullopt;
  if (next_spare_ >= spare_.size()) {
    // Every spare key was given a character in this run: let the programs catch up with the
    // characters typed so far before a key changes meaning again.
    sync();
    if (before_reuse_ != nullptr && *before_reuse_) {
      if (!(*before_reuse_)()) {
        reuse_refused_ = true;
        return std::nullopt;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    next_spare_ = 0;
  }
  KeyCode code = spare_[next_spare_++];
  // Latin-1 letters go in as their Unicode keysyms, which programs read the same, so that a
  // later run knows the spare for one it may reuse.
  if (sym >= 0xA0 && sym <= 0xFF) sym |= 0x01000000u;
  std::vector<KeySym> row(static_cast<std::size_t>(per_code_), NoSymbol);
  row[0] = sym;
  if (per_code_ > 1) row[1] = sym;
  XChangeKeyboardMapping(x_->dpy(), code, per_code_, row.data(), 1);
  std::copy(row.begin(), row.end(), map_.begin() + (code - min_code_) * per_code_);
  return KeyPlace{code, false};
}

std::optional<Input::KeyPlace> Input::place_of(KeySymbol sym) {
  if (auto p = find(sym)) return p;
  if (sym >= 0xA0 && sym <= 0xFF)
    if (auto p = find(sym | 0x01000000u)) return p;
  return borrow(sym);
}

void Input::sync() { XSync(x_->dpy(), False); }

void Input::wait_pointer_free(std::chrono::milliseconds within) {
  Display* dpy = x_->dpy();
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    // A grab of our own succeeds only when nobody else's is active or holds the pointer frozen;
    // it selects no events and is let go at once.
    if (XGrabPointer(dpy, x_->root(), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime) ==
        GrabSuccess) {
      XUngrabPointer(dpy, CurrentTime);
      sync();
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Point Input::pointer() {
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(x_->dpy(), x_->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  return Point{rx, ry};
}

void Input::move(std::int64_t x, std::int64_t y) {
  XTestFakeMotionEvent(x_->dpy(), -1, static_cast<int>(x), static_cast<int>(y), CurrentTime);
  XFlush(x_->dpy());
}

void Input::click(unsigned int button, int count) {
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(x_->dpy(), button, True, CurrentTime);
    XTestFakeButtonEvent(x_->dpy(), button, False, CurrentTime);
  }
  XFlush(x_->dpy());
}

void Input::wheel(unsigned int button, int steps) {
  for (int i = 0; i < steps; ++i) {
    XTestFakeButtonEvent(x_->dpy(), button, True, CurrentTime);
    XTestFakeButtonEvent(x_->dpy(), button, False, CurrentTime);
    if (i % 32 == 31) XFlush(x_->dpy());
  }
  XFlush(x_->dpy());
}

Result<void> Input::press_chord(const std::vector<KeySymbol>& keys) {
  std::vector<KeyPlace> places;
  for (KeySymbol k : keys) {
    auto p = place_of(k);
    if (!p) return fail(code::kBadKey, "The keyboard has no free key left to press " + keysym_label(k) + " with.");
    places.push_back(*p);
  }
  if (std::any_of(places.begin(), places.end(), [](const KeyPlace& p) { return p.shift; }) && shift_code_ == 0)
    return fail(code::kBadKey, "The keyboard has no Shift key to press this combination with.");
  Display* dpy = x_->dpy();
  std::vector<KeyCode> down;
  auto press = [&](KeyCode code) {
    if (std::find(down.begin(), down.end(), code) != down.end()) return;
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    down.push_back(code);
  };
  for (const auto& p : places) {
    if (p.shift) press(shift_code_);
    press(p.code);
  }
  for (auto it = down.rbegin(); it != down.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  sync();
  return {};
}

Result<void> Input::type_text(std::u32string_view text, const std::function<bool()>& before_reuse) {
  // Everything is checked before the first key goes down.
  std::vector<KeySymbol> syms;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
    auto sym = keysym_for_char(c);
    if (!sym) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
      return fail(code::kBadText, std::string("The text holds a control character (") + buf + ") that can't be typed.",
                  "Leave control characters out of the text.");
    }
    syms.push_back(*sym);
  }
  Display* dpy = x_->dpy();
  std::size_t since_sync = 0;
  before_reuse_ = &before_reuse;
  reuse_refused_ = false;
  struct Clear {
    const std::function<bool()>*& hook;
    ~Clear() { hook = nullptr; }
  } clear{before_reuse_};
  for (KeySymbol sym : syms) {
    auto p = place_of(sym);
    if (!p && reuse_refused_) {
      sync();
      return fail(code::kNotFocused, "The keys stopped before a spare key was given another character.");
    }
    if (!p) return fail(code::kBadText, "The keyboard has no free key left to type " + keysym_label(sym) + " with.");
    if (p->shift && shift_code_ == 0)
      return fail(code::kBadText, "The keyboard has no Shift key to type capitals with.");
    if (p->shift) XTestFakeKeyEvent(dpy, shift_code_, True, CurrentTime);
    XTestFakeKeyEvent(dpy, p->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, p->code, False, CurrentTime);
    if (p->shift) XTestFakeKeyEvent(dpy, shift_code_, False, CurrentTime);
    XFlush(dpy);
    // Don't let the programs fall far behind.
    if (++since_sync >= 64) {
      sync();
      since_sync = 0;
    }
  }
  sync();
  return {};
}

}  // namespace agent_desktop
