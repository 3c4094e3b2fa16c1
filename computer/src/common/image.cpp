#include "common/image.h"

#include <png.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <optional>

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

std::string too_large() { return "the picture is too large"; }

std::optional<std::string> check_size(std::uint32_t width, std::uint32_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return std::string("the picture has no pixels");
  if (width > kMaxImageSide || height > kMaxImageSide || std::uint64_t(width) * height > max_pixels) return too_large();
  return std::nullopt;
}

// ---- the shrink

// Weights are fixed point with kWeightBits fractional bits; the weights of one destination
// pixel along an axis add up to exactly 1 << kWeightBits.
constexpr int kWeightBits = 14;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;

// For each destination index along an axis: the source indices it covers and their weights
// (the share of the source pixel inside the destination pixel, normalised).
struct AxisWeights {
  std::vector<std::uint32_t> first;   // per destination index
  std::vector<std::uint32_t> count;   // per destination index
  std::vector<std::uint32_t> offset;  // per destination index, into weight
  std::vector<std::uint32_t> weight;
};

// src >= dst >= 1. In units where a source pixel is dst long and a destination pixel src long,
// destination i covers [i*src, (i+1)*src) and source k covers [k*dst, (k+1)*dst): the overlaps
// are whole numbers that add up to src for each destination pixel.
AxisWeights axis_weights(std::uint32_t src, std::uint32_t dst) {
  AxisWeights a;
  a.first.resize(dst);
  a.count.resize(dst);
  a.offset.resize(dst);
  a.weight.reserve(std::size_t(src) + dst);
  const std::uint64_t s = src, d = dst;
  for (std::uint64_t i = 0; i < d; ++i) {
    const std::uint64_t lo = i * s, hi = (i + 1) * s;
    const std::uint64_t k0 = lo / d, k1 = (hi - 1) / d;
    a.first[i] = static_cast<std::uint32_t>(k0);
    a.count[i] = static_cast<std::uint32_t>(k1 - k0 + 1);
    a.offset[i] = static_cast<std::uint32_t>(a.weight.size());
    // Cumulative rounding keeps the sum exact and each weight within one unit of its share.
    std::uint64_t covered = 0, given = 0;
    for (std::uint64_t k = k0; k <= k1; ++k) {
      covered += std::min((k + 1) * d, hi) - std::max(k * d, lo);
      std::uint64_t upto = (covered * kWeightOne + s / 2) / s;
      a.weight.push_back(static_cast<std::uint32_t>(upto - given));
      given = upto;
    }
  }
  return a;
}

// Shrinks rows as they arrive: each source row is added, weighted, into the one or two
// destination rows it covers (full width, vectorisable); a finished destination row is then
// averaged across (the horizontal pass). Holds two rows of sums.
class AreaShrinker {
 public:
  AreaShrinker(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t dst_w, std::uint32_t dst_h, int channels,
               std::vector<std::uint8_t>& out)
      : src_w_(src_w),
        dst_w_(dst_w),
        dst_h_(dst_h),
        ch_(static_cast<std::size_t>(channels)),
        xs_(axis_weights(src_w, dst_w)),
        ys_(axis_weights(src_h, dst_h)),
        out_(out) {
    const std::size_t n = std::size_t(src_w) * ch_;
    cur_.assign(n, 0);
    next_.assign(n, 0);
  }

  void add_row(const std::uint8_t* row) {
    const std::size_t n = cur_.size();
    // The destination row under way and, when this source row reaches into it, the next.
    const std::uint32_t y = y_;
    const std::uint32_t k = v_ - ys_.first[y];
    const std::uint32_t w0 = k < ys_.count[y] ? ys_.weight[ys_.offset[y] + k] : 0;
    accumulate(cur_.data(), row, n, w0);
    const bool last_of_y = v_ == ys_.first[y] + ys_.count[y] - 1;
    if (last_of_y && y + 1 < dst_h_ && ys_.first[y + 1] == v_) {
      accumulate(next_.data(), row, n, ys_.weight[ys_.offset[y + 1]]);
    }
    ++v_;
    if (last_of_y) {
      emit_row();
      std::swap(cur_, next_);
      std::fill(next_.begin(), next_.end(), 0u);
      ++y_;
    }
  }

 private:
  static void accumulate(std::uint32_t* __restrict acc, const std::uint8_t* __restrict row, std::size_t n,
                         std::uint32_t w) {
    const auto weight = static_cast<std::uint16_t>(w);
    for (std::size_t i = 0; i < n; ++i) acc[i] += std::uint32_t(row[i]) * weight;
  }

