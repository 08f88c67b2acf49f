#include "platform/framework/image.h"

#include <png.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include <memory>
#include <vector>

namespace ubo::platform {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view too_large_text = "image too large ("sv;
constexpr std::string_view png_signature = "\x89PNG\r\n\x1A\n"sv;

Status check_sides(std::uint64_t width, std::uint64_t height) {
  if (width > max_image_side || height > max_image_side)
    return fail("{}{}x{})", too_large_text, width, height);
  return {};
}

Status check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return fail("image of {}x{} pixels is empty", width, height);
  UBO_TRY(check_sides(width, height));
  if (width * height > max_pixels) return fail("image of {}x{} pixels is too large", width, height);
  return {};
}

// ---------------------------------------------------------------------------------------
// PNG, through libpng's simplified reader, which turns every colour type and bit depth into
// 8-bit RGBA.

Result<Image> decode_png(std::string_view bytes, std::uint64_t max_pixels) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  // Frees what the reader holds on every way out (twice is harmless).
  std::unique_ptr<png_image, void (*)(png_image*)> guard(&png, png_image_free);
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
    return fail("invalid PNG image: {}", png.message);
  UBO_TRY(check_size(png.width, png.height, max_pixels));
  png.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = png.width;
  out.height = png.height;
  out.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr))
    return fail("invalid PNG image: {}", png.message);
  return out;
}

// ---------------------------------------------------------------------------------------
// JPEG, through libjpeg, whose errors leave by longjmp. The reader and everything the jump
// passes over live on the heap or behind pointers, and the function that calls setjmp has no
// object with a destructor, so the jump skips nothing that needs one.

// Progressive files may hold any number of scans, each a pass over the whole picture.
constexpr int max_jpeg_scans = 500;

struct JpegReader {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

// The library hands its callbacks the reader's first member.
JpegReader* reader_of(j_common_ptr info) { return reinterpret_cast<JpegReader*>(info); }

[[noreturn]] void jpeg_failed(j_common_ptr info) {
  JpegReader* r = reader_of(info);
  (*info->err->format_message)(info, r->message);
  std::longjmp(r->jump, 1);
}

// Warnings (data that ends early, a damaged marker) are not printed: the picture decodes as
// far as it goes.
void jpeg_quiet(j_common_ptr) {}

void jpeg_count_scans(j_common_ptr info) {
  auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number > max_jpeg_scans) {
    JpegReader* r = reader_of(info);
    std::snprintf(r->message, sizeof r->message, "more than %d scans", max_jpeg_scans);
    std::longjmp(r->jump, 1);
  }
}

enum class JpegStep { done, failed, refused_size };

// Decodes into `out`, `row` being room for one row of four-byte pixels. The size read from
// the header is in `out` when the answer is refused_size.
JpegStep run_jpeg(JpegReader* r, const unsigned char* data, std::size_t size,
                  std::uint64_t max_pixels, Image* out, std::vector<unsigned char>* row) {
  r->info.err = jpeg_std_error(&r->errors);
  r->errors.error_exit = jpeg_failed;
  r->errors.output_message = jpeg_quiet;
  jpeg_create_decompress(&r->info);
  if (setjmp(r->jump)) {
    jpeg_destroy_decompress(&r->info);
    return JpegStep::failed;
  }
  r->progress.progress_monitor = jpeg_count_scans;
  r->info.progress = &r->progress;
  jpeg_mem_src(&r->info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&r->info, TRUE);
  out->width = r->info.image_width;
  out->height = r->info.image_height;
  if (!check_size(out->width, out->height, max_pixels)) {
    jpeg_destroy_decompress(&r->info);
    return JpegStep::refused_size;
  }
  // Ink (CMYK, YCCK) is turned into light below; everything else the library hands over as
  // RGBA itself.
  const bool ink = r->info.jpeg_color_space == JCS_CMYK || r->info.jpeg_color_space == JCS_YCCK;
  r->info.out_color_space = ink ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&r->info);
  const std::size_t stride = std::size_t{r->info.output_width} * 4;
  out->rgba.resize(stride * r->info.output_height);
  row->resize(stride);
  while (r->info.output_scanline < r->info.output_height) {
    unsigned char* dst =
        reinterpret_cast<unsigned char*>(out->rgba.data()) + stride * r->info.output_scanline;
    JSAMPROW rows[1] = {ink ? row->data() : dst};
    jpeg_read_scanlines(&r->info, rows, 1);
    if (!ink) continue;
    // Files with an Adobe marker hold their ink inverted (the common form); others as is.
    const bool inverted = r->info.saw_Adobe_marker;
    for (std::size_t x = 0; x < stride; x += 4) {
      unsigned k = (*row)[x + 3];
      if (!inverted) k = 255 - k;
      for (int i = 0; i < 3; ++i) {
        unsigned c = (*row)[x + i];
        if (!inverted) c = 255 - c;
        dst[x + i] = static_cast<unsigned char>((c * k + 127) / 255);
      }
      dst[x + 3] = 255;
    }
  }
  out->width = r->info.output_width;
  out->height = r->info.output_height;
  jpeg_finish_decompress(&r->info);
  jpeg_destroy_decompress(&r->info);
  return JpegStep::done;
}

