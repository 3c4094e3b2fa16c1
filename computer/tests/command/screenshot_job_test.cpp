/*
 * Tests the screenshot step's re-encoding. A picture given as PNG, JPEG or raw pixels is decoded,
 * its longer side is cut to 1280, and it is rewritten as a baseline JFIF JPEG with three
 * unsubsampled components, trying lower qualities when a byte limit is too tight. run_blocking_job
 * swaps a picture that cannot be encoded for a note in the text. Helpers build repeatable rasters
 * and walk the JPEG's marker segments, so the tests check the bytes themselves rather than only
 * the fields the encoder reports.
 */
#include "command/screenshot_job.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <random>

#include "orv/base64.h"
#include "common/claimed_size_pictures.h"
#include "common/image.h"

namespace orv::computer {
namespace {

// Each byte is (x + 3y + 50c) mod 256, so channels and rows differ; for example, pixel (1, 2)
// channel 1 holds 1 + 6 + 50 = 57.
RasterImage gradient(std::uint32_t w, std::uint32_t h, int channels) {
  RasterImage img{w, h, channels, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * channels);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        img.pixels[(static_cast<std::size_t>(y) * w + x) * channels + c] = static_cast<std::uint8_t>((x + y * 3 + c * 50) % 256);
  return img;
}

// A fixed seed gives the same bytes on every run; random pixels barely compress, which keeps the
// output sizes large.
RasterImage noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  RasterImage img{w, h, 3, {}};
  img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
  return img;
}

// A step's picture as a helper hands it over: the encoded file's bytes.
ToolImage picture_of(std::string bytes) { return ToolImage{std::move(bytes), "image/png", std::nullopt, std::nullopt, {}}; }
ToolImage png_picture(const RasterImage& img) { return picture_of(encode_png(img).value()); }

// Compresses tightly packed RGB rows (pitch 0 means width × 3 bytes) with 4:2:0 subsampling, so
// the input must have three channels.
std::string jpeg_bytes(const RasterImage& img, int quality) {
  tjhandle h = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(h, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB, &out, &size,
              TJSAMP_420, quality, 0);
  std::string bytes(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h);
  return bytes;
}

struct Frame {
  bool baseline = false;
  int components = 0;
  bool full_resolution = true;
  int width = 0, height = 0;
};

// Reads the JPEG's start-of-frame segment.
Frame read_frame(const std::string& jpeg) {
  Frame f;
  // The scan starts at 2 to skip the start-of-image marker. Each segment is 0xFF, a marker byte
  // and a big-endian length that counts itself and the payload, so the next segment starts at i +
  // 2 + len.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    if (b(i) != 0xFF) return f;
    unsigned marker = b(i + 1);
    std::size_t len = (b(i + 2) << 8) | b(i + 3);
    // Marker C0 is a baseline frame and C2 a progressive one. The payload holds precision, height,
    // width and the component count, then three bytes per component; the middle byte is its
    // sampling factors, and 0x11 means 1×1, i.e. no subsampling.
    if (marker == 0xC0 || marker == 0xC2) {
      f.baseline = marker == 0xC0;
      f.height = (b(i + 5) << 8) | b(i + 6);
      f.width = (b(i + 7) << 8) | b(i + 8);
      f.components = b(i + 9);
      for (int c = 0; c < f.components; ++c)
        if (b(i + 11 + c * 3) != 0x11) f.full_resolution = false;
      return f;
    }
    i += 2 + len;
  }
  return f;
}

// For example, 1000×3000 scales to 1280 / 3000 of its size, giving 426.7 wide, which comes out as
// 427. One-, two- and four-channel inputs all come out with three components.
TEST(ScreenshotJob, ShrinksToFitAndWritesBaseline444Jpeg) {
  struct Case {
    std::uint32_t w, h;
    int channels;
    std::uint32_t ew, eh;
  } cases[] = {
      {2560, 1600, 4, 1280, 800}, {1000, 3000, 3, 427, 1280}, {1280, 1280, 3, 1280, 1280},
      {1281, 10, 1, 1280, 10},    {3000, 1, 2, 1280, 1},
  };
  for (const auto& c : cases) {
    auto out = encode_screenshot_jpeg(png_picture(gradient(c.w, c.h, c.channels)));
    ASSERT_TRUE(out.has_value()) << c.w << "x" << c.h;
    EXPECT_EQ(out->mime_type, "image/jpeg");
    EXPECT_EQ(out->width, c.ew);
    EXPECT_EQ(out->height, c.eh);
    const std::string& jpeg = out->bytes;
    Frame f = read_frame(jpeg);
    EXPECT_TRUE(f.baseline);
    EXPECT_EQ(f.components, 3);
    EXPECT_TRUE(f.full_resolution) << "no chroma subsampling";
    EXPECT_EQ(f.width, static_cast<int>(c.ew));
    EXPECT_EQ(f.height, static_cast<int>(c.eh));
    // "JFIF" sits at offset 6: after the start-of-image marker, the APP0 marker and its length.
    EXPECT_EQ(jpeg.substr(6, 4), "JFIF");
  }
}