  void emit_row() {
    const std::size_t at = out_.size();
    out_.resize(at + std::size_t(dst_w_) * ch_);
    std::uint8_t* q = out_.data() + at;
    switch (ch_) {
      case 1: across<1>(q); break;
      case 2: across<2>(q); break;
      case 3: across<3>(q); break;
      default: across<4>(q); break;
    }
  }

  // Sums are at most 255 << kWeightBits per sample, weighted again across: 64 bits.
  template <int C>
  void across(std::uint8_t* q) const {
    constexpr int kShift = 2 * kWeightBits;
    constexpr std::uint64_t kHalf = std::uint64_t{1} << (kShift - 1);
    for (std::uint32_t x = 0; x < dst_w_; ++x) {
      const std::uint32_t* w = xs_.weight.data() + xs_.offset[x];
      const std::uint32_t* p = cur_.data() + std::size_t(xs_.first[x]) * C;
      std::uint64_t sum[C] = {};
      for (std::uint32_t k = 0; k < xs_.count[x]; ++k) {
        for (int c = 0; c < C; ++c) sum[c] += std::uint64_t(w[k]) * p[std::size_t(k) * C + c];
      }
      for (int c = 0; c < C; ++c) q[std::size_t(x) * C + c] = static_cast<std::uint8_t>((sum[c] + kHalf) >> kShift);
    }
  }

  std::uint32_t src_w_, dst_w_, dst_h_;
  std::size_t ch_;
  AxisWeights xs_, ys_;
  std::vector<std::uint8_t>& out_;
  std::vector<std::uint32_t> cur_, next_;
  std::uint32_t v_ = 0;  // source rows added
  std::uint32_t y_ = 0;  // destination rows finished
};

constexpr std::size_t kReservedFitBytes = 8 * 1024 * 1024;

// Where decoded rows go: straight into the result, or through the shrink.
class RowTarget {
 public:
  RowTarget(std::uint32_t width, std::uint32_t height, int channels, ImageSize size, RasterImage& out)
      : width_(width), out_(out) {
    out_.width = size.width;
    out_.height = size.height;
    out_.channels = channels;
    const std::size_t total = std::size_t(size.width) * size.height * static_cast<std::size_t>(channels);
    // Memory follows the rows that arrive; a small fitted result is held at once.
    if (size.width != width || size.height != height) {
      out_.pixels.reserve(std::min(total, kReservedFitBytes));
      shrinker_.emplace(width, height, size.width, size.height, channels, out_.pixels);
    }
  }
  void add_row(const std::uint8_t* row) {
    if (shrinker_) {
      shrinker_->add_row(row);
    } else {
      out_.pixels.insert(out_.pixels.end(), row, row + std::size_t(width_) * static_cast<std::size_t>(out_.channels));
    }
  }

 private:
  std::uint32_t width_;
  RasterImage& out_;
  std::optional<AreaShrinker> shrinker_;
};

// ---- PNG

// Chunks that say nothing about the pixels as stored are skipped unread (gamma and colour
// profiles among them: the stored values are the picture).
constexpr png_byte kIgnoredPngChunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0"
                                         "sTER\0tEXt\0tIME\0zTXt";

struct PngReader {
  std::string_view bytes;
  std::size_t at = 0;
  char message[200] = {};
};

void png_read_from(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (length > r->bytes.size() - r->at) png_error(png, "the data ends early");
  std::memcpy(data, r->bytes.data() + r->at, length);
  r->at += length;
}

void png_on_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message);
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// What the PNG reader hands back to its caller after the header: the size and layout, or an
// error text. Kept free of C++ objects across setjmp: libpng's errors long-jump here.
struct PngHeader {
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  bool interlaced = false;
};

// Sets the reader up and reads the header with its transforms. False on error (message set).
bool png_start(PngState& s, PngReader& r, PixelLayout layout, PngHeader& h) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &r, &png_read_from);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kIgnoredPngChunks,
                              static_cast<int>(std::count(std::begin(kIgnoredPngChunks), std::end(kIgnoredPngChunks), 0)));
  png_set_user_limits(s.png, kMaxImageSide, kMaxImageSide);
  png_set_chunk_malloc_max(s.png, 1024 * 1024);
  png_read_info(s.png, s.info);
  const int color = png_get_color_type(s.png, s.info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(s.png, s.info) < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (png_get_valid(s.png, s.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s.png);
  png_set_scale_16(s.png);
  if (layout == PixelLayout::Rgb) {
    png_set_strip_alpha(s.png);
    png_set_gray_to_rgb(s.png);
  }
  h.interlaced = png_get_interlace_type(s.png, s.info) != PNG_INTERLACE_NONE;
  if (h.interlaced) png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  h.width = png_get_image_width(s.png, s.info);
  h.height = png_get_image_height(s.png, s.info);
  h.channels = png_get_channels(s.png, s.info);
  return true;
}

// Reads the rows one at a time into target (or, interlaced, whole into `whole` first).
bool png_rows(PngState& s, const PngHeader& h, png_bytep row, png_bytepp whole_rows, RowTarget& target) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  if (whole_rows != nullptr) {
    png_read_image(s.png, whole_rows);
    for (std::uint32_t y = 0; y < h.height; ++y) target.add_row(whole_rows[y]);
  } else {
    for (std::uint32_t y = 0; y < h.height; ++y) {
      png_read_row(s.png, row, nullptr);
      target.add_row(row);
    }
  }
  png_read_end(s.png, nullptr);  // the picture must be whole: its last chunk read and checked
  return true;
}

