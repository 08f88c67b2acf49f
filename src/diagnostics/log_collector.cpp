/*
 * Turns each game's log folder, and the voice tool's, into one GameLogReport of file tails and
 * notes. game_logs_collect drives it: it loads the saved game folders once, hands them to the
 * Minecraft and Terraria entries, and appends the reports in a fixed order. An entry function
 * finds its folder, decides whether the game counts as detected, and passes its files to add_tail,
 * which leaves out what cannot be read. The entries share no state, so one that finds nothing does
 * not affect the others. same_folder, find_heap_option and push_oom_note are used by the Minecraft
 * collection rather than by the entries here.
 */
#include "diagnostics/log_collector.h"

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "diagnostics/minecraft_logs.h"
#include "diagnostics/shared.h"
#include "games/bg3.h"
#include "games/minecraft/discovery.h"
#include "games/minecraft/game_folder.h"
#include "games/sims_user_dirs.h"
#include "games/terraria.h"
#include "manifest/games.h"
#include "platform/registry/registry.h"
#include "platform/system/environment.h"
#include "services/voice_api.h"
#include "services/voice_panel.h"

namespace ubo::diagnostics {

namespace fs = std::filesystem;

namespace {

// Whether `candidate` replaces `held` (the later of equal times wins); an unreadable time
// counts as the epoch.
bool newer_or_equal(const std::optional<std::chrono::system_clock::time_point>& candidate,
                    const std::optional<std::chrono::system_clock::time_point>& held) {
  // When both times are missing the two sides are equal, so the candidate still wins, just as for
  // two equal readable times.
  return candidate.value_or(std::chrono::system_clock::time_point{}) >=
         held.value_or(std::chrono::system_clock::time_point{});
}

// A file without a tail leaves no trace in the report, which is why callers can test
// report.files.empty() to learn whether anything was really read.
void add_tail(GameLogReport& report, const fs::path& path) {
  if (auto tail = read_log_tail(path)) report.files.push_back(std::move(*tail));
}

// Callers return this bare report as soon as their folder is missing, so the entry keeps its place
// in the list.
GameLogReport report_of(std::string game, std::string label) {
  GameLogReport r;
  r.game = std::move(game);
  r.label = std::move(label);
  return r;
}

GameLogReport report_of(const manifest::GameRow& game) {
  return report_of(std::string(game.id), std::string(game.logs.label));
}

// The path's components without empty ones and "." steps after the first.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    // A trailing separator yields an empty last component, so "/a/b/" and "/a/b" come out equal. A
    // leading "." stays, and ".." is never resolved here, because behind a link it may lead
    // somewhere other than the preceding component's parent.
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::optional<LogTail> read_log_tail(const fs::path& path) {
  auto read = base::read_file_tail(path, log_tail_limit);
  if (!read) return std::nullopt;
  std::string text = base::utf8_lossy(read->bytes);
  // The cut can fall inside a line or even inside a multibyte character; erasing through the first
  // line feed removes both leftovers. From "lo\nworld" only "world" stays. A cut text without any
  // line feed is kept whole rather than emptied.
  if (read->cut) {
    if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
  }
  LogTail tail;
  tail.path = base::path_text(path);
  tail.tail = std::move(text);
  // Taken from the file's facts, not from the text, whose length differs once a line is dropped or
  // U+FFFD is put in.
  tail.bytes = read->facts.size;
  tail.truncated = read->cut;
  tail.modified = format_file_time(read->facts.modified);
  return tail;
}

std::optional<fs::path> newest_prefixed_txt(const fs::path& folder, std::string_view prefix) {
  auto entries = base::sorted_folder_entries(folder);
  if (!entries) return std::nullopt;
  std::optional<fs::path> best;
  std::optional<std::chrono::system_clock::time_point> best_time;
  for (const auto& entry : *entries) {
    const std::string name = entry.filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".txt")) continue;
    // Links are not followed, so a link competes with its own write time and not with its
    // target's.
    auto facts = base::entry_facts(entry, base::Follow::no_links);
    if (!facts) continue;  // an entry that cannot be read
    const auto written = facts->modified;
    // best and best_time are assigned together, so the time is read only once there is one. The >=
    // on entries in ascending name order lets the later name win a tie.
    if (!best || written >= *best_time) {
      best = entry;
      best_time = written;
    }
  }
  return best;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  const auto canonical_a = base::canonical_path(a);
  const auto canonical_b = base::canonical_path(b);
  // Canonical forms are used only as a pair: a canonical path set against an unresolved one could
  // differ for the same folder.
  if (canonical_a && canonical_b) return components(*canonical_a) == components(*canonical_b);
  return components(a) == components(b);
}

