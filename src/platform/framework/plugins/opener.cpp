/*
 * Starts desktop programs for pages that want a link, file or folder opened. open_path and
 * open_url share one handler that reads the target, asks the scope check and only then calls the
 * launcher. reveal_item_in_dir goes straight from the item's path to its folder. The default
 * launcher starts the program and returns at once, so the status sent back tells whether it
 * started, not how it ended.
 */
#include "platform/framework/plugins/opener.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "platform/framework/plugins/table_plugin.h"
#include "platform/process/spawn.h"

namespace ubo::platform {

using plugin_support::arg;
using plugin_support::reply_status;

Status launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"nothing to start"};
  SpawnSpec spec;
  spec.program = argv.front();
  // {"xdg-open", "a.txt"} gives the program "xdg-open" and the one argument "a.txt". front() and
  // begin() + 1 rely on the test for an empty vector above.
  spec.args.assign(argv.begin() + 1, argv.end());
  // Nothing here reads the program's output, so no pipe is asked for.
  spec.pipe_output = false;
  UBO_ASSIGN_OR_RETURN(auto child, spawn_process(spec));
  // Reaped by a thread of its own, so a handler that ends leaves no zombie behind.
  std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

namespace {

// The text argument `key`, or the rejection of a call without one.
std::optional<std::string> required_text(CommandCall& c, std::string_view command,
                                         std::string_view key) {
  const json::Value* v = arg(c, key);
  // A value that is not text is treated like a missing one. On nullopt the call has already been
  // rejected, so the caller must return without replying again.
  if (v && v->is_string()) return v->as_string();
  c.reply.reject(
      fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                  command, command, key));
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Plugin> make_opener_plugin(OpenerScope scope, OpenLauncher launch) {
  auto p = std::make_unique<TablePlugin>("opener");
  // The strings and the check are taken by value and copied into the handler, which outlives this
  // call.
  auto open_checked = [launch](std::string command, std::string key, OpenerScope::Check check) {
    return [=](App& app, CommandCall& c) {
      auto target = required_text(c, command, key);
      if (!target) return;
      std::optional<std::string> with;
      // A "with" that is not text counts as absent, so the target goes to xdg-open.
      if (const json::Value* w = arg(c, "with"); w && w->is_string()) with = w->as_string();
      // An empty std::function throws when called, so an unset scope is turned into a rejection
      // first.
      if (!check) return c.reply.reject(fmt::format("the opener has no scope for `{}`", command));
      if (auto allowed = check(app, c, *target, with); !allowed)
        return c.reply.reject(allowed.error());
      // The target is one argument even with spaces in it: "gedit" and "a b.txt" give {"gedit", "a
      // b.txt"}.
      reply_status(c, launch({with ? *with : std::string("xdg-open"), *target}));
    };
  };
  p->on("open_path", open_checked("open_path", "path", std::move(scope.path)))
      .on("open_url", open_checked("open_url", "url", std::move(scope.url)))
      .on("reveal_item_in_dir", [launch](App&, CommandCall& c) {
        auto item = required_text(c, "reveal_item_in_dir", "path");
        if (!item) return;
        // "/tmp/a.txt" opens "/tmp". A bare "a.txt" has an empty parent, so "." is opened instead.
        std::filesystem::path folder = std::filesystem::path(*item).parent_path();
        reply_status(c, launch({"xdg-open", folder.empty() ? std::string(".") : folder.string()}));
      });
  return p;
}

}  // namespace ubo::platform