std::expected<RasterImage, std::string> decode_png(std::string_view bytes, std::uint32_t max_side, PixelLayout layout,
                                                   std::uint64_t max_pixels) {
  PngReader reader{bytes};
  PngState s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, &png_on_error, &png_on_warning);
  if (s.png != nullptr) s.info = png_create_info_struct(s.png);
  if (s.png == nullptr || s.info == nullptr) return std::unexpected(std::string("the PNG reader could not be set up"));
  PngHeader h;
  if (!png_start(s, reader, layout, h)) {
    return std::unexpected(std::string("the PNG picture could not be read: ") + reader.message);
  }
  if (auto e = check_size(h.width, h.height, max_pixels)) return std::unexpected(*e);
  const std::size_t row_bytes = std::size_t(h.width) * static_cast<std::size_t>(h.channels);
  std::vector<png_byte> row, whole;
  std::vector<png_bytep> whole_rows;
  if (h.interlaced) {
    if (row_bytes * h.height > kMaxWholePictureBytes) return std::unexpected(too_large());
    whole.resize(row_bytes * h.height);
    whole_rows.resize(h.height);
    for (std::uint32_t y = 0; y < h.height; ++y) whole_rows[y] = whole.data() + y * row_bytes;
  } else {
    row.resize(row_bytes);
  }
  RasterImage out;
  RowTarget target(h.width, h.height, h.channels, fit_within(h.width, h.height, max_side), out);
  if (!png_rows(s, h, row.data(), h.interlaced ? whole_rows.data() : nullptr, target)) {
    return std::unexpected(std::string("the PNG picture could not be decoded: ") + reader.message);
  }
  return out;
}

// ---- JPEG

// The most scans a progressive picture may have: more only costs time, never adds detail.
constexpr int kMaxJpegScans = 500;

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_on_error(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// A warning (corrupt or missing data) ends the decoding as an error does.
void jpeg_on_message(j_common_ptr cinfo, int level) {
  if (level < 0) jpeg_on_error(cinfo);
}

void jpeg_on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->is_decompressor && d->input_scan_number > kMaxJpegScans) {
    std::snprintf(reinterpret_cast<JpegErrors*>(cinfo->err)->message, JMSG_LENGTH_MAX, "too many scans");
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
  }
}

