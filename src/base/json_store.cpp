/*
 * Reads or atomically replaces a store's whole text, with failures worded by store_error from the
 * store's own templates.
 */
#include "base/json_store.h"

#include "base/text.h"

namespace ubo::base {

Error store_error(const StoreFile& file, std::string_view which_text, std::string_view why) {
  // The template is picked at run time, hence fmt::runtime; failed_texts.read with label
  // "api.json" gives "read api.json failed: " and then why.
  return Error{fmt::format(fmt::runtime(which_text), file.label, why)};
}

Result<std::optional<std::string>> read_store_text(const StoreFile& file) {
  auto text = read_file_if_exists(file.path);
  if (!text) return store_error(file, file.texts.read, text.error());
  // load_json_store hands this text on as CheckedUtf8, whose reader does not check strings again;
  // a missing file has nothing to check.
  if (*text && !is_valid_utf8(**text))
    return store_error(file, file.texts.read, "stream did not contain valid UTF-8");
  return text;
}

Status write_store_text(const StoreFile& file, std::string_view text) {
  auto written = replace_file_atomically(file.path, text, file.faults, file.mode);
  if (!written) return store_error(file, file.texts.write, written.error());
  return {};
}

}  // namespace ubo::base
