#include "games/minecraft/mod_toml.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "base/zip.h"

namespace ubo::games::minecraft {

namespace {

// A metadata file larger than this is no metadata file.
constexpr std::uint64_t toml_limit = 4 << 20;

// The value of `key = "value"` (white space around "=" optional, no escapes), when the line
// is such an assignment.
std::optional<std::string_view> assignment(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  std::string_view rest = base::trim_unicode(line.substr(key.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = base::trim_unicode(rest.substr(1));
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  rest.remove_prefix(1);
  const std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  return rest.substr(0, close);
}

std::optional<std::string> read_toml(const std::filesystem::path& jar) {
  // The reader opens only a regular file, so a FIFO in the mods folder never blocks.
  base::ZipReader zip;
  if (!zip.open(jar) || !zip.read_directory()) return std::nullopt;
  for (;;) {
    auto entry = zip.next();
    if (!entry || !*entry) return std::nullopt;
    if ((*entry)->name != neoforge_mods_toml) continue;
    auto bytes = zip.read_all(toml_limit);
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
  }
}

}  // namespace

std::optional<std::string> dependency_range(std::string_view toml, std::string_view id) {
  std::string_view current;
  while (!toml.empty()) {
    const std::string_view line = base::trim_unicode(base::take_line(toml));
    if (line.starts_with("[[")) {
      current = {};
    } else if (auto mod_id = assignment(line, "modId")) {
      current = *mod_id;
    } else if (current == id) {
      if (auto range = assignment(line, "versionRange")) return std::string(*range);
    }
  }
  return std::nullopt;
}

DependencyRanges read_neoforge_dependency_ranges(const std::filesystem::path& jar) {
  auto toml = read_toml(jar);
  if (!toml) {
    std::fputs(fmt::format("[join] no neoforge.mods.toml in {}\n", base::path_text(jar)).c_str(),
               stderr);
    return {};
  }
  return {dependency_range(*toml, "minecraft"), dependency_range(*toml, "neoforge")};
}

}  // namespace ubo::games::minecraft