struct JpegState {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  bool created = false;
  ~JpegState() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpeg_header(JpegState& s, std::string_view bytes) {
  if (setjmp(s.errors.jump)) return false;
  s.cinfo.err = jpeg_std_error(&s.errors.mgr);
  s.errors.mgr.error_exit = &jpeg_on_error;
  s.errors.mgr.emit_message = &jpeg_on_message;
  jpeg_create_decompress(&s.cinfo);
  s.created = true;
  s.progress.progress_monitor = &jpeg_on_progress;
  s.cinfo.progress = &s.progress;
  // Coefficients of progressive and multi-scan pictures are held whole: bounded here. The
  // decoder has no backing store, so a picture needing more is refused before it is allocated.
  s.cinfo.mem->max_memory_to_use = static_cast<long>(kMaxWholePictureBytes);
  jpeg_mem_src(&s.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&s.cinfo, TRUE);
  return true;
}

bool jpeg_rows(JpegState& s, JSAMPROW row, RowTarget* target) {
  if (setjmp(s.errors.jump)) return false;
  if (target == nullptr) {
    jpeg_start_decompress(&s.cinfo);
    return true;
  }
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    if (jpeg_read_scanlines(&s.cinfo, &row, 1) != 1) return false;
    target->add_row(row);
  }
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

std::expected<RasterImage, std::string> decode_jpeg(std::string_view bytes, std::uint32_t max_side, PixelLayout layout,
                                                    std::uint64_t max_pixels) {
  JpegState s;
  if (!jpeg_header(s, bytes)) {
    return std::unexpected(std::string("the JPEG header could not be read: ") + s.errors.message);
  }
  if (auto e = check_size(s.cinfo.image_width, s.cinfo.image_height, max_pixels)) return std::unexpected(*e);
  const bool grey = s.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  s.cinfo.out_color_space = grey && layout == PixelLayout::Own ? JCS_GRAYSCALE : JCS_RGB;
  s.cinfo.dct_method = JDCT_ISLOW;
  if (!jpeg_rows(s, nullptr, nullptr)) {
    const int code = s.errors.mgr.msg_code;
    std::string why = code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY ? too_large() : s.errors.message;
    return std::unexpected(std::string("the JPEG picture could not be decoded: ") + why);
  }
  const auto channels = static_cast<int>(s.cinfo.output_components);
  std::vector<JSAMPLE> row(std::size_t(s.cinfo.output_width) * static_cast<std::size_t>(channels));
  RasterImage out;
  RowTarget target(s.cinfo.output_width, s.cinfo.output_height, channels,
                   fit_within(s.cinfo.output_width, s.cinfo.output_height, max_side), out);
  if (!jpeg_rows(s, row.data(), &target)) {
    return std::unexpected(std::string("the JPEG picture could not be decoded: ") + s.errors.message);
  }
  return out;
}

// ---- PNG writing

struct PngWriter {
  std::string out;
  char message[200] = {};
};

void png_write_to(png_structp png, png_bytep data, png_size_t length) {
  static_cast<PngWriter*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), length);
}
void png_flush_none(png_structp) {}

void png_on_write_error(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  std::snprintf(w->message, sizeof w->message, "%s", message);
  png_longjmp(png, 1);
}

bool png_write_all(png_structp png, png_infop info, const RasterImage& image, int color_type, PngWriter& w) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &w, &png_write_to, &png_flush_none);
  png_set_IHDR(png, info, image.width, image.height, 8, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(image.width) * static_cast<std::size_t>(image.channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  }
  png_write_end(png, nullptr);
  return true;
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
  if (is_jpeg(bytes)) {
    JpegState s;
    if (!jpeg_header(s, bytes)) {
      return std::unexpected(std::string("the JPEG header could not be read: ") + s.errors.message);
    }
    if (s.cinfo.image_width == 0 || s.cinfo.image_height == 0) {
      return std::unexpected(std::string("the picture has no pixels"));
    }
    return ImageInfo{ImageFormat::Jpeg, s.cinfo.image_width, s.cinfo.image_height};
  }
  return std::unexpected(std::string("the data is neither a PNG nor a JPEG picture"));
}

std::expected<RasterImage, std::string> decode_fitted(std::string_view bytes, std::uint32_t max_side,
                                                      PixelLayout layout, std::uint64_t max_pixels) {
  auto info = read_image_info(bytes);
  if (!info) return std::unexpected(info.error());
  if (auto e = check_size(info->width, info->height, max_pixels)) return std::unexpected(*e);
  max_side = std::max<std::uint32_t>(max_side, 1);
  return info->format == ImageFormat::Png ? decode_png(bytes, max_side, layout, max_pixels)
                                          : decode_jpeg(bytes, max_side, layout, max_pixels);
}

std::expected<RasterImage, std::string> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  return decode_fitted(bytes, std::numeric_limits<std::uint32_t>::max(), PixelLayout::Own, max_pixels);
}

RasterImage shrink_image(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  width = std::clamp<std::uint32_t>(width, 1, std::max<std::uint32_t>(image.width, 1));
  height = std::clamp<std::uint32_t>(height, 1, std::max<std::uint32_t>(image.height, 1));
  if ((width == image.width && height == image.height) || image.width == 0 || image.height == 0) return image;
  RasterImage out;
  RowTarget target(image.width, image.height, image.channels, ImageSize{width, height}, out);
  const std::size_t stride = std::size_t(image.width) * static_cast<std::size_t>(image.channels);
  for (std::uint32_t y = 0; y < image.height; ++y) target.add_row(image.pixels.data() + y * stride);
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
  int color_type = 0;
  switch (image.channels) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 2: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: return std::unexpected(std::string("the picture has an unknown layout"));
  }
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * static_cast<std::size_t>(image.channels)) {
    return std::unexpected(std::string("the picture's pixels do not match its size"));
  }
  PngWriter w;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, &png_on_write_error, &png_on_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  bool ok = info != nullptr && png_write_all(png, info, image, color_type, w);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return std::unexpected(std::string("the PNG picture could not be written: ") + w.message);
  return std::move(w.out);
}

}  // namespace orv
