/*
 * Encodes raw pixel strings into complete picture files held in memory, and makes small files
 * whose headers declare other dimensions than their data holds. The latter start from a tiny file
 * made by the ordinary encoders here, then overwrite the size fields at byte offsets that depend
 * on the layout those encoders write. Pixel strings are not measured against width and height, so
 * the caller must pass enough bytes. A PNG or WebP encoding failure ends the process.
 */
#include "platform/framework/image_files.h"

#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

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
  // With no output buffer, this pass only works out the size needed; the row stride of 0 means
  // that rows lie back to back.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr))
    std::abort();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    std::abort();
  // The second pass sets `size` to the bytes really written, so anything beyond them is cut off.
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
  // The error handler must be in place before the compressor is created, because creation itself
  // can report errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Starting from a null buffer, libjpeg allocates and grows the memory itself; `buffer` and
  // `size` are final only after jpeg_finish_compress, and the caller frees the buffer.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = components;
  c.in_color_space = static_cast<J_COLOR_SPACE>(space);
  // The defaults depend on in_color_space, so that must be set first.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(std::size_t{width} * components);
  // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the source
  // row.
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
  // An incomplete last pixel is left out: 8 bytes give two RGB triples, 7 bytes only one.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) rgb.append(rgba, i, 3);
  return jpeg_file_of(JCS_RGB, 3, width, height, rgb);
}

std::string webp_file(std::uint32_t width, std::uint32_t height, const std::string& rgba) {
  std::uint8_t* out = nullptr;
  // The default lossless settings may change the colour of pixels whose alpha is 0, so only pixels
  // with some opacity are sure to come back exactly.
  std::size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const std::uint8_t*>(rgba.data()),
                                            static_cast<int>(width), static_cast<int>(height),
                                            static_cast<int>(width * 4), &out);
  if (size == 0) std::abort();
  std::string file(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return file;
}

namespace {

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
  // Highest byte first, as PNG stores numbers: 4097 becomes 00 00 10 01.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = png_file(1, 1, solid(1, 1, 1, 2, 3));
  // Signature (8), then the IHDR chunk: length (4), "IHDR" (4), width, height, ..., CRC.
  put_be32(png, 16, width);
  put_be32(png, 20, height);
  // A chunk's CRC covers its type and data but not its length: 4 + 13 = 17 bytes from offset 12,
  // which puts the stored CRC at 29.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put_be32(png, 29, static_cast<std::uint32_t>(crc));
  return png;
}

std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = jpeg_file(8, 8, solid(8, 8, 9, 9, 9));
  // FF C0 marks a baseline frame header, the kind jpeg_file_of produces.
  auto sof = jpeg.find("\xFF\xC0");
  if (sof == std::string::npos) std::abort();
  // Marker (2), length (2), precision (1), height (2), width (2).
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

std::string webp_claiming(std::uint32_t width, std::uint32_t height) {
  std::string webp = webp_file(1, 1, solid(1, 1, 1, 2, 3));
  // "RIFF", size, "WEBP", "VP8L", chunk size, the signature byte 0x2F, then 32 bits read
  // from the lowest: width - 1 (14 bits), height - 1 (14 bits), alpha (1), version (3).
  if (webp.compare(12, 4, "VP8L") != 0 || webp[20] != '\x2F') std::abort();
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i)
    bits |= std::uint32_t{static_cast<unsigned char>(webp[21 + i])} << (8 * i);
  // Keeps the alpha and version bits and replaces both sizes. For 4097 x 1 the low 28 bits become
  // 0x1000; a side of 16385 would wrap round to declare 1.
  bits = (bits & 0xF0000000u) | ((height - 1) & 0x3FFFu) << 14 | ((width - 1) & 0x3FFFu);
  for (int i = 0; i < 4; ++i) webp[21 + i] = static_cast<char>(bits >> (8 * i));
  return webp;
}

std::string test_pattern(std::uint32_t width, std::uint32_t height) {
  std::string rgba;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      rgba.push_back(static_cast<char>(x * 40 % 256));
      rgba.push_back(static_cast<char>(y * 40 % 256));
      rgba.push_back(static_cast<char>(200));
      // Alpha stays at 0 from x = 255 on instead of wrapping.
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
    // Fully opaque, so a JPEG made from this loses nothing by dropping alpha.
    rgba.push_back(static_cast<char>(255));
  }
  return rgba;
}

}  // namespace ubo::test
