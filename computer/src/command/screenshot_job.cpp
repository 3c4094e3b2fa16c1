#include "command/screenshot_job.h"

#include <turbojpeg.h>

#include <memory>

#include "orv/base64.h"
#include "common/image.h"
#include "orv/unicode_text.h"

namespace orv::computer {
namespace {

constexpr std::uint32_t kMaxSide = 1280;
constexpr int kQualities[] = {72, 50, 35};

// Plain 8-bit RGB: alpha dropped (not blended), grey expanded to three equal channels.
RasterImage to_rgb(const RasterImage& in) {
  if (in.channels == 3) return in;
  RasterImage out;
  out.width = in.width;
  out.height = in.height;
  out.channels = 3;
  std::size_t n = static_cast<std::size_t>(in.width) * in.height;
  out.pixels.resize(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = &in.pixels[i * in.channels];
    std::uint8_t* q = &out.pixels[i * 3];
    if (in.channels <= 2) {
      q[0] = q[1] = q[2] = p[0];
    } else {
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  return out;
}

struct TjFree {
  void operator()(void* h) const { tjDestroy(h); }
};

}  // namespace

std::optional<ToolImage> encode_screenshot_jpeg(std::string base64_text, std::size_t max_bytes) {
  auto bytes = base64_decode(trim_white_space(base64_text));
  if (!bytes) return std::nullopt;
  auto decoded = decode_image(*bytes);
  if (!decoded) return std::nullopt;
  RasterImage image = std::move(*decoded);
  if (image.width > kMaxSide || image.height > kMaxSide) {
    ImageSize size = fit_within(image.width, image.height, kMaxSide);
    image = resize_image(image, size.width, size.height);
  }
  image = to_rgb(image);

  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  for (int quality : kQualities) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // Baseline (not progressive), all three components at full resolution.
    int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                         static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, [](unsigned char* p) { tjFree(p); });
    if (rc != 0) return std::nullopt;
    if (size <= max_bytes) {
      return ToolImage{base64_encode(std::string_view(reinterpret_cast<const char*>(jpeg), size)), "image/jpeg",
                       image.width, image.height};
    }
  }
  return std::nullopt;
}

ToolOutput run_blocking_job(ToolOutput output) {
  if (!output.image) return output;
  std::optional<ToolImage> image;
  try {
    image = encode_screenshot_jpeg(std::move(output.image->base64));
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
