// Pictures of the screen: a rectangle of the root window read with MIT-SHM (XGetImage where the
// server offers no shared memory), as 8-bit RGB. Parts of the rectangle off the screen are
// black, so the picture always covers exactly the rectangle asked for. Written as PNG with
// zlib's fastest setting: the caller shrinks and re-encodes it anyway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop_api.h"
#include "reply.h"
#include "x_display.h"

namespace agent_desktop {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes a pixel
};

inline constexpr std::int64_t kMaxPictureSide = 16384;
// An 8K screen and some room: past this a picture's memory isn't worth it.
inline constexpr std::int64_t kMaxPicturePixels = 48LL * 1024 * 1024;

[[nodiscard]] Result<Image> capture(XDisplay& display, const Rect& area);

// Writes the picture as a new file at path (owner-only access; an existing file is replaced,
// a symbolic link is not followed).
[[nodiscard]] Result<void> write_png(const std::string& path, const Image& image);

}  // namespace agent_desktop
