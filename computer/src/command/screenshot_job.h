// Every picture a step hands back is re-encoded before posting: decoded (or taken as the pixels
// the step already fitted), shrunk to fit 1280 x 1280 as it is decoded, made plain RGB and
// written as a baseline 4:4:4 JPEG of at most 3,000,000 bytes (qualities 72, 50, 35 from the
// best down).
#pragma once

#include <optional>
#include <string>

#include "orv/computer/tool_output.h"

namespace orv::computer {

inline constexpr std::string_view kPictureNotSent = "\n\n(The picture couldn't be sent.)";

inline constexpr std::size_t kMaxJpegBytes = 3000000;

// The re-encoded picture, or nothing when it could not be made. max_bytes is the largest JPEG
// accepted (a parameter only so that tests can reach the lower qualities: a 1280 x 1280 JPEG
// of any content stays well under 3,000,000 bytes at quality 72).
[[nodiscard]] std::optional<ToolImage> encode_screenshot_jpeg(ToolImage picture,
                                                             std::size_t max_bytes = kMaxJpegBytes);

// An output without an image comes back unchanged; otherwise its image is replaced by the
// re-encoded one, or removed with a note appended to the text. Never fails.
[[nodiscard]] ToolOutput run_blocking_job(ToolOutput output);

}  // namespace orv::computer
