#include "common/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace orv {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0; }
bool is_jpeg(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[2]) == 0xFF;
}

std::uint32_t read_be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(b[at + i])); };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

struct TjHandle {
  tjhandle h;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

std::expected<ImageInfo, std::string> jpeg_info(std::string_view bytes, int* colorspace) {
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::unexpected(std::string("the JPEG decoder could not be set up"));
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &cs) != 0) {
    return std::unexpected(std::string("the JPEG header could not be read: ") + tjGetErrorStr2(tj.h));
  }
  if (w <= 0 || h <= 0) return std::unexpected(std::string("the picture has no pixels"));
  if (colorspace) *colorspace = cs;
  return ImageInfo{ImageFormat::Jpeg, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<void, std::string> check_size(const ImageInfo& info, std::uint64_t max_pixels) {
  if (info.width == 0 || info.height == 0) return std::unexpected(std::string("the picture has no pixels"));
  if (std::uint64_t(info.width) * info.height > max_pixels) {
    return std::unexpected(std::string("the picture is too large"));
  }
  return {};
}

std::expected<RasterImage, std::string> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    std::string msg = std::string("the PNG picture could not be read: ") + img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  ImageInfo info{ImageFormat::Png, img.width, img.height};
  if (auto ok = check_size(info, max_pixels); !ok) {
    png_image_free(&img);
    return std::unexpected(ok.error());
  }
  // 8-bit samples in the picture's own grey/colour and alpha layout (palettes are expanded).
  img.format &= (PNG_FORMAT_FLAG_COLOR | PNG_FORMAT_FLAG_ALPHA);
  RasterImage out;
  out.width = img.width;
  out.height = img.height;
  out.channels = static_cast<int>(PNG_IMAGE_PIXEL_CHANNELS(img.format));
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string msg = std::string("the PNG picture could not be decoded: ") + img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  return out;
}

std::expected<RasterImage, std::string> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  int colorspace = 0;
  auto info = jpeg_info(bytes, &colorspace);
  if (!info) return std::unexpected(info.error());
  if (auto ok = check_size(*info, max_pixels); !ok) return std::unexpected(ok.error());
  TjHandle tj(tjInitDecompress());
  if (!tj.h) return std::unexpected(std::string("the JPEG decoder could not be set up"));
  bool grey = colorspace == TJCS_GRAY;
  RasterImage out;
  out.width = info->width;
  out.height = info->height;
  out.channels = grey ? 1 : 3;
  out.pixels.resize(std::size_t(out.width) * out.height * static_cast<std::size_t>(out.channels));
  if (tjDecompress2(tj.h, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()),
                    out.pixels.data(), static_cast<int>(out.width), 0, static_cast<int>(out.height),
                    grey ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0) {
    return std::unexpected(std::string("the JPEG picture could not be decoded: ") + tjGetErrorStr2(tj.h));
  }
  return out;
}

// For one destination index along an axis: the source span it covers, [start, end) in source units.
struct Span {
  std::uint32_t first;
  std::uint32_t last;  // inclusive
  double start;
  double end;
};

std::vector<Span> spans(std::uint32_t src, std::uint32_t dst) {
  std::vector<Span> out(dst);
  double ratio = double(src) / double(dst);
  for (std::uint32_t i = 0; i < dst; ++i) {
    double s = i * ratio, e = std::min(double(src), (i + 1) * ratio);
    auto first = static_cast<std::uint32_t>(std::floor(s));
    auto last = static_cast<std::uint32_t>(std::min<double>(src - 1, std::ceil(e) - 1));
    out[i] = Span{first, std::max(first, last), s, e};
  }
  return out;
}

double coverage(const Span& span, std::uint32_t k) {
  double lo = std::max(span.start, double(k)), hi = std::min(span.end, double(k) + 1);
  return std::max(0.0, hi - lo);
}

}  // namespace

std::expected<ImageInfo, std::string> read_image_info(std::string_view bytes) {
  if (is_png(bytes)) {
    if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") {
      return std::unexpected(std::string("the PNG header is incomplete"));
    }
    ImageInfo info{ImageFormat::Png, read_be32(bytes, 16), read_be32(bytes, 20)};
    if (info.width == 0 || info.height == 0) return std::unexpected(std::string("the picture has no pixels"));
    return info;
  }
  if (is_jpeg(bytes)) return jpeg_info(bytes, nullptr);
  return std::unexpected(std::string("the data is neither a PNG nor a JPEG picture"));
}

std::expected<RasterImage, std::string> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  auto info = read_image_info(bytes);
  if (!info) return std::unexpected(info.error());
  if (auto ok = check_size(*info, max_pixels); !ok) return std::unexpected(ok.error());
  return info->format == ImageFormat::Png ? decode_png(bytes, max_pixels) : decode_jpeg(bytes, max_pixels);
}

RasterImage resize_image(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  if (width == image.width && height == image.height) return image;
  const int ch = image.channels;
  const auto xs = spans(image.width, width);
  const auto ys = spans(image.height, height);
  RasterImage out;
  out.width = width;
  out.height = height;
  out.channels = ch;
  out.pixels.resize(std::size_t(width) * height * static_cast<std::size_t>(ch));
  std::vector<double> acc(static_cast<std::size_t>(ch));
  for (std::uint32_t y = 0; y < height; ++y) {
    const Span& sy = ys[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      const Span& sx = xs[x];
      std::fill(acc.begin(), acc.end(), 0.0);
      double total = 0;
      for (std::uint32_t v = sy.first; v <= sy.last; ++v) {
        double wy = coverage(sy, v);
        if (wy <= 0) continue;
        const std::uint8_t* row = image.pixels.data() + std::size_t(v) * image.width * static_cast<std::size_t>(ch);
        for (std::uint32_t u = sx.first; u <= sx.last; ++u) {
          double w = wy * coverage(sx, u);
          if (w <= 0) continue;
          const std::uint8_t* p = row + std::size_t(u) * static_cast<std::size_t>(ch);
          for (int c = 0; c < ch; ++c) acc[static_cast<std::size_t>(c)] += w * p[c];
          total += w;
        }
      }
      std::uint8_t* q = out.pixels.data() + (std::size_t(y) * width + x) * static_cast<std::size_t>(ch);
      for (int c = 0; c < ch; ++c) {
        double v = total > 0 ? acc[static_cast<std::size_t>(c)] / total : 0;
        q[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  double factor = std::min(double(max_side) / width, double(max_side) / height);
  auto side = [&](std::uint32_t s) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(s * factor)));
  };
  return {side(width), side(height)};
}

std::expected<std::string, std::string> encode_png(const RasterImage& image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = image.width;
  img.height = image.height;
  switch (image.channels) {
    case 1: img.format = PNG_FORMAT_GRAY; break;
    case 2: img.format = PNG_FORMAT_GA; break;
    case 3: img.format = PNG_FORMAT_RGB; break;
    case 4: img.format = PNG_FORMAT_RGBA; break;
    default: return std::unexpected(std::string("the picture has an unknown layout"));
  }
  if (image.pixels.size() != std::size_t(image.width) * image.height * static_cast<std::size_t>(image.channels)) {
    return std::unexpected(std::string("the picture's pixels do not match its size"));
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string msg = std::string("the PNG picture could not be written: ") + img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string msg = std::string("the PNG picture could not be written: ") + img.message;
    png_image_free(&img);
    return std::unexpected(msg);
  }
  out.resize(size);
  return out;
}

}  // namespace orv
