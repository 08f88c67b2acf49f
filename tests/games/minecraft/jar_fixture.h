// Mod jars made by the test: zip archives written with the launcher's own zip writer, with
// a neoforge.mods.toml of the test's choosing.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/zip.h"

namespace ubo::games::minecraft::testing {

using JarEntries = std::vector<std::pair<std::string, std::string>>;

inline void write_jar(const std::filesystem::path& jar, const JarEntries& entries) {
  std::filesystem::create_directories(jar.parent_path());
  base::File fd(::open(jar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.native() < 0) throw std::runtime_error("cannot create " + jar.string());
  base::ZipWriter zip(fd, std::chrono::system_clock::from_time_t(1'700'000'000), 1);
  bool ok = static_cast<bool>(zip.open());
  for (const auto& [name, bytes] : entries) ok = ok && static_cast<bool>(zip.add(name, bytes));
  if (!ok || !zip.finish()) throw std::runtime_error("cannot write " + jar.string());
}

// A jar whose metadata needs Minecraft `minecraft` and NeoForge `neoforge`, as a NeoForge mod
// declares them.
inline std::string mods_toml(const std::string& minecraft, const std::string& neoforge) {
  return "modLoader = \"javafml\"\n"
         "[[mods]]\n"
         "modId = \"ubomc\"\n"
         "version = \"1.4.2\"\n"
         "[[dependencies.ubomc]]\n"
         "modId = \"neoforge\"\n"
         "type = \"required\"\n"
         "versionRange = \"" +
         neoforge +
         "\"\n"
         "[[dependencies.ubomc]]\n"
         "modId = \"minecraft\"\n"
         "versionRange = \"" +
         minecraft + "\"\n";
}

inline void write_companion_jar(const std::filesystem::path& jar,
                                const std::string& minecraft = "[1.21.1,1.22)",
                                const std::string& neoforge = "[21.1.0,)") {
  write_jar(jar, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                  {"META-INF/neoforge.mods.toml", mods_toml(minecraft, neoforge)}});
}

}  // namespace ubo::games::minecraft::testing
