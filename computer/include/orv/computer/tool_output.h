// What every step that ran produces, whoever ran it (desktop engines, browser engine,
// terminal runner, the relay's own tools). The relay moves it along to the posted result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orv/json.h"

namespace orv::computer {

struct ToolImage {
  std::string base64;     // standard Base64 of the image bytes
  std::string mime_type;  // e.g. "image/png"
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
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
