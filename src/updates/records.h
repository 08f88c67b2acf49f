// Records shared by the content and pack flows: the channel a step works on (with the
// validated pack location), the outcome of one run of the resumable download engine, and the
// payload of the application download's progress event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ubo::updates {

// The validated location of a pack; built only by validate_pack_link (pack_links.h).
struct PackLink {
  std::string game;   // a game with a pack (manifest/games.h)
  std::string base;   // the packs base, the game and "/"
  std::string query;  // without '/', '?', '#' or space; may be empty
  bool operator==(const PackLink&) const = default;
};

// What a content step works on: the content channel ("content", no link) or a game's pack.
// A channel is a pack channel exactly when its link is present.
struct SyncChannel {
  std::string name;
  std::optional<PackLink> link;

  static SyncChannel content() { return SyncChannel{"content", std::nullopt}; }
  static SyncChannel pack(PackLink link) {
    std::string name = link.game;
    return SyncChannel{std::move(name), std::move(link)};
  }
  bool is_pack() const { return link.has_value(); }
  bool operator==(const SyncChannel&) const = default;
};

// "[content]" for the content channel, "[pack {name}]" for a pack.
std::string pack_log_prefix(const SyncChannel& channel);

// One run of the resumable download engine.
struct DownloadOutcome {
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // The engine gave up after its resume delays.
  struct Retryable {
    std::string text;
    bool operator==(const Retryable&) const = default;
  };
  struct Http {
    std::string text;
    std::uint16_t status = 0;
    bool operator==(const Http&) const = default;
  };
  struct Fatal {
    std::string text;
    bool operator==(const Fatal&) const = default;
  };
  // The file is complete, with its size in bytes.
  struct Done {
    std::uint64_t size = 0;
    // The file's SHA-256 in lower-case hexadecimal, when the caller asked for it.
    std::optional<std::string> sha256;
    // Some of the file's bytes were already there when the pass that finished it began (a
    // range answer continued them, or a 416 found them complete): a digest that fails may be
    // the fault of those kept bytes.
    bool resumed = false;
    bool operator==(const Done&) const = default;
  };
  std::variant<Cancelled, Retryable, Http, Fatal, Done> form;
  bool operator==(const DownloadOutcome&) const = default;
};

// The failure forms with "{context}: {text}"; an HTTP failure keeps its status; Cancelled
// and Done come back unchanged.
DownloadOutcome prefix_download_failure(DownloadOutcome outcome, std::string_view context);

// "more data than the manifest declares ({size} bytes)": a download or an unpacked blob
// that grew past the size it was given.
std::string more_data_than_declared(std::uint64_t size);

// The text of a failure form; empty for Cancelled and Done.
std::string failure_text(const DownloadOutcome& outcome);

// The payload of "update-download-progress", keys in this order.
struct DownloadProgress {
  std::string label;  // the version of the package being downloaded
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // null until the total size is known
  bool reconnecting = false;
  bool operator==(const DownloadProgress&) const = default;
};

// {"label":…,"downloaded":…,"total":…,"reconnecting":…} in compact form.
std::string download_progress_json(const DownloadProgress& progress);

}  // namespace ubo::updates
