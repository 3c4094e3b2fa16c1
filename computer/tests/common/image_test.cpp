#include "common/image.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "orv/base64.h"

namespace orv {
namespace {

RasterImage gradient(std::uint32_t w, std::uint32_t h, int channels) {
  RasterImage img{w, h, channels, {}};
  img.pixels.resize(std::size_t(w) * h * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)).value(), s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  for (std::string bad : {"Zm8", "Zm8=\n", " Zm8=", "Zm=8", "Zm9v=", "Z===", "Zm-_", "Zm9=", "Zg=a"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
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
  }
}

TEST(Image, JpegDecodes) {
  RasterImage img = gradient(16, 8, 3);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, img.pixels.data(), 16, 0, 8, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0), 0);
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  auto decoded = decode_image(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 8u);
  EXPECT_EQ(decoded->channels, 3);
  EXPECT_EQ(read_image_info(bytes)->format, ImageFormat::Jpeg);
}

TEST(Image, SizeIsCheckedFromTheHeaderBeforeDecoding) {
  // A valid small PNG whose header is then rewritten to claim 20000 x 20000 pixels.
  std::string png = encode_png(gradient(4, 4, 3)).value();
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, 20000);
  put32(20, 20000);
  auto info = read_image_info(png);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->width, 20000u);
  auto decoded = decode_image(png);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), "the picture is too large");
  EXPECT_FALSE(decode_image(encode_png(gradient(100, 100, 3)).value(), 9999).has_value());
  EXPECT_TRUE(decode_image(encode_png(gradient(100, 100, 3)).value(), 10000).has_value());
  EXPECT_FALSE(decode_image("GIF89a....").has_value());
  EXPECT_FALSE(decode_image(png.substr(0, 20)).has_value());
}

TEST(Image, FittingAndResizing) {
  EXPECT_EQ(fit_within(2560, 1600, 1280).width, 1280u);
  EXPECT_EQ(fit_within(2560, 1600, 1280).height, 800u);
  EXPECT_EQ(fit_within(1000, 5000, 1280).width, 256u);
  EXPECT_EQ(fit_within(100000, 10, 1280).height, 1u);
  EXPECT_EQ(fit_within(1280, 1280, 1280).width, 1280u);

  RasterImage flat{4, 4, 3, std::vector<std::uint8_t>(48, 200)};
  RasterImage half = resize_image(flat, 2, 2);
  EXPECT_EQ(half.pixels, std::vector<std::uint8_t>(12, 200));
  RasterImage odd = resize_image(gradient(7, 3, 4), 3, 2);
  EXPECT_EQ(odd.width, 3u);
  EXPECT_EQ(odd.pixels.size(), 24u);
}

}  // namespace
}  // namespace orv
