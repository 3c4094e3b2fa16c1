// The screenshot job beside its floor, in one run on the same pictures: a 2880 x 1800
// desktop-like picture and a 2880 x 1800 noise picture, both PNG as a helper writes them.
//   job:   the relay's picture job, from the picture's bytes to the JPEG that is posted
//          (decode, shrink to 1280 x 800, plain RGB, JPEG)
//   floor: the same work from libraries alone: libpng's decode of the whole picture,
//          gdk-pixbuf's area shrink (the cheapest accurate one packaged in Debian), TurboJPEG
//          at quality 72, 4:4:4
// Milliseconds per picture in alternated rounds, so that a busy machine weighs on both alike:
// each side's minimum, median and maximum and the ratio job / floor of the medians. The shrink
// alone is timed too (no floor).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <png.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <random>

#include "command/screenshot_job.h"
#include "common/image.h"
#include "rounds.h"

namespace {

// Windows with title bars and lines of "text" over a smooth background, one photo-like area.
orv::RasterImage desktop_picture() {
  orv::RasterImage img{2880, 1800, 3, {}};
  img.pixels.resize(std::size_t(img.width) * img.height * 3);
  std::mt19937 rng(42);
  auto px = [&](std::uint32_t x, std::uint32_t y) { return &img.pixels[(std::size_t(y) * img.width + x) * 3]; };
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x) {
      auto* p = px(x, y);
      p[0] = std::uint8_t(40 + y / 20);
      p[1] = std::uint8_t(70 + x / 40);
      p[2] = std::uint8_t(140 + (x + y) / 60);
    }
  auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
    for (std::uint32_t y = y0; y < std::min(y0 + h, img.height); ++y)
      for (std::uint32_t x = x0; x < std::min(x0 + w, img.width); ++x) {
        auto* p = px(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  };
  for (int win = 0; win < 5; ++win) {
    std::uint32_t x0 = 100 + win * 480, y0 = 80 + win * 220, w = 1300, h = 900;
    fill(x0, y0, w, h, 250, 250, 250);
    fill(x0, y0, w, 56, 225, 225, 228);
    for (std::uint32_t line = 0; line < 36; ++line) {
      std::uint32_t x = x0 + 40;
      while (x < x0 + w - 80) {
        std::uint32_t word = 20 + rng() % 90;
        for (std::uint32_t c = 0; c + 3 < word; c += 14) fill(x + c, y0 + 90 + line * 22, 3 + rng() % 9, 14, 30, 30, 35);
        x += word + 12;
      }
    }
  }
  for (std::uint32_t y = 1200; y < 1700; ++y)
    for (std::uint32_t x = 2000; x < 2700; ++x) {
      auto* p = px(x, y);
      p[0] = std::uint8_t(128 + 100 * std::sin(x * 0.013) * std::cos(y * 0.017) + rng() % 16);
      p[1] = std::uint8_t(100 + 80 * std::sin((x + y) * 0.007) + rng() % 16);
      p[2] = std::uint8_t(90 + 60 * std::cos(x * 0.021) + rng() % 16);
    }
  return img;
}

orv::RasterImage noise_picture() {
  orv::RasterImage img{2880, 1800, 3, {}};
  img.pixels.resize(std::size_t(img.width) * img.height * 3);
  std::mt19937 rng(7);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng());
  return img;
}

std::size_t floor_jpeg(const std::string& png_bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png_bytes.data(), png_bytes.size())) return 0;
  img.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) return 0;
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
  GdkPixbuf* source = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h, w * 3, nullptr, nullptr);
  orv::ImageSize size = orv::fit_within(img.width, img.height, 1280);
  GdkPixbuf* shrunk = gdk_pixbuf_scale_simple(source, static_cast<int>(size.width), static_cast<int>(size.height),
                                              GDK_INTERP_TILES);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  tjCompress2(tj, gdk_pixbuf_get_pixels(shrunk), gdk_pixbuf_get_width(shrunk), gdk_pixbuf_get_rowstride(shrunk),
              gdk_pixbuf_get_height(shrunk), TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_444, 72, TJFLAG_ACCURATEDCT);
  tjFree(jpeg);
  tjDestroy(tj);
  g_object_unref(shrunk);
  g_object_unref(source);
  return jpeg_size;
}

void job_against_floor(benchmark::State& state, const orv::RasterImage& picture) {
  const std::string png = orv::encode_png(picture).value();
  orv::bench::compare_in_rounds(
      state, {11, 3, 1e3},
      {orv::bench::timed("floor_ms", [&] { return floor_jpeg(png) > 0; }),
       orv::bench::timed("job_ms", [&] {
         return orv::computer::encode_screenshot_jpeg(orv::computer::ToolImage{png, "image/png", {}, {}, {}})
             .has_value();
       })});
}

void BM_ScreenshotJobAgainstFloor_Desktop2880x1800(benchmark::State& state) {
  static const orv::RasterImage picture = desktop_picture();
  job_against_floor(state, picture);
}
BENCHMARK(BM_ScreenshotJobAgainstFloor_Desktop2880x1800)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenshotJobAgainstFloor_Noise2880x1800(benchmark::State& state) {
  static const orv::RasterImage picture = noise_picture();
  job_against_floor(state, picture);
}
BENCHMARK(BM_ScreenshotJobAgainstFloor_Noise2880x1800)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The shrink alone: 2880 x 1800 to 1280 x 800, RGB.
void BM_Shrink2880x1800To1280x800(benchmark::State& state) {
  static const orv::RasterImage picture = noise_picture();
  orv::bench::compare_in_rounds(state, {11, 5, 1e3}, {orv::bench::timed("shrink_ms", [&] {
                                  auto shrunk = orv::shrink_image(picture, 1280, 800);
                                  benchmark::DoNotOptimize(shrunk);
                                  return true;
                                })});
}
BENCHMARK(BM_Shrink2880x1800To1280x800)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