TEST(ScreenshotJob, ReadsJpegInputAndDropsAlphaWithoutBlending) {
  auto out = encode_screenshot_jpeg(picture_of(jpeg_bytes(gradient(64, 32, 3), 90)));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->width, 64u);

  // A fully transparent red picture stays red: alpha is dropped, not blended.
  RasterImage clear{16, 16, 4, {}};
  // Every pixel is full red with zero alpha.
  for (int i = 0; i < 16 * 16; ++i) clear.pixels.insert(clear.pixels.end(), {255, 0, 0, 0});
  auto red = encode_screenshot_jpeg(png_picture(clear));
  ASSERT_TRUE(red.has_value());
  // JPEG is lossy, so the checks allow a margin: the red channel stays near 255 and green near 0.
  auto decoded = decode_image(red->bytes).value();
  EXPECT_GT(decoded.pixels[0], 240);
  EXPECT_LT(decoded.pixels[1], 20);
}

// The first entry of the luminance quantisation table: 9 at quality 72, 16 at 50, 23 at 35.
int first_quant_entry(const std::string& jpeg) {
  for (std::size_t i = 2; i + 5 < jpeg.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    std::size_t len = (b(i + 2) << 8) | b(i + 3);
    if (b(i + 1) == 0xDB) return b(i + 5);
    i += 2 + len;
  }
  return -1;
}

// The default limit is kMaxJpegBytes. Each call lowers the limit to one byte under the previous
// output, which forces the next lower quality in turn; below the quality-35 size nothing is
// returned, and a limit equal to it is accepted.
TEST(ScreenshotJob, FallsBackToLowerQualitiesUntilItFits) {
  // Noise barely compresses; its sizes at the three qualities are far apart.
  ToolImage picture = png_picture(noise(1280, 1280, 7));
  auto best = encode_screenshot_jpeg(picture);
  ASSERT_TRUE(best.has_value());
  std::string q72 = best->bytes;
  EXPECT_EQ(first_quant_entry(q72), 9);
  EXPECT_LE(q72.size(), kMaxJpegBytes);

  auto fallback = encode_screenshot_jpeg(picture, q72.size() - 1);
  ASSERT_TRUE(fallback.has_value());
  std::string q50 = fallback->bytes;
  EXPECT_EQ(first_quant_entry(q50), 16);

  auto last = encode_screenshot_jpeg(picture, q50.size() - 1);
  ASSERT_TRUE(last.has_value());
  std::string q35 = last->bytes;
  EXPECT_EQ(first_quant_entry(q35), 23);
  EXPECT_FALSE(encode_screenshot_jpeg(picture, q35.size() - 1).has_value()) << "nothing fits: no picture";
  EXPECT_TRUE(encode_screenshot_jpeg(picture, q35.size()).has_value()) << "exactly the limit fits";
}

TEST(ScreenshotJob, BrokenInputsGiveNoPictureAndANote) {
  std::string good = encode_png(gradient(4, 4, 3)).value();
  // Garbage, a PNG cut short by one byte, GIF and WebP headers, a bare PNG signature, and empty
  // input are all refused.
  for (const std::string& bad : {std::string("not a picture"), good.substr(0, good.size() - 1), std::string("GIF89a..."),
                                 std::string("RIFF....WEBPVP8 "), std::string("\x89PNG\r\n\x1a\n", 8), std::string()}) {
    EXPECT_FALSE(encode_screenshot_jpeg(picture_of(bad)).has_value()) << bad.substr(0, 20);
  }
  // Pixels a step fitted must match the size it gives.
  ToolImage pixels{"", "", 2, 2, std::vector<std::uint8_t>(12, 7)};
  EXPECT_TRUE(encode_screenshot_jpeg(pixels).has_value());
  for (auto [w, h] : {std::pair{2u, 3u}, {3u, 2u}, {0u, 6u}, {12u, 0u}}) {
    pixels.width = w;
    pixels.height = h;
    EXPECT_FALSE(encode_screenshot_jpeg(pixels).has_value()) << w << "x" << h;
  }
  ToolOutput out{"", ToolImage{"@@@@", "image/png", 1, 1, {}}, Json{{"k", 1}}, false};
  // The image is dropped, and the note is appended after a blank line even when the text is empty.
  // The structured data and the failed flag pass through unchanged.
  ToolOutput after = run_blocking_job(out);
  EXPECT_EQ(after.text, "\n\n(The picture couldn't be sent.)");
  EXPECT_FALSE(after.image.has_value());
  EXPECT_EQ(after.structured, (Json{{"k", 1}}));
  EXPECT_FALSE(after.failed);
  // Short files claiming 10000 x 10000 pixels: refused cheaply, and the note replaces them.
  for (const std::string& huge : {test::short_png_claiming_huge_size(), test::progressive_jpeg_claiming_huge_size()}) {
    ToolOutput claimed = run_blocking_job(ToolOutput{"shot", picture_of(huge), std::nullopt, false});
    EXPECT_EQ(claimed.text, "shot\n\n(The picture couldn't be sent.)") << huge.substr(0, 4);
    EXPECT_FALSE(claimed.image.has_value());
    EXPECT_FALSE(claimed.failed);
  }
  // Output without a picture comes back with its text untouched.
  ToolOutput plain = text_output("no picture");
  EXPECT_EQ(run_blocking_job(plain).text, "no picture");
}

}  // namespace
}  // namespace orv::computer
