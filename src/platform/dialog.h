// Message dialogs that never block their caller.
//
// show posts the dialog to the main thread and returns at once. The answer is delivered on a
// thread made for that dialog (the facility owns it and joins it at shutdown), so a handler may
// wait or start work there. A dialog that can't be shown, or that is dismissed, drops its
// handler without calling it: a caller waiting on a one-shot channel fed by the handler sees the
// channel close.
//
// A dialog with a parent holds that window until it goes: what the person does there (a click on
// its page, a key, closing it) reaches nothing, while the application's other windows and the
// tray stay usable. (The application may still close the window; its dialogs go with it.) A
// dialog takes the keyboard when it appears, with or without a window manager, unless another
// program has it (the person's next keys there would answer a question they haven't read); when
// it goes while it has it (answered or closed), its parent takes the keyboard back.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace orv::platform {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  // Button labels, the affirmative one first; empty means one "OK" button.
  std::vector<std::string> buttons;
  // The window the dialog is attached to; none for a free-standing dialog.
  std::optional<std::string> parent;
};

// The person's choice: the pressed button by position (0 first) and label. A dialog closed by
// its cancel key answers with neither.
struct DialogAnswer {
  std::optional<std::size_t> index;
  std::optional<std::string> label;
  bool operator==(const DialogAnswer&) const = default;
};

using DialogId = std::uint64_t;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Posts the dialog; its id, or an error when it could not be posted (the handler is dropped).
  virtual Result<DialogId> show(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) = 0;
  // Closes a dialog that is still open without an answer (its handler is dropped).
  virtual void dismiss(DialogId id) = 0;
};

}  // namespace orv::platform
