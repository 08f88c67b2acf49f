// Screen capture for the watch-together pages: the capture sources (monitors, then other
// programs' windows) with small previews, the picked target in ScreenCaptureState, and one
// JPEG data URL of the target per request, scaled down to a requested width. Nothing runs in
// the background: every frame is one capture made within the call.
//
// The image steps (reading a bitmap, box averaging, JPEG data URLs) are shared with the game
// window frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"
#include "desktop/screen_capture_state.h"
#include "platform/desktop/desktop.h"

namespace ubo::platform {
class App;
}

namespace ubo::desktop {

struct CaptureSource {
  std::string id;         // "screen:{x},{y},{w},{h}" or "window:{handle}"
  std::string title;      // "桌面", "显示器 {n}" or the window's title
  std::string kind;       // "screen" or "window"
  std::string thumbnail;  // a data URL at most 320 wide, or empty
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureSource&) const = default;
};
const json::Record<CaptureSource>& json_record(const CaptureSource*);

// 8-bit red, green, blue per pixel, rows top to bottom, no gaps.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// The largest area a screen rectangle may have: the bounds of a virtual screen of 32767
// pixels in each direction, the most the window manager's coordinates span.
inline constexpr std::int64_t max_capture_side = 32767;

// For each output index, the half-open range [start, end) of source indices it averages.
std::vector<std::pair<std::uint64_t, std::uint64_t>> box_spans(std::uint64_t source_length,
                                                               std::uint64_t output_length);

// The output size for a source of w x h at target width t: t x trunc(h * (t / w)) in single
// precision (at least 1) when t < w, else w x h.
std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t w, std::uint32_t h,
                                                    std::uint32_t target_width);

// Blue-green-red-x pixels of w x h averaged over box_spans into ow x oh red-green-blue
// pixels: each value the sum over its box divided by the box's pixel count, rounded to the
// nearest (halves up) or truncated.
enum class BoxRounding { nearest, truncate };
RgbImage box_average(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                     std::uint32_t ow, std::uint32_t oh, BoxRounding rounding);

// Blue-green-red-x pixels of w x h averaged down to the target width, rounding halves up.
std::optional<RgbImage> scale_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t target_width);

// The JPEG file of the image at the quality (0 counts as 1, above 100 as 100; chroma
// subsampled 2x2 below 90); none when the encoder refuses the image.
std::optional<std::string> encode_jpeg(const RgbImage& image, std::uint8_t quality);
// "data:image/jpeg;base64,{}" of encode_jpeg, or the empty text when it refuses.
std::string encode_jpeg_data_url(const RgbImage& image, std::uint8_t quality);
// "data:image/jpeg;base64," and the standard Base64 of the file.
std::string jpeg_data_url(std::string_view jpeg_file);

// GetDIBits of the bitmap in the 32-bit top-down form, then scale_bgra; none when no line is
// copied.
std::optional<RgbImage> read_bitmap_pixels(const platform::Desktop& desktop,
                                           const platform::Bitmap& bitmap,
                                           std::uint32_t target_width);
// The screen rectangle copied and scaled; none for a width or height of 0 or less, or for a
// side above max_capture_side, before anything is allocated.
std::optional<RgbImage> capture_screen_rect(const platform::Desktop& desktop, std::int32_t x,
                                            std::int32_t y, std::int32_t width, std::int32_t height,
                                            std::uint32_t target_width);
// A window target: the whole window rectangle as the window paints it.
std::optional<RgbImage> capture_window(const platform::Desktop& desktop,
                                       platform::WindowHandle handle, std::uint32_t target_width);
// A data URL or the empty text (encoder refused), or none (nothing captured).
std::optional<std::string> capture_target_frame(const platform::Desktop& desktop,
                                                const CaptureTarget& target,
                                                std::uint32_t target_width, std::uint8_t quality);

// The strict source-id reader of screen_capture_start; its errors are the command's.
Result<CaptureTarget> parse_capture_source_id(std::string_view source_id);
// A signed 64-bit decimal with an optional leading sign and nothing else.
std::optional<std::int64_t> parse_signed_decimal64(std::string_view text);
std::optional<std::int32_t> parse_signed_decimal32(std::string_view text);

// The commands.
Result<std::vector<CaptureSource>> screen_capture_list_sources(platform::App& app);
Status screen_capture_start(ScreenCaptureState& state, std::string_view source_id);
std::optional<std::string> screen_capture_frame(platform::App& app, ScreenCaptureState& state,
                                                std::uint32_t width, std::uint8_t quality);
void screen_capture_stop(ScreenCaptureState& state);

}  // namespace ubo::desktop