// The pieces are gathered front to back and then searched from the back, because Java lets the
// last of repeated heap options count: "-Xmx2G -Xmx4096m" gives "-Xmx4096m".
std::optional<std::string> find_heap_option(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const auto space = base::find_unicode_white_space(text);
    const std::size_t end = space ? space->offset : text.size();
    // Neighbouring white space gives an offset of 0; such empty pieces are skipped.
    if (end > 0) pieces.push_back(text.substr(0, end));
    if (!space) break;
    // Unicode white space can take several bytes, so its own length is removed and not just one
    // byte.
    text.remove_prefix(space->offset + space->length);
  }
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::string_view piece = *it;
    if (!piece.starts_with("-Xmx")) continue;
    std::string_view rest = piece.substr(4);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // A malformed piece does not end the search; an earlier well-formed one can still be returned.
    if (digits == 0) continue;
    rest.remove_prefix(digits);
    // "-Xmx4096" leaves nothing and "-Xmx4G" one unit letter, so both pass; "-Xmx4GB" leaves "GB"
    // and is refused.
    if (rest.empty() ||
        (rest.size() == 1 && std::string_view("kKmMgG").find(rest[0]) != std::string_view::npos))
      return std::string(piece);
  }
  return std::nullopt;
}

void push_oom_note(std::vector<LogNote>& notes, std::string_view source,
                   const std::optional<std::string>& finding) {
  if (!finding) return;
  // With source "latest.log" and finding "[12:00:01] Java heap space" the text reads "latest.log
  // [12:00:01] Java heap space".
  notes.push_back(LogNote{"oom", std::string(source) + " " + *finding});
}

std::optional<fs::path> dst_documents_dir() {
  if (auto key = platform::open_registry_key(
          platform::RegistryRoot::current_user,
          "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders")) {
    std::optional<std::string> personal;
    if (const auto* value = key->find("Personal")) {
      if (value->text) {
        personal = value->text;
      } else if (value->strings) {
        // A multi-string taken as stored: its strings joined by their NULs, the trailing
        // ones removed.
        std::string joined;
        // The strings "a" and "b" become "a", NUL, "b", NUL, and the next line strips the last
        // NUL. A single string therefore ends up as plain text, while two non-empty ones keep a
        // NUL between them.
        for (const auto& s : *value->strings) joined += s + '\0';
        while (!joined.empty() && joined.back() == '\0') joined.pop_back();
        personal = joined;
      }
    }
    // An inner NUL cannot be part of a folder's name, so such a value is passed over like a
    // missing folder and the profile folders below are tried.
    if (personal && personal->find('\0') == std::string::npos &&
        base::is_folder(fs::path(*personal)))
      return fs::path(*personal);
  }
  if (auto profile = platform::env_var("USERPROFILE")) {
    for (const char* sub : {"Documents", "OneDrive\\Documents"}) {
      auto folder = base::join_windows_path(*profile, sub);
      if (base::is_folder(folder)) return folder;
    }
  }
  return std::nullopt;
}

GameLogReport stardew_log_report() {
  const manifest::GameLogs& logs = manifest::game::stardew.logs;
  auto report = report_of(manifest::game::stardew);
  const auto appdata = platform::env_var("APPDATA");
  if (!appdata) return report;
  const auto folder = base::join_windows_path(*appdata, logs.folder);
  // The folder alone decides detection; an installation that has not written a log yet is still
  // reported, with no files.
  report.detected = base::is_folder(folder);
  for (std::string_view file : logs.files) add_tail(report, folder / file);
  return report;
}

GameLogReport dst_log_report() {
  auto report = report_of(manifest::game::dontstarve);
  const auto documents = dst_documents_dir();
  if (!documents) return report;
  const auto folder = base::join_windows_path(*documents, manifest::game::dontstarve.logs.folder);
  report.detected = base::is_folder(folder);
  if (!report.detected) return report;
  std::vector<fs::path> found;
  find_client_server_logs(folder, 3, found);

  // The newest of a name, the later listed of equal times; an unreadable time is the epoch.
  auto newest = [&found](std::string_view name) {
    std::optional<fs::path> best;
    std::optional<std::chrono::system_clock::time_point> best_time;
    for (const auto& path : found) {
      if (path.filename() != name) continue;
      const auto written = file_write_time(path);
      if (!best || newer_or_equal(written, best_time)) {
        best = path;
        best_time = written.value_or(std::chrono::system_clock::time_point{});
      }
    }
    return best;
  };
  if (auto client = newest("client_log.txt")) add_tail(report, *client);
  if (auto server = newest("server_log.txt")) {
    // A cluster holds one folder per shard, each with its own server log. From
    // "Cluster_1/Master/server_log.txt" two steps up give "Cluster_1", so
    // "Cluster_1/Caves/server_log.txt" is added too, while logs of other clusters stay out.
    const auto cluster = server->parent_path().parent_path();
    for (const auto& path : found)
      if (path.filename() == "server_log.txt" && path.parent_path().parent_path() == cluster)
        add_tail(report, path);
  }
  return report;
}

