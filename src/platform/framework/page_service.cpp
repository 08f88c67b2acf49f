/*
 * Turns a requested URL into a status, a content type and a body. The URL is split into scheme,
 * host and path; a path of the app origin is decoded and tried as several asset keys, while a path
 * of the file origin is decoded and handed to the hook. The content type is settled by the ".svg"
 * ending, then by the leading bytes, then by the extension. The hook can be replaced while
 * requests run, so the mutex guards it.
 */
#include "platform/framework/page_service.h"

#include <array>
#include <vector>

#include "base/text.h"
#include "platform/framework/app.h"

namespace ubo::platform {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "/" + the path's components joined by "/": both separators of the target system split,
// and empty and "." components fall away.
std::string key_of(std::string_view path) {
  // For example "a//./b\c" gives "/a/b/c".
  std::string key;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j])) ++j;
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    // Steps over the separator; after the last component this passes the end, which also stops the
    // loop.
    i = j + 1;
  }
  // A path with no component left, such as "" or "./", is the root key.
  return key.empty() ? "/" : key;
}

// The bytes must be written as sv literals: several hold NUL bytes, and a view made from a plain
// char pointer would end at the first one.
struct Signature {
  std::size_t offset;
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// Leading bytes of common image, audio, video, font, archive, document and executable
// formats. Plain text has no signature, so text files never match.
constexpr std::array signatures = {
    Signature{0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    Signature{0, "\x89PNG\r\n\x1A\n"sv, "image/png"},
    Signature{0, "GIF87a"sv, "image/gif"},
    Signature{0, "GIF89a"sv, "image/gif"},
    Signature{0, "BM"sv, "image/bmp"},
    Signature{0, "II*\0"sv, "image/tiff"},
    Signature{0, "MM\0*"sv, "image/tiff"},
    Signature{0, "\0\0\1\0"sv, "image/vnd.microsoft.icon"},
    Signature{4, "ftypavif"sv, "image/avif"},
    Signature{4, "ftypheic"sv, "image/heic"},
    Signature{0, "ID3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xFB"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF3"sv, "audio/mpeg"},
    Signature{0, "\xFF\xF2"sv, "audio/mpeg"},
    Signature{0, "OggS"sv, "audio/ogg"},
    Signature{0, "fLaC"sv, "audio/x-flac"},
    Signature{0, "MThd"sv, "audio/midi"},
    Signature{4, "ftypM4A "sv, "audio/m4a"},
    Signature{4, "ftypisom"sv, "video/mp4"},
    Signature{4, "ftypiso2"sv, "video/mp4"},
    Signature{4, "ftypmp41"sv, "video/mp4"},
    Signature{4, "ftypmp42"sv, "video/mp4"},
    Signature{4, "ftypavc1"sv, "video/mp4"},
    Signature{4, "ftypqt  "sv, "video/quicktime"},
    Signature{0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    Signature{0, "FLV\x01"sv, "video/x-flv"},
    Signature{0, "wOFF"sv, "application/font-woff"},
    Signature{0, "wOF2"sv, "application/font-woff"},
    Signature{0, "\0\1\0\0\0"sv, "application/font-sfnt"},
    Signature{0, "OTTO"sv, "application/font-sfnt"},
    Signature{0, "PK\3\4"sv, "application/zip"},
    Signature{0, "\x1F\x8B"sv, "application/gzip"},
    Signature{0, "7z\xBC\xAF\x27\x1C"sv, "application/x-7z-compressed"},
    Signature{0, "Rar!\x1A\x07"sv, "application/vnd.rar"},
    Signature{0, "BZh"sv, "application/x-bzip2"},
    Signature{0, "\xFD\x37zXZ\0"sv, "application/x-xz"},
    Signature{0, "\x28\xB5\x2F\xFD"sv, "application/zstd"},
    Signature{257, "ustar"sv, "application/x-tar"},
    Signature{0, "%PDF-"sv, "application/pdf"},
    Signature{0, "{\\rtf"sv, "application/rtf"},
    Signature{0, "SQLite format 3\0"sv, "application/vnd.sqlite3"},
    Signature{0, "\0asm"sv, "application/wasm"},
    Signature{0, "\x7F\x45LF"sv, "application/x-executable"},
    Signature{0, "MZ"sv, "application/vnd.microsoft.portable-executable"},
};

// The length is tested first because substr throws when the offset lies past the end. "ustar" at
// offset 257 therefore needs at least 262 bytes.
bool at(std::string_view bytes, std::size_t offset, std::string_view what) {
  return bytes.size() >= offset + what.size() && bytes.substr(offset, what.size()) == what;
}

std::optional<std::string_view> sniff(std::string_view bytes) {
  // RIFF containers carry their kind at offset 8.
  if (at(bytes, 0, "RIFF")) {
    // A RIFF file of another kind falls through to the table, which has no entry for it, and so
    // ends without a type.
    if (at(bytes, 8, "WEBP")) return "image/webp";
    if (at(bytes, 8, "WAVE")) return "audio/x-wav";
    if (at(bytes, 8, "AVI ")) return "video/x-msvideo";
  }
  if (at(bytes, 0, "FORM") && at(bytes, 8, "AIFF")) return "audio/x-aiff";
  for (const auto& s : signatures)
    if (at(bytes, s.offset, s.bytes)) return s.type;
  return std::nullopt;
}

// The extension of the path's last component; none for a name without a "." past its
// first character.
std::optional<std::string_view> extension_of(std::string_view path) {
  // Only the last component counts: "v1.2/readme" has no extension, "a.tar.gz" has "gz", and
  // ".profile" has none because its dot comes first. A name that ends in a dot has an empty
  // extension, which is not the same as none.
  std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The type of the path's extension; `unknown` for an extension that the table lacks.
std::string_view type_of_extension(std::string_view path, std::string_view unknown) {
  auto ext = extension_of(path);
  // A path without an extension never gets `unknown`, so even for a page it is
  // "application/octet-stream".
  if (!ext || *ext == "bin") return "application/octet-stream";
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row rows[] = {
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"txt", "text/plain"},
  };
  // Extensions are compared as written, in lower case.
  for (const auto& r : rows)
    if (r.ext == *ext) return r.type;
  return unknown;
}

std::string content_type(std::string_view requested_path, std::string_view bytes,
                         std::string_view unknown) {
  // Tested before the bytes: SVG is text without a signature, and the extension table has no row
  // for it.
  if (requested_path.ends_with(".svg")) return "image/svg+xml";
  if (auto type = sniff(bytes)) return std::string(*type);
  return std::string(type_of_extension(requested_path, unknown));
}

// `path` is a view into the URL that was split, so that text must outlive this value.
struct SplitUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, with the port if one is written
  std::string_view path;
};

std::optional<SplitUrl> split_url(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  SplitUrl out{base::ascii_lower(url.substr(0, colon)), base::ascii_lower(rest.substr(0, end)), {}};
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // When a query or fragment follows the host directly, the path is empty.
  out.path = path.substr(0, path.find_first_of("?#"));
  return out;
}

bool same_origin(const SplitUrl& url, std::string_view origin) {
  auto o = split_url(origin);
  return o && url.scheme == o->scheme && url.host == o->host;
}

}  // namespace

// One pass only: "%2541" becomes "%41" and is not decoded again.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && (hi = base::hex_digit_value(text[i + 1])) >= 0 &&
        (lo = base::hex_digit_value(text[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string page_content_type(std::string_view requested_path, std::string_view bytes) {
  return content_type(requested_path, bytes, "text/html");
}

std::string file_content_type(std::string_view path, std::string_view bytes) {
  return content_type(path, bytes, "application/octet-stream");
}

// A request already running keeps the hook it copied; an empty hook brings back the 403 answer.
void PageService::set_file_server(FileServer server) {
  std::lock_guard lock(mutex_);
  file_server_ = std::move(server);
}

PageResponse PageService::serve(std::string_view path) const {
  if (path.ends_with("/")) path.remove_suffix(1);
  // Decoded bytes need not be valid UTF-8, so they are made so before they become part of a key.
  std::string requested = base::utf8_lossy(percent_decode(path));
  if (requested.empty())
    requested = "index.html";
  else if (requested.front() == '/')
    requested.erase(0, 1);

  // "/docs/" becomes "docs" and is looked up as "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html"; the first hit wins, and the last one is answered with 200 too.
  const std::string candidates[] = {requested, requested + ".html", requested + "/index.html",
                                    "index.html"};
  for (const auto& candidate : candidates) {
    std::optional<base::Bytes> bytes = assets_ ? assets_(key_of(candidate)) : std::nullopt;
    if (!bytes) continue;
    // The type follows the requested name, not the candidate that was found, and must be worked
    // out before the bytes are moved away.
    std::string type = page_content_type(requested, *bytes);
    return {200, std::move(type), std::move(*bytes)};
  }
  return {404, "text/plain", {}};
}

std::optional<PageResponse> PageService::request(std::string_view url) const {
  auto split = split_url(url);
  if (!split) return std::nullopt;
  if (same_origin(*split, app_origin)) return serve(split->path);
  if (!same_origin(*split, file_origin)) return std::nullopt;
  FileServer server;
  {
    // The hook is copied under the lock and called outside it, so a slow file read does not hold
    // up other requests or a change of the hook.
    std::lock_guard lock(mutex_);
    server = file_server_;
  }
  if (!server) return PageResponse{403, "text/plain", {}};
  // The absolute path "/home/a.png" arrives as "/%2Fhome%2Fa.png", decodes to "//home/a.png" and
  // loses one slash. Decoding has to come first for that.
  std::string file = percent_decode(split->path);
  if (!file.empty() && file.front() == '/') file.erase(0, 1);
  return server(file);
}

}  // namespace ubo::platform
