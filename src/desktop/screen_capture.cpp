/*
 * Lists screens and windows as capture sources and delivers single frames of a chosen one as JPEG
 * data URLs. A source's id carries all that is needed to capture it: screen_capture_list_sources
 * writes it, and screen_capture_start parses it into the target held in ScreenCaptureState. Each
 * screen_capture_frame then copies the pixels into a bitmap, shrinks them by box averaging and
 * encodes them, until screen_capture_stop clears the target. Listing runs the same capture path
 * for its thumbnails. The state's mutex guards the target, and a frame holds it from capture to
 * encoding.
 */
#include "desktop/screen_capture.h"

#include <jpeglib.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/base64.h"
#include "base/text.h"
#include "platform/framework/app.h"
#include "platform/system/this_process.h"

namespace ubo::desktop {

using platform::Bitmap;
using platform::Desktop;

const json::Record<CaptureSource>& json_record(const CaptureSource*) {
  static const auto r = [] {
    json::Record<CaptureSource> r("CaptureSource");
    r.required("id", &CaptureSource::id)
        .required("title", &CaptureSource::title)
        .required("kind", &CaptureSource::kind)
        .required("thumbnail", &CaptureSource::thumbnail)
        .required("width", &CaptureSource::width)
        .required("height", &CaptureSource::height);
    return r;
  }();
  return r;
}

// Divides length source positions among output cells as half-open ranges. Shrinking 5 to 2 gives
// 0-2 and 2-5, without gap or overlap. Enlarging 2 to 3 gives 0-1, 0-1 and 1-2: the end is pushed
// to at least start + 1, so that a cell is not left empty. The length must not be zero.
std::vector<std::pair<std::uint64_t, std::uint64_t>> box_spans(std::uint64_t length,
                                                               std::uint64_t output) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(output);
  for (std::uint64_t i = 0; i < output; ++i) {
    std::uint64_t start = i * length / output;
    std::uint64_t end = (i + 1) * length / output;
    if (end < start + 1) end = start + 1;
    if (end > length) end = length;
    spans.emplace_back(start, end);
  }
  return spans;
}

std::pair<std::uint32_t, std::uint32_t> scaled_size(std::uint32_t w, std::uint32_t h,
                                                    std::uint32_t t) {
  // Never enlarges: a target as wide as the source or wider keeps the source size.
  if (t >= w) return {w, h};
  // Single precision, the quotient first: 368 x 276 at 320 gives 239, not 240.
  float quotient = static_cast<float>(t) / static_cast<float>(w);
  float product = static_cast<float>(h) * quotient;
  // The fraction is cut off, and a very flat image still keeps one row: 2000 x 3 at 320 gives
  // 0.48, which becomes 1.
  auto out_h = static_cast<std::uint32_t>(product);
  return {t, out_h == 0 ? 1u : out_h};
}

// Averages the source pixels under each output pixel, channel by channel, and turns
// blue-green-red-alpha input into packed red-green-blue, ignoring alpha. The buffer must hold w *
// h * 4 bytes, which scale_bgra checks first, and the source sides must not be zero, since the
// pixel count of a cell is the divisor.
RgbImage box_average(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                     std::uint32_t ow, std::uint32_t oh, BoxRounding rounding) {
  RgbImage out;
  out.width = ow;
  out.height = oh;
  out.rgb.resize(std::size_t{ow} * oh * 3);
  auto cols = box_spans(w, ow);
  auto rows = box_spans(h, oh);
  std::size_t at = 0;
  for (const auto& [y0, y1] : rows) {
    for (const auto& [x0, x1] : cols) {
      std::uint64_t sum[3] = {0, 0, 0};  // red, green, blue
      for (std::uint64_t y = y0; y < y1; ++y)
        for (std::uint64_t x = x0; x < x1; ++x) {
          const std::uint8_t* p = &bgra[(y * w + x) * 4];
          sum[0] += p[2];
          sum[1] += p[1];
          sum[2] += p[0];
        }
      std::uint64_t n = (y1 - y0) * (x1 - x0);
      // Adding half the divisor rounds to the nearest value: a sum of 7 over 2 pixels gives 4,
      // where plain division gives 3.
      std::uint64_t half = rounding == BoxRounding::nearest ? n / 2 : 0;
      for (std::uint64_t s : sum) out.rgb[at++] = static_cast<std::uint8_t>((s + half) / n);
    }
  }
  return out;
}

