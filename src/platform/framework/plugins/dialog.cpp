/*
 * Answers dialogs without showing any: message dialogs reply at once, while file dialogs take the
 * oldest entry from a queue that queue_dialog_answer fills. An entry must therefore be queued
 * before the page opens its dialog, otherwise the reply is null. Picked and dropped paths both end
 * in the app's AssetScope, if it has one.
 */
#include "platform/framework/plugins/dialog.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/framework/app.h"
#include "platform/framework/asset_scope.h"
#include "platform/framework/plugins/table_plugin.h"

namespace ubo::platform {

using plugin_support::arg;
using plugin_support::reply_value;

namespace {

// The dialog plugin with the answers the desktop's user will give its next file dialogs.
class DialogPlugin : public TablePlugin {
 public:
  DialogPlugin() : TablePlugin("dialog") {
    on("message", [](App&, CommandCall& c) {
      // The stand-in desktop has nobody at the screen: the default button is pressed.
      std::string ok = "Ok";
      // "Ok" stays when `buttons` is missing, is not an object, or has no string under "ok".
      if (const json::Value* b = arg(c, "buttons"); b && b->is_object()) {
        if (const json::Value* label = b->find("ok"); label && label->is_string())
          ok = label->as_string();
      }
      reply_value(c, json::Value(ok));
    });
    on("ask", [](App&, CommandCall& c) { reply_value(c, json::Value(true)); });
    on("confirm", [](App&, CommandCall& c) { reply_value(c, json::Value(true)); });
    on("open", [this](App& app, CommandCall& c) { answer(app, c, false); });
    on("save", [this](App& app, CommandCall& c) { answer(app, c, true); });
  }

  void queue(std::vector<std::string> picked) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(picked));
  }

 private:
  static bool option(const CommandCall& c, std::string_view key) {
    const json::Value* options = arg(c, "options");
    const json::Value* v = options && options->is_object() ? options->find(key) : nullptr;
    return v && v->is_bool() && v->as_bool();
  }

  // The picked paths, or null when the user cancelled (or nobody answered). Everything
  // picked becomes servable through the asset protocol for the rest of the run.
  void answer(App& app, CommandCall& c, bool save) {
    std::vector<std::string> picked;
    {
      // The lock covers just the queue, not the scope calls or the reply. A queued empty list is
      // consumed as well, so it cancels one dialog and leaves later answers in place.
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        picked = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    bool directory = !save && option(c, "directory");
    bool multiple = !save && option(c, "multiple");
    // Trimming comes before the scope is widened: with three paths queued and `multiple` false,
    // the first is granted and returned, and the other two are dropped.
    if (!multiple && picked.size() > 1) picked.resize(1);
    if (picked.empty()) return reply_value(c, json::Value());
    // Paths are granted before the reply, so the page can load them as soon as it learns them.
    if (auto* scope = app.try_state<AssetScope>()) {
      for (const auto& path : picked) {
        if (directory)
          scope->allow_directory(path, true);  // with everything beneath it
        else
          scope->allow_file(path);
      }
    }
    // The reply's shape follows the option, not the count: with `multiple` set, one path still
    // comes back as an array.
    if (!multiple) return reply_value(c, json::Value(picked.front()));
    json::Array list;
    for (auto& path : picked) list.push_back(json::Value(std::move(path)));
    reply_value(c, json::Value(std::move(list)));
  }

  std::mutex mutex_;
  std::deque<std::vector<std::string>> answers_;
};

}  // namespace

std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }

Status queue_dialog_answer(App& app, std::vector<std::string> picked) {
  // The cast gives null both for a missing plugin and for one of another type under this name.
  auto* dialog = dynamic_cast<DialogPlugin*>(app.plugin("dialog"));
  if (!dialog) return Error{"plugin dialog not found"};
  dialog->queue(std::move(picked));
  return {};
}

void drop_paths(App& app, Window& window, const std::vector<std::string>& paths) {
  if (!window.state().drag_drop) return;
  auto* scope = app.try_state<AssetScope>();
  if (!scope) return;
  for (const auto& path : paths) {
    // With an error code the check does not throw; a path that cannot be examined counts as a
    // file.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
      scope->allow_directory(path, false);
    else
      scope->allow_file(path);
  }
}

}  // namespace ubo::platform