GameLogReport terraria_log_report(const std::map<std::string, games::GameDirEntry>& saved) {
  const manifest::GameRow& terraria = manifest::game::terraria;
  auto report = report_of(terraria);
  auto folder = games::find_tmodloader_logs_dir();
  // The saved folder is only a fallback; it is not consulted when the search has found a logs
  // folder.
  if (!folder) {
    if (auto it = saved.find(std::string(terraria.id)); it != saved.end()) {
      auto logs = fs::path(it->second.game_dir) / terraria.logs.folder;
      if (base::is_folder(logs)) folder = std::move(logs);
    }
  }
  if (!folder) return report;
  report.detected = true;
  for (std::string_view file : terraria.logs.files) add_tail(report, *folder / file);
  return report;
}

GameLogReport sims3_log_report(const Result<fs::path>& resource_dir) {
  const manifest::GameRow& sims3 = manifest::game::sims3;
  auto report = report_of(sims3);
  if (!resource_dir) return report;
  // The bridge's log in the data folder; without it nothing else is read.
  for (std::string_view file : sims3.logs.files)
    add_tail(report, *resource_dir / sims3.data_folder / file);
  if (report.files.empty()) return report;
  if (auto user = games::find_sims3_user_dir())
    for (std::string_view prefix : sims3.logs.prefixes)
      if (auto found = newest_prefixed_txt(*user, prefix)) add_tail(report, *found);
  // The bridge's log is already in the list here, so the entry counts as detected even without a
  // user folder.
  report.detected = !report.files.empty();
  return report;
}

GameLogReport sims4_log_report() {
  const manifest::GameLogs& logs = manifest::game::sims4.logs;
  auto report = report_of(manifest::game::sims4);
  const auto user = games::find_sims4_user_dir();
  // The mod's own log; without it nothing is read.
  if (!user || !base::is_file(*user / logs.files[0])) return report;
  // The list includes files[0], tested above, so the mod's own log is read here and comes first.
  for (std::string_view file : logs.files) add_tail(report, *user / file);
  for (std::string_view prefix : logs.prefixes)
    if (auto found = newest_prefixed_txt(*user, prefix)) add_tail(report, *found);
  // The test above only showed that the log exists; it may still be unreadable, so detection
  // depends on the tails actually obtained.
  report.detected = !report.files.empty();
  return report;
}

GameLogReport bg3_log_report() {
  auto report = report_of(manifest::game::bg3);
  const auto user = games::bg3_user_dir();
  if (!user) return report;
  const auto facts = games::bg3_log_facts(*user);
  if (!facts) return report;
  // The facts are enough for detection, even when none of the files they name can be read.
  report.detected = true;
  for (const auto& file : facts->files) add_tail(report, file);
  report.notes.push_back(LogNote{"bg3-install", facts->facts});
  return report;
}

GameLogReport sonvel_log_report(const Result<fs::path>& app_data_dir) {
  // The voice tool has no row in the games table, so its id and label are given here.
  auto report = report_of("sonvel", "Sonvel (GPT-SoVITS)");
  if (!app_data_dir) return report;
  add_tail(report, *app_data_dir / services::panel_log_name);
  add_tail(report, *app_data_dir / services::api_log_name);
  report.detected = !report.files.empty();
  return report;
}

std::vector<GameLogReport> game_logs_collect(const platform::AppContext& app,
                                             const games::ShippedMods& mods) {
  const auto saved = games::load_game_dirs(app);
  std::vector<GameLogReport> reports;
  reports.push_back(stardew_log_report());

  std::optional<std::string> minecraft_dir;
  if (auto it = saved.find(std::string(manifest::game::minecraft.id)); it != saved.end())
    minecraft_dir = it->second.game_dir;
  // Only instances with a logs folder are passed on; the collector then need not weigh places that
  // have nothing to read.
  std::vector<fs::path> instances;
  for (const auto& instance : games::minecraft::discover_minecraft_instances(app, mods, false))
    if (base::is_folder(instance.dir / "logs")) instances.push_back(instance.dir);
  reports.push_back(collect_minecraft_logs(minecraft_dir, instances));

  reports.push_back(dst_log_report());
  reports.push_back(terraria_log_report(saved));
  reports.push_back(sims3_log_report(app.path().resource_dir()));
  reports.push_back(sims4_log_report());
  reports.push_back(bg3_log_report());
  reports.push_back(sonvel_log_report(app.path().app_data_dir()));
  return reports;
}

bool game_dir_check_logs(const std::string& game, const std::string& game_dir) {
  // Checked before any game's rule, since the last return would otherwise accept a missing folder
  // or a plain file.
  if (!base::is_folder(fs::path(game_dir))) return false;
  if (game == manifest::game::terraria.id)
    return base::is_folder(fs::path(game_dir) / manifest::game::terraria.logs.folder);
  if (game == manifest::game::minecraft.id)
    return base::is_folder(games::minecraft::minecraft_log_dirs(game_dir).first);
  return true;
}

}  // namespace ubo::diagnostics
