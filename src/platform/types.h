// Plain values shared by every facility of the platform layer: results, geometry, colours.
//
// Geometry follows desktop coordinates: x to the right, y downward, a window's position is its
// top-left corner. Physical values are device pixels; logical values are physical values
// divided by the monitor's scale factor.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace orv::platform {

// Every request and query of the platform layer fails with a short text in the platform's own
// words (or the backend's), which callers log or show as they see fit.
template <class T>
using Result = std::expected<T, std::string>;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
// A rectangle in logical points, origin at the top-left corner of the window's content.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
};

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

// A picture as raw pixels: four bytes a pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string pixels;  // width * height * 4 bytes
  [[nodiscard]] bool valid() const {
    return width > 0 && height > 0 && pixels.size() == static_cast<std::size_t>(width) * height * 4;
  }
  bool operator==(const RgbaImage&) const = default;
};

// Identifies a registered listener or handler, for removing it again.
using ListenerId = std::uint64_t;

}  // namespace orv::platform
