#include "command/screenshot_job.h"

#include <turbojpeg.h>

#include <memory>

#include "common/image.h"

namespace orv::computer {
namespace {

constexpr std::uint32_t kMaxSide = 1280;
constexpr int kQualities[] = {72, 50, 35};

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

// The picture as plain RGB within kMaxSide: the step's own fitted pixels, or its bytes decoded.
std::optional<RasterImage> fitted_pixels(ToolImage& picture) {
  if (picture.rgb_pixels.empty()) {
    auto decoded = decode_fitted(picture.bytes, kMaxSide, PixelLayout::Rgb);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  RasterImage image{picture.width.value_or(0), picture.height.value_or(0), 3, std::move(picture.rgb_pixels)};
  const std::size_t row = std::size_t(image.width) * 3;
  if (row == 0 || image.height == 0 || image.pixels.size() % row != 0 || image.pixels.size() / row != image.height) {
    return std::nullopt;
  }
  if (image.width > kMaxSide || image.height > kMaxSide) {
    ImageSize size = fit_within(image.width, image.height, kMaxSide);
    image = shrink_image(image, size.width, size.height);
  }
  return image;
}

}  // namespace

std::optional<ToolImage> encode_screenshot_jpeg(ToolImage picture, std::size_t max_bytes) {
  auto image = fitted_pixels(picture);
  if (!image) return std::nullopt;

  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  for (int quality : kQualities) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Baseline (not progressive), all three components at full resolution.
    int rc = tjCompress2(handle.get(), image->pixels.data(), static_cast<int>(image->width), 0,
                         static_cast<int>(image->height), TJPF_RGB, &jpeg, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, [](unsigned char* p) { tjFree(p); });
    if (rc != 0) return std::nullopt;
    if (size <= max_bytes) {
      ToolImage out;
      out.bytes.assign(reinterpret_cast<const char*>(jpeg), size);
      out.mime_type = "image/jpeg";
      out.width = image->width;
      out.height = image->height;
      return out;
    }
  }
  return std::nullopt;
}

ToolOutput run_blocking_job(ToolOutput output) {
  if (!output.image) return output;
  std::optional<ToolImage> image;
  try {
    image = encode_screenshot_jpeg(std::move(*output.image));
  } catch (const std::exception&) {
    image.reset();
  }
  if (image) {
    output.image = std::move(*image);
  } else {
    output.image.reset();
    output.text += kPictureNotSent;
  }
  return output;
}

}  // namespace orv::computer