Result<Image> decode_jpeg(std::string_view bytes, std::uint64_t max_pixels) {
  auto reader = std::make_unique<JpegReader>();
  Image out;
  std::vector<unsigned char> row;
  switch (run_jpeg(reader.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                   max_pixels, &out, &row)) {
    case JpegStep::done:
      return out;
    case JpegStep::refused_size:
      return check_size(out.width, out.height, max_pixels).take_error();
    case JpegStep::failed:
      break;
  }
  return fail("invalid JPEG image: {}", reader->message);
}

// ---------------------------------------------------------------------------------------
// WebP

std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "damaged bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "decoding failed";
  }
}

Result<Image> decode_webp(std::string_view bytes, std::uint64_t max_pixels) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features{};
  VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) return fail("invalid WebP image: {}", webp_status_text(status));
  if (features.has_animation) return fail("invalid WebP image: animated pictures are not decoded");
  UBO_TRY(check_size(static_cast<std::uint64_t>(features.width),
                     static_cast<std::uint64_t>(features.height), max_pixels));
  Image out;
  out.width = static_cast<std::uint32_t>(features.width);
  out.height = static_cast<std::uint32_t>(features.height);
  const std::size_t stride = std::size_t{out.width} * 4;
  out.rgba.resize(stride * out.height);
  if (!WebPDecodeRGBAInto(data, bytes.size(), reinterpret_cast<std::uint8_t*>(out.rgba.data()),
                          out.rgba.size(), static_cast<int>(stride)))
    return fail("invalid WebP image: {}", webp_status_text(VP8_STATUS_BITSTREAM_ERROR));
  return out;
}

}  // namespace

Result<Image> decode_image(std::string_view bytes, std::uint64_t max_pixels) {
  if (bytes.starts_with(png_signature)) return decode_png(bytes, max_pixels);
  if (bytes.starts_with("\xFF\xD8\xFF"sv)) return decode_jpeg(bytes, max_pixels);
  if (bytes.size() >= 12 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv)
    return decode_webp(bytes, max_pixels);
  return fail("unsupported image format: expected PNG, JPEG or WebP");
}

Status check_png_declared_size(std::string_view bytes) {
  // The signature, then the first chunk: length, type "IHDR", width and height big-endian.
  constexpr std::size_t ihdr_end = 8 + 4 + 4 + 4 + 4;
  if (!bytes.starts_with(png_signature) || bytes.size() < ihdr_end ||
      bytes.substr(12, 4) != "IHDR"sv)
    return {};
  const auto big_endian = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
      value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return check_sides(big_endian(16), big_endian(20));
}

bool is_image_too_large(const Error& error) {
  return std::string_view(error.message).starts_with(too_large_text);
}

Result<std::string> encode_png(const Image& image) {
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return fail("{}x{} pixels need {} bytes of RGBA, got {}", image.width, image.height,
                std::size_t{image.width} * image.height * 4, image.rgba.size());
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  std::unique_ptr<png_image, void (*)(png_image*)> guard(&png, png_image_free);
  // The first call only measures.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr))
    return fail("{}", png.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr))
    return fail("{}", png.message);
  out.resize(size);
  return out;
}

}  // namespace ubo::platform
