// Decoding of PNG, JPEG and WebP pictures into RGBA.
#include "platform/framework/image.h"

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/framework/image_files.h"

namespace ubo::platform {
namespace {

using test::jpeg_file;
using test::png_file;
using test::solid;
using test::test_pattern;
using test::webp_file;

// `pixel` repeated for every pixel of a width x height picture.
std::string repeated(const std::string& pixel, std::uint32_t width, std::uint32_t height) {
  std::string out;
  for (std::uint32_t i = 0; i < width * height; ++i) out += pixel;
  return out;
}

std::string lossy_webp(std::uint32_t width, std::uint32_t height, const std::string& rgba) {
  std::uint8_t* out = nullptr;
  std::size_t size =
      WebPEncodeRGBA(reinterpret_cast<const std::uint8_t*>(rgba.data()), static_cast<int>(width),
                     static_cast<int>(height), static_cast<int>(width * 4), 100, &out);
  if (size == 0) std::abort();
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return file;
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// The PNG with the size in its header changed, its checksum made good again.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = png_file(1, 1, solid(1, 1, 1, 2, 3));
  // Signature (8), then the IHDR chunk: length (4), "IHDR" (4), width, height, ..., CRC.
  put_be32(png, 16, width);
  put_be32(png, 20, height);
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put_be32(png, 29, static_cast<std::uint32_t>(crc));
  return png;
}

// The JPEG with the size in its frame header changed.
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = jpeg_file(8, 8, solid(8, 8, 9, 9, 9));
  auto sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) std::abort();
  // Marker (2), length (2), precision (1), height (2), width (2).
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// The largest difference between two RGBA buffers of one size.
int largest_difference(const std::string& a, const std::string& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    most = std::max(most, std::abs(int(static_cast<unsigned char>(a[i])) -
                                   int(static_cast<unsigned char>(b[i]))));
  return most;
}

TEST(ImageDecodeTest, PicturesOfEveryFormatComeBackAsRgba) {
  struct Case {
    std::string name, file;
    std::uint32_t width, height;
    std::string rgba;
    int tolerance;  // JPEG is lossy
  };
  const std::string pattern = test_pattern(5, 3);
  const std::vector<Case> cases = {
      {"png rgba", png_file(5, 3, pattern), 5, 3, pattern, 0},
      {"png grey", test::grey_png_file(2, 1, std::string("\x10\xF0", 2)), 2, 1,
       std::string("\x10\x10\x10\xFF\xF0\xF0\xF0\xFF", 8), 0},
      {"webp lossless", webp_file(5, 3, pattern), 5, 3, pattern, 0},
      {"jpeg rgb", jpeg_file(16, 16, solid(16, 16, 200, 30, 90)), 16, 16,
       solid(16, 16, 200, 30, 90), 2},
      {"jpeg grey", test::jpeg_file_of(JCS_GRAYSCALE, 1, 8, 8, repeated("\x4D", 8, 8)), 8, 8,
       solid(8, 8, 77, 77, 77), 1},
      // libjpeg writes an Adobe marker with CMYK, whose readers take the bytes as inverted
      // ink: (255, 0, 255, 255) is no cyan, full magenta, no yellow, no black.
      {"jpeg cmyk",
       test::jpeg_file_of(JCS_CMYK, 4, 8, 8, repeated(std::string("\xFF\x00\xFF\xFF", 4), 8, 8)), 8,
       8, solid(8, 8, 255, 0, 255), 2},
      {"webp lossy", lossy_webp(16, 16, solid(16, 16, 200, 30, 90)), 16, 16,
       solid(16, 16, 200, 30, 90), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.file);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    ASSERT_EQ(image->rgba.size(), c.rgba.size());
    EXPECT_LE(largest_difference(image->rgba, c.rgba), c.tolerance);
  }
}

TEST(ImageDecodeTest, DamagedUnknownAndOversizedPicturesAreRefused) {
  const std::string png = png_file(4, 4, test_pattern(4, 4));
  const std::string jpeg = jpeg_file(8, 8, test_pattern(8, 8));
  const std::string webp = webp_file(4, 4, test_pattern(4, 4));
  std::string bad_crc = png;
  bad_crc[20] ^= 1;
  struct Case {
    std::string name, file, error;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {"empty", "", "unsupported image format: expected PNG, JPEG or WebP"},
      {"text", "hello, world", "unsupported image format: expected PNG, JPEG or WebP"},
      {"gif", "GIF89a\x01\x00\x01\x00", "unsupported image format: expected PNG, JPEG or WebP"},
      {"riff without webp", "RIFF\x04\x00\x00\x00WAVE", "unsupported image format"},
      {"png signature only", png.substr(0, 8), "invalid PNG image: "},
      {"png cut short", png.substr(0, png.size() / 2), "invalid PNG image: "},
      {"png with a bad checksum", bad_crc, "invalid PNG image: "},
      {"jpeg start only", jpeg.substr(0, 3), "invalid JPEG image: "},
      {"jpeg headers only", jpeg.substr(0, 200), "invalid JPEG image: "},
      {"webp cut short", webp.substr(0, 20), "invalid WebP image: "},
      {"webp header only", std::string("RIFF\x04\x00\x00\x00WEBP", 12), "invalid WebP image: "},
      {"png too large", png_claiming(100000, 100000), "image of 100000x100000 pixels is too large"},
      {"jpeg too large", jpeg_claiming(65000, 65000), "image of 65000x65000 pixels is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.file);
    ASSERT_FALSE(image) << image->width << "x" << image->height;
    EXPECT_TRUE(image.error().starts_with(c.error)) << image.error();
  }
}

// A JPEG whose data ends early decodes as far as it goes, as the desktop's viewers show it.
TEST(ImageDecodeTest, AJpegCutInItsPictureDataDecodesWhatItHolds) {
  const std::string jpeg = jpeg_file(64, 64, solid(64, 64, 50, 100, 150));
  auto image = decode_image(jpeg.substr(0, jpeg.size() - 40));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 64u);
  EXPECT_EQ(image->rgba.size(), 64u * 64 * 4);
}

TEST(ImageEncodeTest, PngRoundTripAndTheCallersPixelLimit) {
  Image image{5, 3, test_pattern(5, 3)};
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_image(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 5u);
  EXPECT_EQ(back->height, 3u);
  EXPECT_EQ(back->rgba, image.rgba);
  // A caller's own limit counts before any pixel is decoded.
  EXPECT_EQ(decode_image(*png, 14).error(), "image of 5x3 pixels is too large");
  EXPECT_TRUE(decode_image(*png, 15));
  EXPECT_EQ(decode_image(jpeg_file(5, 3, image.rgba), 14).error(),
            "image of 5x3 pixels is too large");
  EXPECT_EQ(decode_image(webp_file(5, 3, image.rgba), 14).error(),
            "image of 5x3 pixels is too large");
  image.rgba.pop_back();
  EXPECT_FALSE(encode_png(image));
}

}  // namespace
}  // namespace ubo::platform
