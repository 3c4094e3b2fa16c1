// What every step that ran produces, whoever ran it (desktop engines, browser engine,
// terminal runner, the relay's own tools). The relay moves it along to the posted result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orv/json.h"

namespace orv::computer {

// A picture travels as its bytes (or its pixels) from the step to the relay's picture job,
// which makes it the JPEG that is posted; Base64 is only the posted form.
struct ToolImage {
  std::string bytes;      // the encoded picture as the helper gave it (PNG, JPEG), not Base64
  std::string mime_type;  // e.g. "image/png"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // A picture the step has already decoded and fitted: plain 8-bit RGB, width x height, rows
  // top to bottom. bytes is then empty; the job encodes these pixels as they are.
  std::vector<std::uint8_t> rgb_pixels;
};

struct ToolOutput {
  std::string text;
  std::optional<ToolImage> image;
  std::optional<Json> structured;
  // The step ran but the engine, helper or tool reported that it failed.
  bool failed = false;
  // Failed because the step was cut off part way, at its time limit (or, for a page step, by the
  // browser changing while it ran): it may or may not have acted.
  bool timed_out = false;
};

[[nodiscard]] inline ToolOutput text_output(std::string text) {
  return ToolOutput{std::move(text), std::nullopt, std::nullopt, false};
}
[[nodiscard]] inline ToolOutput error_output(std::string text) {
  return ToolOutput{std::move(text), std::nullopt, std::nullopt, true};
}
[[nodiscard]] inline ToolOutput timed_out_output(std::string text) {
  return ToolOutput{std::move(text), std::nullopt, std::nullopt, true, true};
}

}  // namespace orv::computer
