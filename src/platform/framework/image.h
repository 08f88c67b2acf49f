// Pictures as the framework holds them: 8-bit RGBA, rows top to bottom, and the decoding of
// PNG, JPEG and WebP files into that form (the decoders' own headers stay in image.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ubo::platform {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // width x height pixels of four bytes
};

// The most pixels a decoded picture may have (8192 x 8192, 256 MiB of RGBA): a file's header
// can claim any size, and a page must not make the launcher reserve more than that.
inline constexpr std::uint64_t max_decoded_pixels = std::uint64_t{1} << 26;

// The most pixels a picture from outside may have on a side: a small file can declare a huge
// picture and take seconds and hundreds of megabytes to decode.
inline constexpr std::uint64_t max_image_side = 4096;

// The picture in `bytes`, told apart by its signature. Fails with "unsupported image format:
// expected PNG, JPEG or WebP", "invalid {PNG|JPEG|WebP} image: {the decoder's reason}",
// "image too large ({w}x{h})" when it is wider or taller than `max_image_side`, or "image of
// {w}x{h} pixels is too large" when it has more than `max_pixels` pixels; both sizes are
// judged from the header before any pixel memory is taken. A JPEG whose picture data ends
// early decodes as far as it goes; an animated WebP is refused.
Result<Image> decode_image(std::string_view bytes, std::uint64_t max_pixels = max_decoded_pixels);

// A PNG's size as its header (IHDR) declares it, read without decoding, held to
// `max_image_side`: a PNG kept as it stands is decoded later by the pages and the games, which
// would reserve what it declares. Fails with "image too large ({w}x{h})"; bytes that hold no
// IHDR where a PNG has it pass, since no decoder takes them.
Status check_png_declared_size(std::string_view bytes);

// Whether a failure of decode_image is the refusal of a picture wider or taller than
// `max_image_side`, which callers tell with the picture's name before it ("{name}: {}").
bool is_image_too_large(const Error& error);

// The picture as a PNG file of 8-bit RGBA, or the encoder's reason.
Result<std::string> encode_png(const Image& image);

}  // namespace ubo::platform
