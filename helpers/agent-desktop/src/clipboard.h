// The CLIPBOARD selection. On X the clipboard is not stored anywhere: a program owns it and hands
// its contents to whoever asks. So a text this helper puts there is served by a small process of
// its own (this program run as "clipboard-serve"), which outlives the run: a session of its own,
// standard streams on /dev/null, no other descriptor, serving until another program takes the
// clipboard (or it is cleared, or the display ends). A new server taking the clipboard makes the
// previous one end, so there is one at a time. Large texts go in pieces (ICCCM's INCR).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "reply.h"
#include "x_display.h"

namespace agent_desktop {

inline constexpr std::size_t kMaxClipboardText = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxClipboardFile = 64 * 1024 * 1024;

using Deadline = std::chrono::steady_clock::time_point;

// {"text": ...} when the clipboard holds text; {} when it holds none.
[[nodiscard]] Result<Json> clipboard_text(XDisplay& display, Deadline deadline);
// Whether the clipboard holds anything, written to out_path: a PNG picture when it has one,
// another picture as it comes, or the text. {"found", "format", "path"}.
[[nodiscard]] Result<Json> clipboard_save(XDisplay& display, const std::string& out_path, Deadline deadline);
// Starts a clipboard server with the text and waits until it owns the clipboard.
[[nodiscard]] Result<void> clipboard_set(const std::string& text, Deadline deadline);
[[nodiscard]] Result<void> clipboard_clear(XDisplay& display);

// The server's own run: the text comes on standard input; "ok" (or "error <why>") goes to
// standard output once it owns the clipboard. Gives the exit status.
int serve_clipboard();

}  // namespace agent_desktop
