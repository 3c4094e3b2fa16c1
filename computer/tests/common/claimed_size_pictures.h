// Picture files whose headers claim another size than their data holds, as a broken or hostile
// helper might send them: the decoders must fail on them cheaply, and each picture path must
// fail as it does for any picture it can't read.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "common/image.h"

namespace orv::test {

// A JPEG of the picture (4:4:4, quality 90) with TurboJPEG's flags (TJFLAG_PROGRESSIVE, ...).
inline std::string jpeg_of(const RasterImage& img, int flags) {
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), TJPF_RGB,
                        &jpeg, &size, TJSAMP_444, 90, flags),
            0);
  std::string bytes(reinterpret_cast<char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(tj);
  return bytes;
}

inline void put_be16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>((v >> 8) & 0xFF);
  b[at + 1] = static_cast<char>(v & 0xFF);
}
inline void put_be32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}

// A PNG whose header is rewritten to claim another size, its checksum made right again.
inline std::string claim_png_size(std::string png, std::uint32_t w, std::uint32_t h) {
  put_be32(png, 16, w);
  put_be32(png, 20, h);
  put_be32(png, 29, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17)));
  return png;
}

// A JPEG whose frame header is rewritten to claim another size.
inline std::string claim_jpeg_size(std::string jpeg, std::uint32_t w, std::uint32_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(jpeg[k]); };
    if (b(i + 1) == 0xC0 || b(i + 1) == 0xC2) {
      put_be16(jpeg, i + 5, h);
      put_be16(jpeg, i + 7, w);
      return jpeg;
    }
    i += 2 + ((std::size_t(b(i + 2)) << 8) | b(i + 3));
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The two short files (under 2 KB) that claim 10000 x 10000 pixels: a plain PNG and a
// progressive JPEG, both of a 16 x 16 picture.
inline RasterImage small_claimed_picture() {
  RasterImage img{16, 16, 3, {}};
  img.pixels.resize(16 * 16 * 3);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7);
  return img;
}
inline std::string short_png_claiming_huge_size() {
  return claim_png_size(encode_png(small_claimed_picture()).value(), 10000, 10000);
}
inline std::string progressive_jpeg_claiming_huge_size() {
  return claim_jpeg_size(jpeg_of(small_claimed_picture(), TJFLAG_PROGRESSIVE), 10000, 10000);
}

}  // namespace orv::test
