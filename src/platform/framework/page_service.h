// The framework's page service: answers what a window's web view asks of the application's
// own origins. Requests to the app origin are served from the embedded front end (handed
// in as a lookup, so this layer does not know the store): the URL's path is freed of one
// trailing "/", percent-decoded, and tried as itself, with ".html", with "/index.html", and
// finally as "index.html"; the lookup's bytes (a buffer of their own, or a view of data that
// lasts the run) become the answer's body without a copy. Requests to the
// file-serving origin go to a hook that decides them (the asset protocol's scope).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace ubo::platform {

// The origin of the file-serving protocol: "http://asset.localhost/" + the percent-encoded
// path of a file.
inline constexpr std::string_view file_origin = "http://asset.localhost";

struct PageResponse {
  int status = 200;
  std::string content_type;
  base::Bytes body;
};

class PageService {
 public:
  // The bytes of the front-end file under an absolute key ("/index.html"), or nothing.
  using AssetLookup = std::function<std::optional<base::Bytes>(std::string_view key)>;
  // Answers a request to the file-serving origin; gets the URL's path percent-decoded to
  // its raw bytes, less the one leading "/" (on this system the file's absolute path).
  using FileServer = std::function<PageResponse(std::string_view file_path)>;

  explicit PageService(AssetLookup assets) : assets_(std::move(assets)) {}

  // Until a hook is set, every request to the file-serving origin is refused with 403.
  void set_file_server(FileServer server);

  // The app origin's answer to the path of a request (the part of the URL after the
  // origin, without query or fragment). 404 only when not even "/index.html" is there.
  PageResponse serve(std::string_view path) const;
  // A request of a web view: the app origin and the file-serving origin are answered;
  // any other URL is not the framework's to answer (nothing).
  std::optional<PageResponse> request(std::string_view url) const;

 private:
  AssetLookup assets_;
  mutable std::mutex mutex_;
  FileServer file_server_;
};

// Percent-decoding of a URL path: every "%" followed by two hex digits becomes that byte;
// any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// The content type of a served file: "image/svg+xml" for a requested path ending in ".svg";
// else the type that the file's leading bytes identify, unless that is plain text; else the
// type of the requested path's extension.
std::string page_content_type(std::string_view requested_path, std::string_view bytes);

// The content type of a file of the user's that the file-serving origin answers: as
// page_content_type, except that an extension the table does not know gives
// "application/octet-stream", so such a file never becomes a page of a local origin.
std::string file_content_type(std::string_view path, std::string_view bytes);

}  // namespace ubo::platform
