/*
 * Reads a picture file under a size cap and decodes it shrunk to fit a square bound, returning its
 * RGB pixels and size as a ToolImage; the in-memory variant does the decoding.
 */
#include "engine/step_helpers.h"

#include "common/image.h"
#include "common/read_file.h"

namespace orv::computer::engine {

std::expected<ToolImage, std::string> fit_picture(const std::filesystem::path& path, std::uint32_t largest_side) {
  auto bytes = read_file_bounded(path, kMaxPictureFileBytes);
  // Any failure of the bounded read gives this one fixed message.
  if (!bytes) return std::unexpected(std::string("the picture file couldn't be read"));
  return fit_picture_bytes(*bytes, largest_side);
}

std::expected<ToolImage, std::string> fit_picture_bytes(std::string_view bytes, std::uint32_t largest_side) {
  // A largest_side of 0 is raised to 1, so the decoder never gets a zero bound.
  auto picture = decode_fitted(bytes, std::max<std::uint32_t>(largest_side, 1), PixelLayout::Rgb);
  if (!picture) return std::unexpected(picture.error());
  ToolImage image;
  image.width = picture->width;
  image.height = picture->height;
  image.rgb_pixels = std::move(picture->pixels);
  return image;
}

}  // namespace orv::computer::engine
