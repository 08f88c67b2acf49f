/*
 * Registers the creative session commands as sync rows, so their bodies run on the main thread and
 * answer before dispatch returns. Each body forwards to the creative function of its command's
 * name. Saving, renaming, forking and storing an image also pass on the clock given at
 * registration; the other four don't use it.
 */
#include "commands/creative_rows.h"

#include <cstdint>
#include <string>
#include <utility>

#include "base/time.h"

namespace ubo::commands {

using creative::CreativeSession;

void add_creative_rows(CommandTable& table) { add_creative_rows(table, base::now_millis); }

// The lambdas copy `now`, because the handlers that hold them outlive this call.
void add_creative_rows(CommandTable& table, creative::SessionClock now) {
  table.sync(
      "creative_session_list",
      [](platform::App& app) { return creative::creative_session_list(app); }, app());
  table.sync(
      "creative_session_get",
      [](platform::App& app, std::string id) { return creative::creative_session_get(app, id); },
      app(), arg<std::string>("id"));
  // The record's own reader takes the argument in object or array form.
  table.sync(
      "creative_session_save",
      [now](platform::App& app, CreativeSession session) {
        // The session was decoded for this call alone, so it can be moved on instead of copied.
        return creative::creative_session_save(app, std::move(session), now);
      },
      app(), arg<CreativeSession>("session"));
  table.sync(
      "creative_session_rename",
      [now](platform::App& app, std::string id, std::string title) {
        return creative::creative_session_rename(app, id, title, now);
      },
      app(), arg<std::string>("id"), arg<std::string>("title"));
  table.sync(
      "creative_session_delete",
      [](platform::App& app, std::string id) { return creative::creative_session_delete(app, id); },
      app(), arg<std::string>("id"));
  // Both arguments are required: without "upTo" the call is rejected before the body runs.
  table.sync(
      "creative_session_fork",
      [now](platform::App& app, std::string id, std::uint64_t up_to) {
        return creative::creative_session_fork(app, id, up_to, now);
      },
      app(), arg<std::string>("id"), arg<std::uint64_t>("upTo"));
  // The picture arrives as text inside the JSON arguments and is passed on undecoded.
  table.sync(
      "creative_session_save_image",
      [now](platform::App& app, std::string session_id, std::string base64_data) {
        return creative::creative_session_save_image(app, session_id, base64_data, now);
      },
      app(), arg<std::string>("sessionId"), arg<std::string>("base64Data"));
  table.sync(
      "creative_session_get_image",
      [](platform::App& app, std::string filename) {
        return creative::creative_session_get_image(app, filename);
      },
      app(), arg<std::string>("filename"));
}

}  // namespace ubo::commands
