// Pointer and keyboard input through the XTEST extension, as if from the person's own mouse and
// keyboard.
//
// A key or button that goes down goes up in the same flush to the server, so a run that is cut
// short leaves nothing held down. A character the keyboard map has no key for is typed through a
// spare keycode (one no key of the keyboard sends) given that character. The spare keeps it
// afterwards: putting the map back at once would race with the programs still reading the
// typed keys, and a later run reuses it.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "cli.h"
#include "keys.h"
#include "reply.h"
#include "x_display.h"

namespace agent_desktop {

class Input {
 public:
  // NO_INPUT when the server has no XTEST.
  [[nodiscard]] static Result<Input> open(XDisplay& display);
  ~Input();
  Input(Input&& other) noexcept;
  Input& operator=(Input&&) = delete;
  Input(const Input&) = delete;

  [[nodiscard]] Point pointer();
  void move(std::int64_t x, std::int64_t y);
  // Presses and releases the button count times where the pointer is.
  void click(unsigned int button, int count);
  // Turns the wheel: button 4 up, 5 down, 6 left, 7 right.
  void wheel(unsigned int button, int steps);
  // Holds the keys down in order and lets them go in reverse.
  [[nodiscard]] Result<void> press_chord(const std::vector<KeySymbol>& keys);
  // Types each character with key events (Shift where the character needs it). When every spare
  // key has been given a character and one must take another, the programs get a moment to read
  // the keys sent so far: `before_reuse`, when given, gives it (and says whether to go on; when
  // it says no, typing stops there with NOT_FOCUSED), else a short pause.
  [[nodiscard]] Result<void> type_text(std::u32string_view text, const std::function<bool()>& before_reuse = {});
  // Waits until the server has handled everything sent.
  void sync();
  // Waits (at most `within`) until no client holds the pointer grabbed: the buttons pressed so
  // far have been delivered, not still held back by a window manager's grab or pressed into a
  // program's own (a menu that opened and keeps its grab costs the whole time).
  void wait_pointer_free(std::chrono::milliseconds within);

 private:
  explicit Input(XDisplay& display) : x_(&display) {}
  struct KeyPlace {
    KeyCode code = 0;
    bool shift = false;
  };
  void load_map();
  std::optional<KeyPlace> find(KeySymbol sym) const;
  // A keycode for a keysym the map lacks (a spare one, remapped); none when no spare is left.
  std::optional<KeyPlace> borrow(KeySymbol sym);
  std::optional<KeyPlace> place_of(KeySymbol sym);

  XDisplay* x_;
  int min_code_ = 0;
  int max_code_ = 0;
  int per_code_ = 0;
  std::vector<KeySym> map_;
  // Keycodes with no keysym at all, then those an earlier run gave a character.
  std::vector<KeyCode> spare_;
  std::size_t next_spare_ = 0;
  KeyCode shift_code_ = 0;
  const std::function<bool()>* before_reuse_ = nullptr;  // while type_text runs
  bool reuse_refused_ = false;
};

}  // namespace agent_desktop
