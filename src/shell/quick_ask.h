// Quick ask: a small floating window ("quick-ask") that shows the web app's chat page over
// whatever the person is doing. It opens and closes with the global shortcut "Alt+Space" and the
// menus' quick-ask item, and hides itself as soon as it loses focus, so it is never left behind
// other windows. It is built on first use and afterwards only hidden and shown again; hiding keeps
// its page, and showing it again brings it back to the chat only when it has wandered off.
//
// Each showing centres it on the monitor under the mouse pointer (the primary monitor when the
// pointer is on none), pulled inside the monitor when it fits.
//
// Threads: everything here runs on the main thread; the window changes are requests that aren't
// waited for, the visibility, size and scale reads wait for the event loop's answer. A failed
// request is ignored without a log line; only a failed build is logged ("quick ask: {}").
#pragma once

#include <optional>

#include "platform/app.h"
#include "platform/shortcut.h"

namespace orv::app {

// The window's size when it is built, and the size placement assumes when it can't read it.
inline constexpr platform::LogicalSize kQuickAskSize{680, 520};
inline constexpr double kQuickAskCornerRadius = 14;

// Hides the window when it is showing; else shows it on the monitor under the pointer with the
// chat page, building it first when it doesn't exist yet (a failed build is logged and nothing is
// shown; the next toggle tries again).
void toggle_quick_ask(platform::App& app);
// Builds the window, hidden, at the chat page, with its event handler; the build error otherwise.
[[nodiscard]] platform::Result<void> create_quick_ask_window(platform::App& app);
// The "Alt+Space" handler: a press toggles, a release does nothing.
void on_quick_ask_shortcut(platform::App& app, platform::ShortcutState state);
// The window's event handler: losing the focus hides it; every other event is ignored.
void on_quick_ask_window_event(platform::App& app, const platform::WindowEvent& event);

// The window's logical size from its outer size in physical pixels and its scale factor;
// kQuickAskSize when either can't be read.
[[nodiscard]] platform::LogicalSize quick_ask_size(const platform::Result<platform::PhysicalSize>& outer,
                                                   const platform::Result<double>& scale_factor);
// The top-left corner that centres a window of that size on the area (both in logical points):
// per axis the window's extent is cut to the area's, and the position is the area's origin plus
// half the room left, rounded to the nearest whole number (halves away from zero).
[[nodiscard]] platform::LogicalPosition quick_ask_position(const platform::LogicalRect& area,
                                                           platform::LogicalSize window);

}  // namespace orv::app
