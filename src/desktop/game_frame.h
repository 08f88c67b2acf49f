// Frames of the game in the foreground for the companion's glance: whether the requested
// game's window is the foreground window, its client area captured, a frame of practically
// one brightness refused as blank, the frame scaled to a clamped width and encoded at a
// clamped quality, and an 8 x 8 luma signature of the scaled frame. The answer goes on to the
// game server unchanged, so its keys, reasons and signature are a format another program reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "manifest/games.h"
#include "platform/desktop/desktop.h"

namespace ubo::desktop {

struct GameWindowSpec {
  std::vector<std::string> exe_prefixes;  // lower case
  std::vector<std::string> title_words;   // case-sensitive substrings
  std::string marker_file;                // in the folder two levels above the executable
};

struct GameFrame {
  std::optional<std::string> frame;  // the data URL; null without a frame
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string reason;  // "", "not-foreground", "blank" or "error"
  std::string sig;     // Base64 of 64 luma bytes, or empty
  bool operator==(const GameFrame&) const = default;
};
const json::Record<GameFrame>& json_record(const GameFrame*);

inline constexpr std::uint32_t game_frame_min_width = 64;
inline constexpr std::uint32_t game_frame_max_width = 1920;
inline constexpr std::uint8_t game_frame_min_quality = 30;
inline constexpr std::uint8_t game_frame_max_quality = 95;
inline constexpr int blank_luma_span = 7;

// The game's window from its row of the table of games; none for a game without one.
std::optional<GameWindowSpec> game_window_spec(std::string_view game);
// The file name of a process image path: the text after its last "\" or "/", ill-formed
// UTF-8 replaced by U+FFFD.
std::string image_file_name(std::string_view image_path);
// Whether that file name is one of the game's images (manifest/games.h), ASCII case ignored.
bool is_game_image(const manifest::GameRow& game, std::string_view image_path);
bool window_matches_game(const GameWindowSpec& spec, std::string_view image_path,
                         std::string_view title);
// A frame without a picture, for the reason.
GameFrame game_frame_without(std::string reason);
// From a buffer of blue, green, red, unused per pixel, top row first.
GameFrame encode_game_frame(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                            std::uint32_t height, std::uint32_t requested_width,
                            std::uint8_t requested_quality);
GameFrame capture_game_frame(const platform::Desktop& desktop, std::string_view game,
                             std::uint32_t requested_width, std::uint8_t requested_quality);

}  // namespace ubo::desktop
