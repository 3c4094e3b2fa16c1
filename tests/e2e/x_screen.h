// What an X server's screen shows, for the whole-process tests (apart so that Xlib's macros stay
// out of the tests themselves).
#pragma once

#include <string>
#include <vector>

namespace orv::test {

// The colours (0xRRGGBB) shown down the middle column of a window, top to bottom, as far as it
// is on the screen; empty when the display or the window can't be read.
[[nodiscard]] std::vector<unsigned long> middle_column(const std::string& display, unsigned long window);

}  // namespace orv::test
