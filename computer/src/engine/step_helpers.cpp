#include "engine/step_helpers.h"

#include <fstream>
#include <iterator>

#include "orv/base64.h"
#include "common/image.h"

namespace orv::computer::engine {

std::expected<ToolImage, std::string> fit_picture_png(const std::filesystem::path& path, std::uint32_t largest_side) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("the picture file couldn't be opened"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("the picture file couldn't be read"));
  auto picture = decode_image(bytes);
  if (!picture) return std::unexpected(picture.error());
  if (largest_side == 0) largest_side = 1;
  if (picture->width > largest_side || picture->height > largest_side) {
    ImageSize size = fit_within(picture->width, picture->height, largest_side);
    *picture = resize_image(*picture, size.width, size.height);
  }
  auto png = encode_png(*picture);
  if (!png) return std::unexpected(png.error());
  return ToolImage{base64_encode(*png), "image/png", picture->width, picture->height};
}

}  // namespace orv::computer::engine
