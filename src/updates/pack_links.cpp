#include "updates/pack_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "base/windows_names.h"
#include "manifest/games.h"
#include "updates/built_in.h"
#include "updates/content_manifest.h"

namespace ubo::updates {

namespace {

std::string_view without_trailing_slash(std::string_view root) {
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

bool is_sha256_text(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A path as a refusal names it: as it stands, or, when it holds a control character, as a
// JSON string with every such character escaped, so that the reader sees "\u0000" where the
// system would have cut the path short.
std::string shown(std::string_view path) {
  if (!base::has_control_character(path)) return std::string(path);
  std::string quoted;
  json::append_quoted(quoted, path);
  std::string out;
  for (char c : quoted) {
    if (c == '\x7f')
      out += "\\u007f";
    else
      out.push_back(c);
  }
  return out;
}

// The first file whose path is one file on Windows with an earlier one (same path, or the
// same under case folding and NFC), as the pair (earlier, later).
std::optional<std::pair<std::string_view, std::string_view>> first_twin(
    const ContentManifest& manifest) {
  std::unordered_map<std::string, std::string_view> seen;
  for (const auto& file : manifest.files) {
    auto [at, added] = seen.try_emplace(base::windows_name_key(file.path), file.path);
    if (!added) return std::pair{at->second, std::string_view(file.path)};
  }
  return std::nullopt;
}

// The folders of the resource folder that hold the user's own data (the core's and each game
// server's, manifest/games.h, each one name of letters, digits and '-'), with the form under
// which Windows compares names.
struct UserDataFolder {
  std::string_view name;
  std::string key;
};
const std::vector<UserDataFolder>& user_data_folders() {
  static const std::vector<UserDataFolder> folders = [] {
    std::vector<UserDataFolder> out{
        {manifest::core_data_folder, base::windows_name_key(manifest::core_data_folder)}};
    for (const manifest::GameRow& row : manifest::game_table)
      if (!row.data_folder.empty())
        out.push_back({row.data_folder, base::windows_name_key(row.data_folder)});
    return out;
  }();
  return folders;
}

bool is_hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Whether Windows may have given the folder of that name the segment as its short (8.3) name,
// through which it opens the folder as well: the name's first six characters, or its first two
// and four hexadecimal digits of a hash, then "~" and a number, in any case.
bool may_be_short_name_of(std::string_view segment, std::string_view name) {
  const std::size_t tilde = segment.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == segment.size()) return false;
  const std::string_view number = segment.substr(tilde + 1), stem = segment.substr(0, tilde);
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return base::equals_ascii_nocase(stem, name.substr(0, 6)) ||
         (stem.size() == 6 && base::equals_ascii_nocase(stem.substr(0, 2), name.substr(0, 2)) &&
          is_hex_digits(stem.substr(2)));
}

// Whether a file or a root (without its trailing "/") is a folder of the user's data, lies in
// one or holds one, in any spelling that Windows takes for the same name: installing there
// would overwrite the user's data, and managing it would remove what the manifest does not
// list, a player's saves and worlds. Each such folder is one segment at the top of the
// resource folder, so the path's first segment decides.
bool touches_user_data(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  const std::string key = base::windows_name_key(first);
  for (const UserDataFolder& folder : user_data_folders())
    if (key == folder.key || may_be_short_name_of(first, folder.name)) return true;
  return false;
}

// A path that a manifest may list or manage: safe, and clear of the user's data.
bool is_installable(std::string_view path) {
  return is_safe_manifest_path(path) && !touches_user_data(path);
}

const KnownPack* find_pack(std::string_view game) {
  for (const auto& pack : known_packs())
    if (pack.game == game) return &pack;
  return nullptr;
}

}  // namespace

const std::vector<KnownPack>& known_packs() {
  static const std::vector<KnownPack> packs = [] {
    std::vector<KnownPack> out;
    for (const manifest::GameRow& row : manifest::game_table)
      if (!row.pack_roots.empty())
        out.push_back({row.id, {row.pack_roots.begin(), row.pack_roots.end()}});
    return out;
  }();
  return packs;
}

bool is_known_pack(std::string_view game) { return find_pack(game) != nullptr; }

bool is_safe_manifest_path(std::string_view path) {
  return path.find('\\') == std::string_view::npos && !base::has_control_character(path) &&
         base::is_windows_safe_path(path);
}

bool path_under_root(std::string_view root, std::string_view path) {
  if (!root.empty() && root.back() == '/')
    return path.size() >= root.size() &&
           base::equals_ascii_nocase(path.substr(0, root.size()), root);
  return base::equals_ascii_nocase(path, root);
}

std::optional<std::string> first_root_outside(std::span<const std::string> managed_roots,
                                              std::span<const std::string_view> pack_roots) {
  for (const auto& managed : managed_roots) {
    bool covered = false;
    for (auto root : pack_roots) covered = covered || path_under_root(root, managed);
    if (!covered) return managed;
  }
  return std::nullopt;
}

Result<PackLink> validate_pack_link(std::string_view game, std::string_view base,
                                    std::string_view query) {
  return validate_pack_link(game, base, query, packs_base());
}

Result<PackLink> validate_pack_link(std::string_view game, std::string_view base,
                                    std::string_view query, std::string_view packs_base) {
  if (!find_pack(game)) return fail("unknown pack: {}", game);
  if (base != fmt::format("{}{}/", packs_base, game))
    return fail("pack link for {} points elsewhere: {}", game, base);
  if (query.find_first_of("/?# ") != std::string_view::npos)
    return fail("pack link for {} has a malformed query", game);
  return PackLink{std::string(game), std::string(base), std::string(query)};
}

Status validate_pack_manifest(const ContentManifest& manifest, const SyncChannel& channel) {
  if (!channel.is_pack()) {
    // A pack's signed manifest served in place of the content's would install the pack's
    // files with the content's rules.
    if (manifest.game)
      return fail("content manifest is not a manifest of this channel (it names the game {})",
                  shown(*manifest.game));
    for (const auto& file : manifest.files)
      if (!is_installable(file.path))
        return fail("{} manifest lists an unsafe path: {}", channel.name, shown(file.path));
    for (const auto& root : manifest.managed_roots)
      if (!is_installable(without_trailing_slash(root)))
        return fail("{} manifest manages an unsafe root: {}", channel.name, shown(root));
  } else {
    if (manifest.game != channel.name) {
      const std::string shown =
          manifest.game ? fmt::format("Some(\"{}\")", *manifest.game) : "None";
      return fail("pack manifest is for {}, not {}", shown, channel.name);
    }
    const KnownPack* pack = find_pack(channel.name);
    const std::vector<std::string_view> roots =
        pack ? pack->roots : std::vector<std::string_view>{};
    for (const auto& file : manifest.files) {
      bool covered = false;
      for (auto root : roots) covered = covered || path_under_root(root, file.path);
      if (!is_installable(file.path) || !covered)
        return fail("pack {} lists a file outside its roots: {}", channel.name, shown(file.path));
    }
    for (std::size_t i = 0; i < manifest.managed_roots.size(); ++i) {
      const std::string& root = manifest.managed_roots[i];
      if (first_root_outside(std::span(&root, 1), roots) ||
          !is_installable(without_trailing_slash(root)))
        return fail("pack {} manages a root outside its own: {}", channel.name, shown(root));
    }
  }
  // Both would be written to one file there, and the planner, which sees two, would offer
  // the channel again after every apply.
  if (auto twin = first_twin(manifest)) {
    const std::string lists = channel.is_pack() ? fmt::format("pack {} lists", channel.name)
                                                : fmt::format("{} manifest lists", channel.name);
    return fail("{} {} and {}, which are one file on Windows", lists, shown(twin->first),
                shown(twin->second));
  }
  for (const auto& file : manifest.files)
    if (!is_sha256_text(file.sha256))
      return fail("{} manifest has a malformed sha256 for {}", channel.name, shown(file.path));
  return {};
}

}  // namespace ubo::updates
