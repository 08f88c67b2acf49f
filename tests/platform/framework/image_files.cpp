#include "platform/framework/image_files.h"

#include <png.h>
#include <webp/encode.h>

#include <cstdio>
#include <cstdlib>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <vector>

namespace ubo::test {

namespace {

std::string png_of(std::uint32_t format, std::uint32_t width, std::uint32_t height,
                   const std::string& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    std::abort();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    std::abort();
  out.resize(size);
  return out;
}

}  // namespace

std::string png_file(std::uint32_t width, std::uint32_t height, const std::string& rgba) {
  return png_of(PNG_FORMAT_RGBA, width, height, rgba);
}

std::string grey_png_file(std::uint32_t width, std::uint32_t height, const std::string& grey) {
  return png_of(PNG_FORMAT_GRAY, width, height, grey);
}

std::string jpeg_file_of(int space, int components, std::uint32_t width, std::uint32_t height,
                         const std::string& pixels) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = static_cast<J_COLOR_SPACE>(space);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * components);
  while (c.next_scanline < height) {
    const char* src = pixels.data() + std::size_t{c.next_scanline} * row.size();
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>(src[i]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

std::string jpeg_file(std::uint32_t width, std::uint32_t height, const std::string& rgba) {
  std::string rgb;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) rgb.append(rgba, i, 3);
  return jpeg_file_of(JCS_RGB, 3, width, height, rgb);
}

std::string webp_file(std::uint32_t width, std::uint32_t height, const std::string& rgba) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const std::uint8_t*>(rgba.data()),
                                            static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(width * 4), &out);
  if (size == 0) std::abort();
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return file;
}

std::string test_pattern(std::uint32_t width, std::uint32_t height) {
  std::string rgba;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      rgba.push_back(static_cast<char>(x * 40 % 256));
      rgba.push_back(static_cast<char>(y * 40 % 256));
      rgba.push_back(static_cast<char>(200));
      rgba.push_back(static_cast<char>(x < 255 ? 255 - x : 0));
    }
  return rgba;
}

std::string solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                  std::uint8_t b) {
  std::string rgba;
  for (std::uint32_t i = 0; i < width * height; ++i) {
    rgba.push_back(static_cast<char>(r));
    rgba.push_back(static_cast<char>(g));
    rgba.push_back(static_cast<char>(b));
    rgba.push_back(static_cast<char>(255));
  }
  return rgba;
}

}  // namespace ubo::test
