/*
 * Makes images from raw pixels or encoded pictures, stores them in the shared resource table and
 * reads them back by id. new takes RGBA bytes as they are, while from_bytes and from_path run
 * their bytes through decode_image. All three reply with the resource id that size and rgba take
 * later. An image is added only after every check has passed, so a failed call leaves the table as
 * it was.
 */
#include "platform/framework/plugins/image.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "platform/framework/app.h"
#include "platform/framework/image.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;
using plugin_support::size_value;

namespace {

// The largest picture file that from_path reads.
constexpr std::uintmax_t max_picture_file = 64u << 20;

// The argument `key`, a JSON array of numbers 0 to 255, as bytes.
Result<std::string> byte_array(const Args& a, std::string_view key) {
  const json::Value* v = a.raw(key);
  if (!v || !v->is_array()) return a.bad(key, "expected an array of bytes");
  std::string out;
  out.reserve(v->as_array().size());
  for (const json::Value& b : v->as_array()) {
    // The type is tested before the value is read, which also rules out negative numbers. [0, 255]
    // gives two bytes; a single 256 or -1 fails the whole array.
    if (b.type() != json::Type::unsigned_integer || b.as_unsigned() > 255)
      return a.bad(key, "expected an array of bytes");
    out.push_back(static_cast<char>(b.as_unsigned()));
  }
  return out;
}

// The bytes of the picture file that a page names. Only a regular file is read, and only up
// to a size that a picture may have: a device or a pipe would never end.
Result<std::string> read_picture_file(const std::filesystem::path& path) {
  auto failed = [&](std::string_view why) {
    return fail("read {} failed: {}", path.string(), why);
  };
  std::error_code ec;
  // status() follows symbolic links, so a link is judged by the file it leads to.
  auto status = std::filesystem::status(path, ec);
  if (ec) return failed(base::os_error_text(ec.value()));
  // A folder would also fail the next test; tested here, it gets the system's own text for EISDIR.
  if (std::filesystem::is_directory(status)) return failed(base::os_error_text(EISDIR));
  if (!std::filesystem::is_regular_file(status)) return failed("not a regular file");
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return failed(base::os_error_text(ec.value()));
  // Tested before the read, so an oversized file is not loaded into memory. Exactly 67108864 bytes
  // is still accepted.
  if (size > max_picture_file) return failed(fmt::format("larger than {} bytes", max_picture_file));
  auto bytes = base::read_file_if_exists(path);
  if (!bytes) return failed(bytes.error());
  // The file can vanish between the checks and the read; the read then succeeds with an empty
  // optional, which is turned into the usual ENOENT text.
  if (!*bytes) return failed(base::os_error_text(ENOENT));
  return std::move(**bytes);
}

}  // namespace

std::unique_ptr<Plugin> make_image_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("image");
  p->on("new", answer([res](App&, const Args& a) -> Result<json::Value> {
          UBO_ASSIGN_OR_RETURN(auto width, a.uint("width"));
          UBO_ASSIGN_OR_RETURN(auto height, a.uint("height"));
          Image image;
          UBO_ASSIGN_OR_RETURN(image.rgba, byte_array(a, "rgba"));
          // A 2x3 image needs 2 * 3 * 4 = 24 bytes. The side limits are tested first, so the
          // product in the comparison stays below about 17.2 billion: too much for 32 bits, but no
          // overflow in 64.
          if (width > 0xFFFF || height > 0xFFFF || image.rgba.size() != width * height * 4)
            return fail("image of {}x{} pixels needs {} bytes of RGBA, got {}", width, height,
                        width * height * 4, image.rgba.size());
          // The casts lose nothing, since both sides are at most 0xFFFF here.
          image.width = static_cast<std::uint32_t>(width);
          image.height = static_cast<std::uint32_t>(height);
          return json::Value(res->add(std::move(image)));
        }))
      .on("from_bytes", answer([res](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto bytes, byte_array(a, "bytes"));
            UBO_ASSIGN_OR_RETURN(auto image, decode_image(bytes));
            return json::Value(res->add(std::move(image)));
          }))
      .on("from_path", answer([res](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto path, a.text("path"));
            UBO_ASSIGN_OR_RETURN(auto bytes, read_picture_file(path));
            UBO_ASSIGN_OR_RETURN(auto image, decode_image(bytes));
            return json::Value(res->add(std::move(image)));
          }))
      .on("size", answer([res](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto rid, a.uint("rid"));
            // The lookup fails for an unknown or closed id and also for the id of a menu entry.
            UBO_ASSIGN_OR_RETURN(auto image, res->get<Image>(rid));
            return size_value(image->width, image->height);
          }))
      .on("rgba", [res](App&, CommandCall& call) {
        // This handler is registered without answer() because it replies with raw bytes, not a
        // JSON value. It must therefore read its arguments and send its rejection itself.
        Args a(call);
        auto rid = a.uint("rid");
        // A bad "rid" argument is carried over as the error of the image result, so the one test
        // below covers both a bad argument and an id that names no image.
        auto image = rid ? res->get<Image>(*rid) : Result<Image*>(std::move(rid).take_error());
        if (!image) return call.reply.reject(image.error());
        call.reply.resolve_bytes((*image)->rgba);
      });
  return p;
}

}  // namespace ubo::platform