std::optional<RgbImage> scale_bgra(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                   std::uint32_t h, std::uint32_t target_width) {
  // A short buffer is refused, since the averaging reads it without bounds checks; bytes beyond
  // the needed size are ignored.
  if (bgra.size() < std::size_t{w} * h * 4) return std::nullopt;
  auto [ow, oh] = scaled_size(w, h, target_width);
  return box_average(bgra, w, h, ow, oh, BoxRounding::nearest);
}

namespace {

// The library reports a refusal through error_exit, which must not return: it jumps back
// into encode_jpeg.
struct JpegError {
  // Must stay the first member: jpeg_refused casts the library's pointer to this manager back to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

void jpeg_refused(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Replaces the library's default, which prints its messages to standard error.
void jpeg_quiet(j_common_ptr) {}

// Everything that the jump may skip lives here, outside the function that calls setjmp.
struct JpegJob {
  jpeg_compress_struct cinfo{};
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Set only once jpeg_create_compress has returned, so the destructor does not destroy a
  // compressor whose creation was refused.
  bool created = false;
  ~JpegJob() {
    if (created) jpeg_destroy_compress(&cinfo);
    // jpeg_mem_dest allocates the output with malloc and leaves freeing it to the caller.
    std::free(buffer);
  }
};

// Returns false on any refusal by the library. Declare no local with a destructor after the
// setjmp, because the jump back would skip it; such objects belong in JpegJob.
bool run_jpeg(JpegJob& job, const RgbImage& image, int quality) {
  // Fills in the default handlers, so it has to come before the two replacements below.
  job.cinfo.err = jpeg_std_error(&job.error.mgr);
  job.error.mgr.error_exit = jpeg_refused;
  job.error.mgr.output_message = jpeg_quiet;
  // Gives 0 on the direct call and 1 when jpeg_refused jumps back. It stands before
  // jpeg_create_compress because that call can already refuse.
  if (setjmp(job.error.jump)) return false;
  jpeg_create_compress(&job.cinfo);
  job.created = true;
  jpeg_mem_dest(&job.cinfo, &job.buffer, &job.size);
  job.cinfo.image_width = image.width;
  job.cinfo.image_height = image.height;
  job.cinfo.input_components = 3;
  job.cinfo.in_color_space = JCS_RGB;
  // Derives its settings from the input colour space, which must be set by now, and would
  // overwrite a quality or sampling chosen earlier.
  jpeg_set_defaults(&job.cinfo);
  jpeg_set_quality(&job.cinfo, quality, TRUE);
  // From 90 up each component keeps full resolution. Below that, brightness is sampled twice as
  // densely as colour in both directions, which makes smaller files but blurs coloured edges;
  // thumbnails at 60 take this way.
  if (quality >= 90) {
    for (int c = 0; c < job.cinfo.num_components; ++c) {
      job.cinfo.comp_info[c].h_samp_factor = 1;
      job.cinfo.comp_info[c].v_samp_factor = 1;
    }
  } else {
    job.cinfo.comp_info[0].h_samp_factor = 2;
    job.cinfo.comp_info[0].v_samp_factor = 2;
  }
  jpeg_start_compress(&job.cinfo, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  // The loop below hands out pointers to whole rows, so a pixel buffer smaller than stride times
  // height has to stop here.
  if (image.rgb.size() < stride * image.height) return false;
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    // The library's row type is not const, though compression only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(&image.rgb[job.cinfo.next_scanline * stride]);
    jpeg_write_scanlines(&job.cinfo, &row, 1);
  }
  // Writes out what is still pending and puts the final address and length into job.buffer and
  // job.size, so neither may be used earlier.
  jpeg_finish_compress(&job.cinfo);
  return true;
}

}  // namespace

std::optional<std::string> encode_jpeg(const RgbImage& image, std::uint8_t quality) {
  // Brings the quality into the library's range of 1 to 100: 0 becomes 1 and 200 becomes 100.
  int q = quality == 0 ? 1 : std::min<int>(quality, 100);
  JpegJob job;
  if (!run_jpeg(job, image, q) || !job.buffer) return std::nullopt;
  // Copies the bytes out before the job's destructor frees the buffer.
  return std::string(reinterpret_cast<const char*>(job.buffer), job.size);
}

std::string jpeg_data_url(std::string_view jpeg_file) {
  return "data:image/jpeg;base64," + base::base64_encode(jpeg_file);
}

// An encoding failure shows as an empty string, not as an absent value.
std::string encode_jpeg_data_url(const RgbImage& image, std::uint8_t quality) {
  auto file = encode_jpeg(image, quality);
  return file ? jpeg_data_url(*file) : std::string();
}

std::optional<RgbImage> read_bitmap_pixels(const Desktop& desktop, const Bitmap& bitmap,
                                           std::uint32_t target_width) {
  std::vector<std::uint8_t> pixels(std::size_t{bitmap.width} * bitmap.height * 4, 0);
  // The answer is taken as a count of copied rows, so zero counts as failure too.
  if (desktop.get_dibits(bitmap, pixels) <= 0) return std::nullopt;
  return scale_bgra(pixels, bitmap.width, bitmap.height, target_width);
}

namespace {

// Runs before the sides are cast to unsigned and before the bitmap and pixel buffer are allocated,
// so a negative side cannot turn into a huge one and the memory stays bounded by max_capture_side.
bool capturable_size(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= max_capture_side && height <= max_capture_side;
}

}  // namespace

// x and y may be negative, as for a monitor to the left of or above the primary one; only the size
// is checked.
std::optional<RgbImage> capture_screen_rect(const Desktop& desktop, std::int32_t x, std::int32_t y,
                                            std::int32_t width, std::int32_t height,
                                            std::uint32_t target_width) {
  if (!capturable_size(width, height)) return std::nullopt;
  Bitmap bitmap =
      Desktop::make_bitmap(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  desktop.bit_blt(bitmap, x, y);
  return read_bitmap_pixels(desktop, bitmap, target_width);
}

std::optional<RgbImage> capture_window(const Desktop& desktop, platform::WindowHandle handle,
                                       std::uint32_t target_width) {
  if (!desktop.is_window(handle)) return std::nullopt;
  // Read anew for each capture, so a window resized between frames gets a bitmap of its present
  // size.
  auto rect = desktop.window_rect(handle);
  if (!rect || !capturable_size(rect->width, rect->height)) return std::nullopt;
  Bitmap bitmap = Desktop::make_bitmap(static_cast<std::uint32_t>(rect->width),
                                       static_cast<std::uint32_t>(rect->height));
  // What PrintWindow answers is not looked at: the bitmap is read as it then stands.
  (void)desktop.print_window(handle, bitmap, false);
  return read_bitmap_pixels(desktop, bitmap, target_width);
}

// Absent when no pixels could be had; an empty string when there were pixels but the encoding
// failed.
std::optional<std::string> capture_target_frame(const Desktop& desktop, const CaptureTarget& target,
                                                std::uint32_t target_width, std::uint8_t quality) {
  std::optional<RgbImage> image =
      target.kind == CaptureTarget::Kind::screen_area
          ? capture_screen_rect(desktop, target.x, target.y, target.width, target.height,
                                target_width)
          : capture_window(desktop, target.window_id, target_width);
  if (!image) return std::nullopt;
  return encode_jpeg_data_url(*image, quality);
}

namespace {

// Accepts one optional sign and then digits only, with no spaces. A lone sign, an empty text or a
// number outside Int gives nothing.
template <class Int>
std::optional<Int> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the type's lowest value.
  Int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. For 32 bits and the digit 8
    // the limit is -214748364, so -2147483648 still passes; with the digit 9 it is -214748363, and
    // -2147483649 is refused.
    if (value < (std::numeric_limits<Int>::min() + d) / 10) return std::nullopt;
    value = static_cast<Int>(value * 10 - d);
  }
  if (!negative) {
    // The lowest value has no positive counterpart, so an unsigned 2147483648 is refused in 32
    // bits.
    if (value == std::numeric_limits<Int>::min()) return std::nullopt;
    value = static_cast<Int>(-value);
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> parse_signed_decimal64(std::string_view text) {
  return parse_signed_decimal<std::int64_t>(text);
}

std::optional<std::int32_t> parse_signed_decimal32(std::string_view text) {
  return parse_signed_decimal<std::int32_t>(text);
}

// Reads the ids that screen_capture_list_sources writes, such as "window:1234" or
// "screen:0,0,1920,1080". Only the form is judged: a closed window or an impossible screen size is
// accepted here and yields no frame at capture.
Result<CaptureTarget> parse_capture_source_id(std::string_view id) {
  if (id.starts_with("window:")) {
    auto handle = parse_signed_decimal64(id.substr(7));
    if (!handle) return Error{"Invalid window handle"};
    CaptureTarget t;
    t.kind = CaptureTarget::Kind::window;
    t.window_id = *handle;
    return t;
  }
  if (id.starts_with("screen:")) {
    std::vector<std::int32_t> numbers;
    std::string_view rest = id.substr(7);
    for (;;) {
      auto comma = rest.find(',');
      // At the last piece comma is npos, and substr then takes all the rest.
      if (auto n = parse_signed_decimal32(rest.substr(0, comma))) numbers.push_back(*n);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (numbers.size() != 4) return Error{"Invalid screen id"};
    CaptureTarget t;
    t.kind = CaptureTarget::Kind::screen_area;
    t.x = numbers[0];
    t.y = numbers[1];
    t.width = numbers[2];
    t.height = numbers[3];
    return t;
  }
  return fail("Unknown source id: {}", id);
}

namespace {

constexpr std::uint32_t thumbnail_width = 320;
constexpr std::uint8_t thumbnail_quality = 60;

// A failed capture gives an empty thumbnail, and the source is still listed.
std::string thumbnail_of(const std::optional<RgbImage>& image) {
  return image ? encode_jpeg_data_url(*image, thumbnail_quality) : std::string();
}

// The window-listing tests, in their order; the title when the window is listed.
std::optional<std::string> listed_title(const platform::DesktopWindow& w, std::uint32_t own_pid) {
  if (w.pid == own_pid || w.tool_window || w.disabled || w.iconic || w.title.empty())
    return std::nullopt;
  std::string title = base::utf16_lossy(w.title);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

// Screens come first, then windows. If either enumeration fails, the whole call fails, even when
// the screens have already been gathered.
Result<std::vector<CaptureSource>> screen_capture_list_sources(platform::App& app) {
  const Desktop& desktop = app.desktop();
  const std::uint32_t own_pid = platform::current_process_id();
  auto monitors = desktop.enum_monitors();
  if (!monitors) return fail("EnumDisplayMonitors: {}", monitors.error());
  std::vector<platform::ScreenRect> rects;
  // A monitor whose rectangle cannot be read is dropped before titles are given, so the numbers
  // run from 1 without gaps.
  for (const auto& m : *monitors)
    if (auto r = desktop.monitor_info(m)) rects.push_back(*r);
  std::vector<CaptureSource> out;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const auto& r = rects[i];
    CaptureSource s;
    s.id = fmt::format("screen:{},{},{},{}", r.x, r.y, r.width, r.height);
    s.title = rects.size() == 1 ? std::string("桌面") : fmt::format("显示器 {}", i + 1);
    s.kind = "screen";
    s.thumbnail =
        thumbnail_of(capture_screen_rect(desktop, r.x, r.y, r.width, r.height, thumbnail_width));
    // The source's full size, not that of the thumbnail.
    s.width = static_cast<std::uint32_t>(r.width);
    s.height = static_cast<std::uint32_t>(r.height);
    out.push_back(std::move(s));
  }
  auto handles = desktop.enum_windows();
  if (!handles) return fail("EnumWindows: {}", handles.error());
  for (platform::WindowHandle h : *handles) {
    auto w = desktop.window(h);
    // A window may close while the list is walked, so each lookup that finds nothing skips it.
    if (!w || !w->visible) continue;
    auto title = listed_title(*w, own_pid);
    if (!title) continue;
    auto rect = desktop.window_rect(h);
    // Both sides must be at least 50 for the window to be listed.
    if (!rect || rect->width <= 49 || rect->height <= 49) continue;
    CaptureSource s;
    s.id = fmt::format("window:{}", h);
    s.title = std::move(*title);
    s.kind = "window";
    s.thumbnail = thumbnail_of(capture_window(desktop, h, thumbnail_width));
    s.width = static_cast<std::uint32_t>(rect->width);
    s.height = static_cast<std::uint32_t>(rect->height);
    out.push_back(std::move(s));
  }
  return out;
}

Status screen_capture_start(ScreenCaptureState& state, std::string_view source_id) {
  // Parsed before the lock is taken: an invalid id returns its error and leaves the earlier target
  // in force.
  UBO_ASSIGN_OR_RETURN(auto target, parse_capture_source_id(source_id));
  std::lock_guard lock(state.mutex);
  state.target = target;
  return {};
}

std::optional<std::string> screen_capture_frame(platform::App& app, ScreenCaptureState& state,
                                                std::uint32_t width, std::uint8_t quality) {
  // Held through capture and encoding, so a start or stop waits for the frame in progress, and
  // once a stop has returned no frame of the old target is still being made.
  std::lock_guard lock(state.mutex);
  if (!state.target) return std::nullopt;
  return capture_target_frame(app.desktop(), *state.target, width, quality);
}

void screen_capture_stop(ScreenCaptureState& state) {
  std::lock_guard lock(state.mutex);
  state.target.reset();
}

}  // namespace ubo::desktop
