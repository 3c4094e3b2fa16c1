// Picture handling shared by the engines and the relay: header reading, bounded decoding,
// resizing and encoding of PNG and JPEG pictures.
//
// Decoding is bounded: the size is read from the header first, and a picture of more than
// max_pixels is refused before any pixel memory is allocated.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

enum class ImageFormat { Png, Jpeg };

struct ImageInfo {
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// 8-bit samples, rows top to bottom, no padding. channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA.
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;
};

inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

// The format (recognised from the data) and size from the header alone.
[[nodiscard]] std::expected<ImageInfo, std::string> read_image_info(std::string_view bytes);

// Decodes a PNG (keeping grey/colour and alpha, 8 bits per sample) or a JPEG (grey or RGB).
[[nodiscard]] std::expected<RasterImage, std::string> decode_image(std::string_view bytes,
                                                                  std::uint64_t max_pixels = kMaxImagePixels);

// Area-averaging resize to exactly width x height (both at least 1).
[[nodiscard]] RasterImage resize_image(const RasterImage& image, std::uint32_t width, std::uint32_t height);

// The size that fits within max_side x max_side keeping the aspect ratio (each side rounded to
// the nearest pixel, at least 1); the size itself when it already fits.
struct ImageSize {
  std::uint32_t width;
  std::uint32_t height;
};
[[nodiscard]] ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// PNG in the image's own colour type.
[[nodiscard]] std::expected<std::string, std::string> encode_png(const RasterImage& image);

}  // namespace orv
