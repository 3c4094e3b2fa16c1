// Picture handling shared by the engines and the relay: header reading, bounded decoding with
// an area-averaging shrink done as the rows arrive, and PNG and JPEG encoding.
//
// Decoding is bounded before memory is spent: the size is read from the header first, and a
// picture of more than max_pixels, or with a side over kMaxImageSide, is refused before any
// pixel memory is allocated. Pictures are then read row by row: what is held is a few source
// rows and the (fitted) result, which grows with the rows actually present, so a short file
// claiming a huge picture fails at its end having cost little. Pictures that can only be read
// whole (interlaced PNG, progressive or multi-scan JPEG) are read only up to
// kMaxWholePictureBytes of decoder memory.
//
// Colours are kept as stored: 16-bit samples are scaled to 8 bits, and no gamma or colour
// profile is applied.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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
inline constexpr std::uint32_t kMaxImageSide = 65535;
inline constexpr std::size_t kMaxWholePictureBytes = 40 * 1024 * 1024;

// The format (recognised from the data) and size from the header alone.
[[nodiscard]] std::expected<ImageInfo, std::string> read_image_info(std::string_view bytes);

// The picture's own grey/colour and alpha layout, or plain RGB (alpha dropped, not blended;
// grey repeated in the three channels).
enum class PixelLayout { Own, Rgb };

// Decodes a PNG (palettes expanded, transparency kept as alpha) or a JPEG (grey or RGB),
// shrunk while it is read to fit within max_side x max_side (see fit_within).
[[nodiscard]] std::expected<RasterImage, std::string> decode_fitted(std::string_view bytes, std::uint32_t max_side,
                                                                   PixelLayout layout = PixelLayout::Own,
                                                                   std::uint64_t max_pixels = kMaxImagePixels);

// The whole picture at its own size.
[[nodiscard]] std::expected<RasterImage, std::string> decode_image(std::string_view bytes,
                                                                  std::uint64_t max_pixels = kMaxImagePixels);

// Area-averaging shrink to exactly width x height (each at least 1 and at most the image's
// own side; larger values are taken as the image's side). Integer arithmetic, separable.
[[nodiscard]] RasterImage shrink_image(const RasterImage& image, std::uint32_t width, std::uint32_t height);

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
