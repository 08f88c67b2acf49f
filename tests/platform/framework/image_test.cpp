// Decoding of PNG, JPEG and WebP pictures into RGBA.
#include "platform/framework/image.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/framework/image_files.h"

namespace ubo::platform {
namespace {

using test::jpeg_claiming;
using test::jpeg_file;
using test::png_claiming;
using test::png_file;
using test::solid;
using test::test_pattern;
using test::webp_claiming;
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
      {"png too large", png_claiming(100000, 100000), "image too large (100000x100000)"},
      {"jpeg too large", jpeg_claiming(65000, 65000), "image too large (65000x65000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.file);
    ASSERT_FALSE(image) << image->width << "x" << image->height;
    EXPECT_TRUE(image.error().starts_with(c.error)) << image.error();
  }
}

// A side of more than 4096 pixels is refused on what the header declares, whatever the data
// holds; 4096 on both sides gets past the header and stands or falls by its data.
TEST(ImageDecodeTest, AHeaderDeclaringMoreThan4096PixelsASideIsRefused) {
  struct Case {
    std::string name, file, error;
  };
  const std::vector<Case> refused = {
      {"png wide", png_claiming(4097, 1), "image too large (4097x1)"},
      {"png tall", png_claiming(1, 4097), "image too large (1x4097)"},
      {"png both", png_claiming(4097, 4097), "image too large (4097x4097)"},
      {"jpeg wide", jpeg_claiming(4097, 8), "image too large (4097x8)"},
      {"jpeg tall", jpeg_claiming(8, 4097), "image too large (8x4097)"},
      {"webp wide", webp_claiming(4097, 1), "image too large (4097x1)"},
      {"webp tall", webp_claiming(1, 4097), "image too large (1x4097)"},
      {"webp both", webp_claiming(4097, 4097), "image too large (4097x4097)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto image = decode_image(c.file);
    ASSERT_FALSE(image) << image->width << "x" << image->height;
    EXPECT_EQ(image.error(), c.error);
    // Even a caller's own larger allowance does not lift it.
    EXPECT_EQ(decode_image(c.file, std::uint64_t{1} << 40).error(), c.error);
  }
  const std::vector<std::string> at_the_limit = {png_claiming(4096, 4096), png_claiming(4096, 1),
                                                 jpeg_claiming(4096, 4096),
                                                 webp_claiming(4096, 4096)};
  for (const std::string& file : at_the_limit) {
    auto image = decode_image(file);
    if (image) {
      EXPECT_EQ(image->width, 4096u);
      continue;
    }
    EXPECT_TRUE(image.error().starts_with("invalid ")) << image.error();
  }
  // The JPEG's missing data decodes as far as it goes, as any cut JPEG does.
  auto jpeg = decode_image(jpeg_claiming(4096, 4096));
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->height, 4096u);
}

// A PNG that is kept as it stands is judged by its IHDR alone: the same limit and text as a
// decoded one, and nothing else of the file is looked at.
TEST(ImageDecodeTest, APngsDeclaredSizeIsReadWithoutDecoding) {
  struct Case {
    std::string name, file, error;  // error empty: passes
  };
  const std::string small = png_file(2, 2, test_pattern(2, 2));
  std::string cut_after_ihdr = png_claiming(11000, 11000).substr(0, 24);
  const std::vector<Case> cases = {
      {"wide", png_claiming(4097, 1), "image too large (4097x1)"},
      {"tall", png_claiming(1, 4097), "image too large (1x4097)"},
      {"both", png_claiming(11000, 11000), "image too large (11000x11000)"},
      {"cut after its size", cut_after_ihdr, "image too large (11000x11000)"},
      {"widest", png_claiming(0xFFFFFFFF, 1), "image too large (4294967295x1)"},
      {"at the limit", png_claiming(4096, 4096), ""},
      {"small", small, ""},
      {"cut inside its size", cut_after_ihdr.substr(0, 23), ""},
      {"no IHDR first", std::string("\x89PNG\r\n\x1A\n", 8) + "garbage after the signature", ""},
      {"not a PNG", jpeg_claiming(8000, 8000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status checked = check_png_declared_size(c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
    EXPECT_TRUE(is_image_too_large(Error{checked.error()}));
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
