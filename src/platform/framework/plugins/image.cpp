#include "platform/framework/plugins/image.h"

#include "platform/framework/app.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::answer;
using plugin_support::Args;
using plugin_support::size_value;

std::unique_ptr<Plugin> make_image_plugin(std::shared_ptr<Resources> res) {
  auto p = std::make_unique<TablePlugin>("image");
  p->on("new", answer([res](App&, const Args& a) -> Result<json::Value> {
          UBO_ASSIGN_OR_RETURN(auto width, a.uint("width"));
          UBO_ASSIGN_OR_RETURN(auto height, a.uint("height"));
          const json::Value* rgba = a.raw("rgba");
          if (!rgba || !rgba->is_array()) return a.bad("rgba", "expected an array of bytes");
          Image image;
          for (const json::Value& b : rgba->as_array()) {
            if (b.type() != json::Type::unsigned_integer || b.as_unsigned() > 255)
              return a.bad("rgba", "expected an array of bytes");
            image.rgba.push_back(static_cast<char>(b.as_unsigned()));
          }
          if (width > 0xFFFF || height > 0xFFFF || image.rgba.size() != width * height * 4)
            return fail("image of {}x{} pixels needs {} bytes of RGBA, got {}", width, height,
                        width * height * 4, image.rgba.size());
          image.width = static_cast<std::uint32_t>(width);
          image.height = static_cast<std::uint32_t>(height);
          return json::Value(res->add(std::move(image)));
        }))
      .on("size", answer([res](App&, const Args& a) -> Result<json::Value> {
            UBO_ASSIGN_OR_RETURN(auto rid, a.uint("rid"));
            UBO_ASSIGN_OR_RETURN(auto image, res->get<Image>(rid));
            return size_value(image->width, image->height);
          }))
      .on("rgba", [res](App&, CommandCall& call) {
        Args a(call);
        auto rid = a.uint("rid");
        auto image = rid ? res->get<Image>(*rid) : Result<Image*>(std::move(rid).take_error());
        if (!image) return call.reply.reject(image.error());
        call.reply.resolve_bytes((*image)->rgba);
      });
  // No image decoder is part of this desktop.
  add_unavailable(*p, {"from_bytes", "from_path"});
  return p;
}

}  // namespace ubo::platform
