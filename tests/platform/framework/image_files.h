// Picture files that the image tests build themselves: small RGBA pictures written as PNG,
// JPEG and lossless WebP with the same libraries that the launcher decodes them with.
#pragma once

#include <cstdint>
#include <string>

namespace ubo::test {

// `rgba` holds width x height pixels, four bytes each, rows top to bottom.
std::string png_file(std::uint32_t width, std::uint32_t height, const std::string& rgba);
// One byte of grey per pixel.
std::string grey_png_file(std::uint32_t width, std::uint32_t height, const std::string& grey);
// Alpha is dropped; quality 100, so a picture of one colour reads back within a step or two.
std::string jpeg_file(std::uint32_t width, std::uint32_t height, const std::string& rgba);
// A JPEG in the colour space `space` (a J_COLOR_SPACE: 1 grey, 2 RGB, 4 CMYK) of
// `components` bytes per pixel in `pixels`.
std::string jpeg_file_of(int space, int components, std::uint32_t width, std::uint32_t height,
                         const std::string& pixels);
std::string webp_file(std::uint32_t width, std::uint32_t height, const std::string& rgba);

// Small files whose headers declare width x height pixels while their data holds a few: a
// PNG of one pixel (its header's checksum made good), a JPEG of 8 x 8 (up to 65535 a side)
// and a lossless WebP of one pixel (up to 16384 a side).
std::string png_claiming(std::uint32_t width, std::uint32_t height);
std::string jpeg_claiming(std::uint16_t width, std::uint16_t height);
std::string webp_claiming(std::uint32_t width, std::uint32_t height);

// A picture in which pixel (x, y) is (x*40 mod 256, y*40 mod 256, 200, 255 - x), so that no
// two pixels of a picture up to 6 x 6 agree.
std::string test_pattern(std::uint32_t width, std::uint32_t height);
// One colour all over.
std::string solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b);

}  // namespace ubo::test
