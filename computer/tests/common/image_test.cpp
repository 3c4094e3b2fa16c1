/*
 * Tests base64, PNG and JPEG decoding, the size checks made before decoding, fitting and
 * shrinking. Test pictures are built in memory as deterministic gradients or seeded noise. Some
 * files are written with libpng or TurboJPEG to get layouts encode_png never produces, and some
 * have their headers rewritten to claim sizes their data doesn't hold. Shrinking is checked
 * against a double-precision area average, which it may miss by at most one level per sample.
 */
#include "common/image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

#include "common/claimed_size_pictures.h"
#include "orv/base64.h"

namespace orv {
namespace {

using test::claim_jpeg_size;
using test::claim_png_size;
using test::jpeg_of;

// Samples are i*7 wrapped to a byte, so neighbouring samples differ. The cast to size_t before
// multiplying keeps the sample count from overflowing 32 bits.
RasterImage gradient(std::uint32_t w, std::uint32_t h, int channels) {
  RasterImage img{w, h, channels, {}};
  img.pixels.resize(std::size_t(w) * h * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}

// A fixed seed gives the same picture on every run; each sample is the low byte of one draw.
RasterImage noise(std::uint32_t w, std::uint32_t h, int channels, unsigned seed) {
  RasterImage img{w, h, channels, {}};
  img.pixels.resize(std::size_t(w) * h * static_cast<std::size_t>(channels));
  std::mt19937 rng(seed);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
  return img;
}

// The area average in double precision, exact up to rounding: the reference the integer shrink
// is held to.
RasterImage reference_resize(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  // first and last are the source pixels a destination pixel touches; start and end are its exact
  // fractional bounds in source pixels.
  struct Span {
    std::uint32_t first, last;
    double start, end;
  };
  // For 5 source pixels into 2, the ratio is 2.5: pixel 0 spans 0..2.5 over pixels 0 to 2, and
  // pixel 1 spans 2.5..5 over pixels 2 to 4.
  auto spans = [](std::uint32_t src, std::uint32_t dst) {
    std::vector<Span> out(dst);
    double ratio = double(src) / double(dst);
    for (std::uint32_t i = 0; i < dst; ++i) {
      double s = i * ratio, e = std::min(double(src), (i + 1) * ratio);
      auto first = static_cast<std::uint32_t>(std::floor(s));
      // The min with src-1 keeps rounding at the far edge from indexing past the last source
      // pixel.
      auto last = static_cast<std::uint32_t>(std::min<double>(src - 1, std::ceil(e) - 1));
      out[i] = Span{first, std::max(first, last), s, e};
    }
    return out;
  };
  // This is the overlap of a span with source pixel [k, k+1); for the span 2.5..5, pixel 2 gets
  // weight 0.5 and pixels 3 and 4 get 1.
  auto coverage = [](const Span& span, std::uint32_t k) {
    return std::max(0.0, std::min(span.end, double(k) + 1) - std::max(span.start, double(k)));
  };
  const auto ch = static_cast<std::size_t>(image.channels);
  const auto xs = spans(image.width, width);
  const auto ys = spans(image.height, height);
  RasterImage out{width, height, image.channels, std::vector<std::uint8_t>(std::size_t(width) * height * ch)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Four slots cover the widest layout, RGBA.
      double acc[4] = {};
      double total = 0;
      for (std::uint32_t v = ys[y].first; v <= ys[y].last; ++v) {
        for (std::uint32_t u = xs[x].first; u <= xs[x].last; ++u) {
          double w = coverage(ys[y], v) * coverage(xs[x], u);
          const std::uint8_t* p = image.pixels.data() + (std::size_t(v) * image.width + u) * ch;
          for (std::size_t c = 0; c < ch; ++c) acc[c] += w * p[c];
          total += w;
        }
      }
      for (std::size_t c = 0; c < ch; ++c) {
        // Dividing by the summed weights gives the mean, and lround rounds halves up.
        out.pixels[(std::size_t(y) * width + x) * ch + c] = static_cast<std::uint8_t>(std::lround(acc[c] / total));
      }
    }
  }
  return out;
}

// Both pictures must have the same number of samples.
int largest_difference(const RasterImage& a, const RasterImage& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return most;
}

struct PngOptions {
  int bit_depth;
  int color_type;
  bool interlaced;
  // nullopt writes no gAMA chunk at all.
  std::optional<double> gamma;
};

// A PNG written with libpng's own writer, for layouts the library never writes itself.
std::string write_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& samples, PngOptions o) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng's output is sent to this callback, which appends it to out through the io pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, o.bit_depth, o.color_type, o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (o.gamma) png_set_gAMA(png, info, *o.gamma);
  png_write_info(png, info);
  // The stride comes from the buffer size, so samples must hold exactly h packed rows; for 4
  // pixels of 2-bit grey that is one byte per row.
  const std::size_t stride = samples.size() / h;
  std::vector<png_bytep> rows(h);
  // The const_cast is only for libpng's row type; writing reads the rows and doesn't change them.
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = const_cast<png_bytep>(samples.data() + y * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(Base64, RoundTripAndStrictDecoding) {
  // Lengths 0 to 6 cover every padding case, and the last string adds a NUL and high bytes.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // Among the strings refused are ones with missing padding, surrounding whitespace, padding in
  // the middle or in excess, the URL-safe alphabet, non-zero leftover bits, data after padding and
  // a non-alphabet byte.
  for (std::string bad : {"Zm8", "Zm8=\n", " Zm8=", "Zm=8", "Zm9v=", "Z===", "Zm-_", "Zm9=", "Zg=a", "Zm9v\xffm9v", "====",
                          "Zm9vZm9v*m9v"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  std::string all(3 * 256, '\0');
  // 37 shares no factor with 256, so i*37 runs through all 256 byte values in each of the three
  // rounds.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i * 37);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

TEST(Image, PngKeepsItsColourTypeThroughDecodeAndEncode) {
  for (int channels : {1, 2, 3, 4}) {
    RasterImage img = gradient(7, 5, channels);
    auto png = encode_png(img);
    ASSERT_TRUE(png.has_value());
    auto info = read_image_info(*png);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->format, ImageFormat::Png);
    EXPECT_EQ(info->width, 7u);
    EXPECT_EQ(info->height, 5u);
    auto back = decode_image(*png);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->channels, channels);
    EXPECT_EQ(back->pixels, img.pixels);
    // As plain RGB: alpha dropped, grey repeated.
    auto rgb = decode_fitted(*png, 100, PixelLayout::Rgb);
    ASSERT_TRUE(rgb.has_value());
    EXPECT_EQ(rgb->channels, 3);
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < img.pixels.size(); i += static_cast<std::size_t>(channels)) {
      const std::uint8_t* p = &img.pixels[i];
      // Grey and grey-with-alpha repeat the grey value; RGB and RGBA keep their first three
      // samples.
      if (channels <= 2) expected.insert(expected.end(), {p[0], p[0], p[0]});
      else expected.insert(expected.end(), {p[0], p[1], p[2]});
    }
    EXPECT_EQ(rgb->pixels, expected);
  }
}

TEST(Image, PngColoursAreKeptAsStored) {
  // 16 bits without gamma data, 8 bits with a gAMA chunk, palette with transparency, 2-bit grey,
  // and an interlaced picture: the stored values, scaled to 8 bits, with no gamma applied.
  auto be16 = [](std::vector<std::uint8_t>& v, std::uint16_t x) { v.insert(v.end(), {std::uint8_t(x >> 8), std::uint8_t(x)}); };
  std::vector<std::uint8_t> wide;
  for (int i = 0; i < 4; ++i) {
    // 123*257 is 0x7B7B, which scales down to exactly 123 at 8 bits.
    be16(wide, 123 * 257);
    be16(wide, 45 * 257);
    be16(wide, 210 * 257);
  }
  auto deep = decode_image(write_png(2, 2, wide, {16, PNG_COLOR_TYPE_RGB, false, std::nullopt}));
  ASSERT_TRUE(deep.has_value()) << deep.error();
  EXPECT_EQ(deep->pixels, (std::vector<std::uint8_t>{123, 45, 210, 123, 45, 210, 123, 45, 210, 123, 45, 210}));

  std::vector<std::uint8_t> plain = {123, 45, 210, 123, 45, 210};
  // A gamma of 1.0 in the file must leave the stored values untouched.
  auto gamma = decode_image(write_png(2, 1, plain, {8, PNG_COLOR_TYPE_RGB, false, 1.0}));
  ASSERT_TRUE(gamma.has_value()) << gamma.error();
  EXPECT_EQ(gamma->pixels, plain);

  // One byte packs four 2-bit pixels, 0 to 3, which scale by 85 to 0, 85, 170 and 255.
  auto grey = decode_image(write_png(4, 1, {0b00011011}, {2, PNG_COLOR_TYPE_GRAY, false, std::nullopt}));
  ASSERT_TRUE(grey.has_value()) << grey.error();
  EXPECT_EQ(grey->channels, 1);
  EXPECT_EQ(grey->pixels, (std::vector<std::uint8_t>{0, 85, 170, 255}));

  RasterImage big = noise(41, 29, 3, 5);
  auto interlaced = decode_image(write_png(41, 29, big.pixels, {8, PNG_COLOR_TYPE_RGB, true, std::nullopt}));
  ASSERT_TRUE(interlaced.has_value()) << interlaced.error();
  EXPECT_EQ(interlaced->pixels, big.pixels);
  // 41x29 fitted into 20 gives 20x14, because 29*20/41 is about 14.1. The result must match
  // shrink_image exactly, not just closely.
  auto fitted = decode_fitted(write_png(41, 29, big.pixels, {8, PNG_COLOR_TYPE_RGB, true, std::nullopt}), 20);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->pixels, shrink_image(big, 20, 14).pixels);
}

TEST(Image, JpegDecodes) {
  RasterImage img = gradient(16, 8, 3);
  // JPEG is lossy, so only the size, channels and format are checked, not the pixels.
  for (int flags : {0, TJFLAG_PROGRESSIVE}) {
    std::string bytes = jpeg_of(img, flags);
    auto decoded = decode_image(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, 16u);
    EXPECT_EQ(decoded->height, 8u);
    EXPECT_EQ(decoded->channels, 3);
    EXPECT_EQ(read_image_info(bytes)->format, ImageFormat::Jpeg);
    EXPECT_FALSE(decode_image(bytes.substr(0, bytes.size() / 2)).has_value()) << "cut short";
  }
}

TEST(Image, SizeIsCheckedFromTheHeaderBeforeDecoding) {
  // A valid small PNG whose header is then rewritten to claim 20000 x 20000 pixels.
  std::string png = claim_png_size(encode_png(gradient(4, 4, 3)).value(), 20000, 20000);
  auto info = read_image_info(png);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 20000u);
  auto decoded = decode_image(png);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "the picture is too large");
  // The second argument limits the pixel count, inclusively: 100x100 is 10000 pixels, refused at
  // 9999 and accepted at 10000.
  EXPECT_FALSE(decode_image(encode_png(gradient(100, 100, 3)).value(), 9999).has_value());
  EXPECT_TRUE(decode_image(encode_png(gradient(100, 100, 3)).value(), 10000).has_value());
  EXPECT_FALSE(decode_image("GIF89a....").has_value());
  // Twenty bytes end inside the header, before the height at bytes 20 to 23, so the file can't be
  // read.
  EXPECT_FALSE(decode_image(png.substr(0, 20)).has_value());
  // A side past the limit, however few pixels.
  std::string thin = claim_png_size(encode_png(gradient(4, 1, 3)).value(), kMaxImageSide + 1, 1);
  EXPECT_EQ(decode_image(thin).error(), "the picture is too large");
}

