// The functions of libarchive that the zip reader calls, defined here and passed on to the
// shared library, which is loaded by name on the first of them. The program is not linked
// against it, so a start that reads no archive through it (a plain archive is read by the
// program's own reader) never maps libarchive and what it needs, and never runs their
// initialisers: those of its ciphers and checksums ask the processor for its features, which
// a virtual machine answers slowly.
//
// Without the library (or one of its functions) each call answers as libarchive does for a
// failure: a null object, ARCHIVE_FATAL, a null text, nothing for a release; the reader's own
// error paths take it from there.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "base/loaded_library.h"

namespace {

void* library() {
  static void* const handle = ubo::base::load_library(UBO_ARCHIVE_LIBRARY);
  return handle;
}

// The library's function `name` as the type `Fn` that its header declares; null without it.
template <class Fn>
Fn find(const char* name) {
  return reinterpret_cast<Fn>(ubo::base::library_symbol(library(), name));
}

}  // namespace

// Each forwards to the library's function of its name, found once.
#define UBO_ARCHIVE_CALL(name, fallback, ...)            \
  static const auto real = find<decltype(&name)>(#name); \
  return real ? real(__VA_ARGS__) : fallback

extern "C" {

struct archive* archive_read_new(void) {
  UBO_ARCHIVE_CALL(archive_read_new, nullptr);
}

int archive_read_support_format_zip_seekable(struct archive* a) {
  UBO_ARCHIVE_CALL(archive_read_support_format_zip_seekable, ARCHIVE_FATAL, a);
}

int archive_read_open_memory(struct archive* a, const void* buffer, size_t size) {
  UBO_ARCHIVE_CALL(archive_read_open_memory, ARCHIVE_FATAL, a, buffer, size);
}

int archive_read_set_read_callback(struct archive* a, archive_read_callback* callback) {
  UBO_ARCHIVE_CALL(archive_read_set_read_callback, ARCHIVE_FATAL, a, callback);
}

int archive_read_set_skip_callback(struct archive* a, archive_skip_callback* callback) {
  UBO_ARCHIVE_CALL(archive_read_set_skip_callback, ARCHIVE_FATAL, a, callback);
}

int archive_read_set_seek_callback(struct archive* a, archive_seek_callback* callback) {
  UBO_ARCHIVE_CALL(archive_read_set_seek_callback, ARCHIVE_FATAL, a, callback);
}

int archive_read_set_callback_data(struct archive* a, void* data) {
  UBO_ARCHIVE_CALL(archive_read_set_callback_data, ARCHIVE_FATAL, a, data);
}

int archive_read_open1(struct archive* a) {
  UBO_ARCHIVE_CALL(archive_read_open1, ARCHIVE_FATAL, a);
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
  UBO_ARCHIVE_CALL(archive_read_next_header, ARCHIVE_FATAL, a, entry);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
  UBO_ARCHIVE_CALL(archive_read_data, ARCHIVE_FATAL, a, buffer, size);
}

int archive_read_free(struct archive* a) { UBO_ARCHIVE_CALL(archive_read_free, ARCHIVE_FATAL, a); }

const char* archive_error_string(struct archive* a) {
  UBO_ARCHIVE_CALL(archive_error_string, nullptr, a);
}

// The library's own function takes a format and its arguments; the text is made here and
// handed over whole.
void archive_set_error(struct archive* a, int error, const char* format, ...) {
  static const auto real = find<decltype(&archive_set_error)>("archive_set_error");
  if (!real) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  real(a, error, "%s", text);
}

la_int64_t archive_entry_size(struct archive_entry* entry) {
  UBO_ARCHIVE_CALL(archive_entry_size, 0, entry);
}

int archive_entry_size_is_set(struct archive_entry* entry) {
  UBO_ARCHIVE_CALL(archive_entry_size_is_set, 0, entry);
}

const char* archive_entry_pathname(struct archive_entry* entry) {
  UBO_ARCHIVE_CALL(archive_entry_pathname, nullptr, entry);
}

int archive_entry_is_encrypted(struct archive_entry* entry) {
  UBO_ARCHIVE_CALL(archive_entry_is_encrypted, 0, entry);
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* entry) {
  UBO_ARCHIVE_CALL(archive_entry_filetype, 0, entry);
}

}  // extern "C"
