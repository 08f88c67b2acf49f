#include "diagnostics/report_file.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "diagnostics/secrets.h"

namespace ubo::diagnostics {

namespace fs = std::filesystem;

namespace {

bool kept_in_stamp(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The length of the UTF-8 sequence at the start of `s`, or 0 when none starts there.
std::size_t utf8_sequence_size(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = b0 < 0x80           ? 1
                  : (b0 >> 5) == 0x6  ? 2
                  : (b0 >> 4) == 0xE  ? 3
                  : (b0 >> 3) == 0x1E ? 4
                                      : 0;
  if (n == 0 || n > s.size()) return 0;
  return base::is_valid_utf8(s.substr(0, n)) ? n : 0;
}

// The bytes go to a temporary of the report's own (a short name, so that a stamp long enough
// for the file's name leaves room for it), which is renamed over the name: a link or FIFO
// standing there is replaced as an entry, never followed or opened, and the report is its
// owner's alone whatever stood there.
Status replace_entry(const fs::path& file, std::string_view bytes, const base::FileFaults* faults) {
  const base::AtomicOptions options{.faults = faults,
                                    .mode = 0600,
                                    .temp_prefix = ".diagnostic.",
                                    .link = base::LinkAtTarget::replaced,
                                    .bits = base::ReplacedBits::ignored};
  UBO_ASSIGN_OR_RETURN(auto report, base::AtomicFile::open(file, options));
  UBO_TRY(report.write(bytes));
  return report.commit(base::Sync::flush);
}

}  // namespace

std::string sanitize_stamp(std::string_view stamp) {
  std::string out;
  out.reserve(stamp.size());
  while (!stamp.empty()) {
    std::size_t n = utf8_sequence_size(stamp);
    const bool ascii = n == 1;
    out += ascii && kept_in_stamp(static_cast<unsigned char>(stamp[0])) ? stamp[0] : '-';
    stamp.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

std::string diagnostic_file_name(std::string_view stamp) {
  return fmt::format("diagnostic-{}.txt", sanitize_stamp(stamp));
}

Result<std::string> save_diagnostic_file(const fs::path& app_data_dir, std::string_view text,
                                         std::string_view stamp,
                                         const std::vector<std::string>& secrets,
                                         const base::FileFaults* faults) {
  const fs::path folder = app_data_dir / diagnostics_folder_name;
  if (auto error = base::create_folders(folder))
    return fail("cannot create diagnostics dir: {}", error.text());
  const fs::path file = folder / diagnostic_file_name(stamp);
  const std::string cleaned = redact_secrets(std::string(text), secrets);
  if (auto written = replace_entry(file, cleaned, faults); !written)
    return fail("write diagnostic failed: {}", written.error());
  return base::path_text(file);
}

Result<std::string> diagnostic_save(const platform::AppContext& app, const std::string& text,
                                    const std::string& stamp) {
  auto dir = app.path().app_data_dir();
  if (!dir) return fail("cannot resolve app data dir: {}", dir.error());
  return save_diagnostic_file(*dir, text, stamp, settings_secrets(app));
}

}  // namespace ubo::diagnostics