// Short files claiming 10000 x 10000 pixels: a plain PNG and a baseline JPEG fail at the end of
// their data (memory follows the rows present); pictures read whole are refused up front.
TEST(Image, ShortFilesClaimingHugePicturesFailCheaply) {
  RasterImage small = gradient(16, 16, 3);
  std::string png = test::short_png_claiming_huge_size();
  std::string interlaced =
      claim_png_size(write_png(16, 16, small.pixels, {8, PNG_COLOR_TYPE_RGB, true, std::nullopt}), 10000, 10000);
  struct Row {
    const char* name;
    std::string bytes;
    std::string error;
  } rows[] = {
      {"png", png, "the PNG picture could not be decoded: "},
      {"interlaced png", interlaced, "the picture is too large"},
      {"baseline jpeg", claim_jpeg_size(jpeg_of(small, 0), 10000, 10000), "the JPEG picture could not be decoded: "},
      {"progressive jpeg", test::progressive_jpeg_claiming_huge_size(),
       "the JPEG picture could not be decoded: the picture is too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_LT(row.bytes.size(), 2048u);
    // ~0u imposes no practical fit, so the failures don't depend on a fitted size being small.
    for (std::uint32_t side : {1280u, ~0u}) {
      auto decoded = decode_fitted(row.bytes, side);
      ASSERT_FALSE(decoded.has_value());
      // Only the prefix is compared, because the decoder's own message may follow it.
      EXPECT_EQ(decoded.error().substr(0, row.error.size()), row.error);
    }
  }
}

TEST(Image, FittingAndShrinking) {
  // 2560x1600 halves to 1280x800.
  EXPECT_EQ(fit_within(2560, 1600, 1280).width, 1280u);
  EXPECT_EQ(fit_within(2560, 1600, 1280).height, 800u);
  // The long side, 5000, becomes 1280, and 1000*1280/5000 gives 256.
  EXPECT_EQ(fit_within(1000, 5000, 1280).width, 256u);
  // 10*1280/100000 is 0.128, which is held at 1 so no side reaches zero.
  EXPECT_EQ(fit_within(100000, 10, 1280).height, 1u);
  EXPECT_EQ(fit_within(1280, 1280, 1280).width, 1280u);

  RasterImage flat{4, 4, 3, std::vector<std::uint8_t>(48, 200)};
  EXPECT_EQ(shrink_image(flat, 2, 2).pixels, std::vector<std::uint8_t>(12, 200));
  RasterImage odd = shrink_image(gradient(7, 3, 4), 3, 2);
  EXPECT_EQ(odd.width, 3u);
  EXPECT_EQ(odd.pixels.size(), 24u);
  // A target larger than the picture leaves its size unchanged; shrink_image never enlarges.
  RasterImage same = shrink_image(flat, 9, 9);
  EXPECT_EQ(same.width, 4u);
}

// The integer shrink stays within one level of the exact area average, for every layout, for
// ratios whole and not, small and large; decoding with a fit gives the same pixels.
TEST(Image, ShrinkStaysWithinOneLevelOfTheExactAverage) {
  struct Row {
    std::uint32_t w, h, dw, dh;
  } rows[] = {{2880, 1800, 1280, 800}, {100, 100, 50, 50}, {101, 67, 37, 19}, {3000, 7, 1280, 3},
              {7, 3000, 3, 1280},     {640, 480, 639, 479}, {999, 5, 1, 1},   {1500, 1500, 1280, 1280}};
  for (const auto& row : rows) {
    for (int channels : {1, 2, 3, 4}) {
      SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h) + " to " + std::to_string(row.dw) + "x" +
                   std::to_string(row.dh) + ", " + std::to_string(channels) + " channels");
      // Pictures over a million pixels are checked only for 3 channels, to keep the reference's
      // running time down.
      if (row.w * row.h > 1000000 && channels != 3) continue;  // the reference is slow
      // The seed differs between rows, so each size gets different noise.
      RasterImage picture = noise(row.w, row.h, channels, row.w + row.dw);
      RasterImage shrunk = shrink_image(picture, row.dw, row.dh);
      ASSERT_EQ(shrunk.width, row.dw);
      ASSERT_EQ(shrunk.height, row.dh);
      ASSERT_EQ(shrunk.pixels.size(), std::size_t(row.dw) * row.dh * static_cast<std::size_t>(channels));
      EXPECT_LE(largest_difference(shrunk, reference_resize(picture, row.dw, row.dh)), 1);
    }
  }
  RasterImage picture = noise(2560, 1600, 3, 9);
  auto fitted = decode_fitted(encode_png(picture).value(), 1280);
  ASSERT_TRUE(fitted.has_value());
  // Decoding with a fit of 1280 must give exactly the pixels of shrinking the full picture to
  // 1280x800.
  EXPECT_EQ(fitted->pixels, shrink_image(picture, 1280, 800).pixels);
}

}  // namespace
}  // namespace orv
