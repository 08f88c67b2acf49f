// The creative sessions: the pages' character-creation chats, kept in
// creative_sessions.json of the app data directory with the pictures of their messages as
// flat files in the folder creative_images beside it. Every command loads the whole store,
// works on that copy and, when it changes something, rewrites the file whole; nothing is
// cached between commands.
//
// A picture belongs to a session by its file name: the session's id, "_", then a suffix
// (a save time in milliseconds and ".jpg" for the pictures the pages store). When one
// stored id followed by "_" begins another ("a" and "a_b"), a file belongs to the longest
// id that it begins with, so removing the pictures of "a" never touches those of "a_b".
//
// At most 30 sessions of each kind survive a change that adds a session; the oldest by
// updatedAt go first, together with their pictures. The store is saved before any
// picture is removed, so a failed save never leaves sessions without their pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_record.h"
#include "base/json_store.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/framework/app_context.h"

namespace ubo::creative {

struct SavedMessage {
  std::string role;
  std::string text;
  std::optional<std::string> image_ref;  // a bare file name in the image folder
  std::optional<std::string> display;
  bool operator==(const SavedMessage&) const = default;
};

struct ForkOf {
  std::string id;        // the session this one was forked from
  std::uint64_t at = 0;  // how many of its messages were taken over
  bool operator==(const ForkOf&) const = default;
};

struct CreativeSession {
  std::string id;
  std::string title;
  std::string kind = "assistant";
  std::string creation_type;
  std::optional<std::string> gender_choice;
  std::string depth_choice;
  std::string character_name;
  bool is_fandom = false;
  std::string fandom_name;
  std::vector<SavedMessage> messages;
  std::optional<std::string> result_yaml;
  bool imported = false;
  std::int64_t created_at = 0;  // milliseconds since the Unix epoch, set by the store
  std::int64_t updated_at = 0;
  std::optional<std::string> summary_text;
  std::optional<std::int64_t> summary_up_to;
  std::optional<ForkOf> fork_of;
  bool operator==(const CreativeSession&) const = default;
};

// One entry of the list answer; only ever written.
struct SessionSummary {
  std::string id;
  std::string title;
  std::string kind;
  std::string creation_type;
  std::string character_name;
  bool imported = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool operator==(const SessionSummary&) const = default;
};

struct SessionStore {
  std::vector<CreativeSession> sessions;
  bool operator==(const SessionStore&) const = default;
};

// Object or array form; unknown keys are dropped; absent optional fields are left out
// when written, never written as null. Required: id, title, creationType, depthChoice
// ("struct CreativeSession"); role, text ("struct SavedMessage"); id, at ("struct
// ForkOf"); sessions ("struct SessionStore"). A missing kind reads as "assistant".
const json::Record<SavedMessage>& json_record(const SavedMessage*);
const json::Record<ForkOf>& json_record(const ForkOf*);
const json::Record<CreativeSession>& json_record(const CreativeSession*);
const json::Record<SessionSummary>& json_record(const SessionSummary*);
const json::Record<SessionStore>& json_record(const SessionStore*);

// The session argument of creative_session_save, read from the parsed call: members in
// ascending key order, so of several faults the one under the first key is reported.
// The command row reads its "session" argument with this same record reader.
inline Result<CreativeSession> decode_session_arg_for_testing(const json::Value& value) {
  return json::decode_value<CreativeSession>(value);
}

// Milliseconds since the Unix epoch (0 before it), read once per change.
using SessionClock = std::function<std::int64_t()>;

// Whether a name from a page may be joined to the image folder: not empty, and no "/",
// "\", ":", "..", NUL or other control character below U+0020.
bool is_safe_image_name(std::string_view name);

// creative_sessions.json, the app data directory created first ("cannot resolve app
// data dir: {}", "cannot create app data dir: {}"); its texts name the file by its bare
// name.
Result<base::StoreFile> session_store_path(const platform::AppContext& app);
// The sessions in store order; none when there is no file (nothing is written then).
Result<std::vector<CreativeSession>> load_session_store(const platform::AppContext& app);
// Replaces the file atomically with the sessions, indented by two spaces.
Status save_session_store(const platform::AppContext& app,
                          const std::vector<CreativeSession>& sessions);

// The image folder, created with its missing parents ("cannot resolve app data dir: {}",
// "cannot create image dir: {}").
Result<std::filesystem::path> creative_images_dir(const platform::AppContext& app);

// Removes the files of session `id` from the folder: names that are valid UTF-8 and begin
// with the id and "_", except those that belong to an id in `kept_ids` (the sessions that
// stay stored) that is as long as `id` or longer. Never fails: an entry that cannot be
// removed (a folder, say) is left and the walk goes on.
void delete_session_images(const std::filesystem::path& dir, std::string_view id,
                           const std::vector<std::string>& kept_ids);

// Keeps the newest 30 sessions of each kind, plus every session whose id is protected.
// Does nothing to a list of 30 or fewer; otherwise sorts it newest updatedAt first
// (stable) and answers the ids of the dropped sessions in that order. Touches no file:
// the caller saves the list, then calls delete_pruned_images.
std::vector<std::string> prune_sessions(std::vector<CreativeSession>& sessions,
                                        const std::vector<std::string>& protected_ids);
// The pictures of the pruned sessions, once the store without them is saved. When the
// folder cannot be had, the pictures stay.
void delete_pruned_images(const platform::AppContext& app, const std::vector<std::string>& dropped,
                          const std::vector<CreativeSession>& kept);

// The command bodies.

// One summary per session, newest updatedAt first; equal times keep store order.
Result<std::vector<SessionSummary>> creative_session_list(const platform::AppContext& app);
// The first session with the id ("session not found: {}").
Result<CreativeSession> creative_session_get(const platform::AppContext& app,
                                             const std::string& id);
// An empty kind becomes "assistant". An empty id gets a new UUID and is appended; a
// stored id replaces the first session with it in place, keeping its createdAt and, when
// none is sent, its forkOf; any other id is appended. Both stamps are the store's own.
// Pruning protects the saved session. Answers the session as stored.
Result<CreativeSession> creative_session_save(const platform::AppContext& app,
                                              CreativeSession session,
                                              const SessionClock& now = base::now_millis);
// Sets the title (as sent, empty included) and updatedAt of the first session with the id.
Status creative_session_rename(const platform::AppContext& app, const std::string& id,
                               const std::string& title,
                               const SessionClock& now = base::now_millis);
// Removes every session with the id, then, once saved, their pictures.
Status creative_session_delete(const platform::AppContext& app, const std::string& id);
// A new session from the first `up_to` messages of the first session with the id, which
// stays as it was ("session has {} saved messages, cannot fork at {}" when it has fewer).
// The fork's title gets " · 另起"; a recap that reaches up_to or beyond is dropped; the
// source's pictures that its messages name are copied under the fork's id, and a picture
// that cannot be copied is reported on standard error and left named as it was. Pruning
// protects the source and the fork.
Result<CreativeSession> creative_session_fork(const platform::AppContext& app,
                                              const std::string& id, std::uint64_t up_to,
                                              const SessionClock& now = base::now_millis);
// Stores the Base64 after the first comma of `base64_data` (all of it without a comma) as
// "{session id}_{milliseconds}.jpg", never replacing a file: a name that is taken moves
// to the next millisecond value. Answers the file name.
Result<std::string> creative_session_save_image(const platform::AppContext& app,
                                                const std::string& session_id,
                                                const std::string& base64_data,
                                                const SessionClock& now = base::now_millis);
// The file as "data:image/jpeg;base64,..." whatever its bytes are.
Result<std::string> creative_session_get_image(const platform::AppContext& app,
                                               const std::string& filename);

}  // namespace ubo::creative
