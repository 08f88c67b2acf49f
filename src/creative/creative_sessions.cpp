/*
 * Carries out the session commands as edits of one JSON file and of a picture folder, with file
 * names as the only link between the two. A change loads the list and edits it in memory; saving
 * or forking a session then prunes the list, and save_pruned writes it before it clears away
 * pictures that lost their session. Rename skips the pruning and the pictures. The two picture
 * commands never open the store, so they judge a name by its form and not by whether a session has
 * it.
 */
#include "creative/creative_sessions.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "base/base64.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/text.h"
#include "stores/app_data.h"

namespace ubo::creative {

namespace fs = std::filesystem;

// The pointer argument is never read; its type only selects the overload for the struct. The
// record is built once, on first use, and handed out by reference, and the other json_record
// functions work alike.
const json::Record<SavedMessage>& json_record(const SavedMessage*) {
  static const auto record = [] {
    json::Record<SavedMessage> r("SavedMessage");
    r.required("role", &SavedMessage::role)
        .required("text", &SavedMessage::text)
        .optional("imageRef", &SavedMessage::image_ref, json::Absent::omit)
        .optional("display", &SavedMessage::display, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<ForkOf>& json_record(const ForkOf*) {
  static const auto record = [] {
    json::Record<ForkOf> r("ForkOf");
    r.required("id", &ForkOf::id).required("at", &ForkOf::at);
    return r;
  }();
  return record;
}

const json::Record<CreativeSession>& json_record(const CreativeSession*) {
  static const auto record = [] {
    using S = CreativeSession;
    json::Record<S> r("CreativeSession");
    // The quoted keys are the format of the stored file, so renaming one loses that value in files
    // already written. A session stored without updatedAt reads as 0, which sorts it behind dated
    // ones and makes it an early candidate for pruning.
    r.required("id", &S::id)
        .required("title", &S::title)
        .defaulted("kind", &S::kind)
        .required("creationType", &S::creation_type)
        .optional("genderChoice", &S::gender_choice, json::Absent::omit)
        .required("depthChoice", &S::depth_choice)
        .defaulted("characterName", &S::character_name)
        .defaulted("isFandom", &S::is_fandom)
        .defaulted("fandomName", &S::fandom_name)
        .defaulted("messages", &S::messages)
        .optional("resultYaml", &S::result_yaml, json::Absent::omit)
        .defaulted("imported", &S::imported)
        .defaulted("createdAt", &S::created_at)
        .defaulted("updatedAt", &S::updated_at)
        .optional("summaryText", &S::summary_text, json::Absent::omit)
        .optional("summaryUpTo", &S::summary_up_to, json::Absent::omit)
        .optional("forkOf", &S::fork_of, json::Absent::omit);
    return r;
  }();
  return record;
}

const json::Record<SessionSummary>& json_record(const SessionSummary*) {
  static const auto record = [] {
    using S = SessionSummary;
    json::Record<S> r("SessionSummary");
    r.required("id", &S::id)
        .required("title", &S::title)
        .required("kind", &S::kind)
        .required("creationType", &S::creation_type)
        .required("characterName", &S::character_name)
        .required("imported", &S::imported)
        .required("createdAt", &S::created_at)
        .required("updatedAt", &S::updated_at);
    return r;
  }();
  return record;
}

const json::Record<SessionStore>& json_record(const SessionStore*) {
  static const auto record = [] {
    json::Record<SessionStore> r("SessionStore");
    r.required("sessions", &SessionStore::sessions);
    return r;
  }();
  return record;
}

// The cast to unsigned char matters for names outside ASCII: where char is signed, the UTF-8 byte
// 0xE4 is -28, which would count as below 0x20 and get the name refused.
bool is_safe_image_name(std::string_view name) {
  if (!base::is_plain_name(name)) return false;
  // A control character, NUL above all, would cut the name short or hide what it says.
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

Result<base::StoreFile> session_store_path(const platform::AppContext& app) {
  return stores::app_store_file(app, stores::creative_store_file);
}

Result<std::vector<CreativeSession>> load_session_store(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto file, session_store_path(app));
  UBO_ASSIGN_OR_RETURN(auto store, base::load_json_store(file, SessionStore{}));
  // The explicit move is needed because a member of a local is not moved by a plain return; the
  // whole list would be copied.
  return std::move(store.sessions);
}

Status save_session_store(const platform::AppContext& app,
                          const std::vector<CreativeSession>& sessions) {
  UBO_ASSIGN_OR_RETURN(auto file, session_store_path(app));
  return base::save_json_store(file, SessionStore{sessions});
}

Result<fs::path> creative_images_dir(const platform::AppContext& app) {
  return stores::ensure_app_data_folder(app, stores::creative_images_folder, "image dir");
}

namespace {

// The underscore is part of the match: without it the id "a" would also claim "ab_5.jpg".
std::string image_prefix(std::string_view id) { return std::string(id) + "_"; }

// Whether the file belongs to a kept session whose id is at least as long as `id`: the
// longest id a name begins with owns it.
bool owned_by_kept(std::string_view name, std::string_view id,
                   const std::vector<std::string>& kept_ids) {
  // Removing "a" while "a_b" is kept: "a_b_5.jpg" begins with "a_", but "a_b" is the longer id and
  // its prefix fits, so the file stays. Removing "a_b" while "a" is kept: "a" is shorter, so it
  // does not hold the file back. Equal length covers a second stored session with the very same
  // id, whose pictures must stay too.
  return std::any_of(kept_ids.begin(), kept_ids.end(), [&](const std::string& kept) {
    return kept.size() >= id.size() && name.starts_with(image_prefix(kept));
  });
}

std::vector<std::string> ids_of(const std::vector<CreativeSession>& sessions) {
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& s : sessions) ids.push_back(s.id);
  return ids;
}

void sort_newest_first(std::vector<CreativeSession>& sessions) {
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const CreativeSession& a, const CreativeSession& b) {
                     // The comparison must stay strict: with ">=" two equal times would each come
                     // before the other, which std::stable_sort does not allow.
                     return a.updated_at > b.updated_at;
                   });
}

// Answers the first match, or end(). The iterator points into the caller's vector, so it must not
// be used after a push_back, an erase or prune_sessions.
std::vector<CreativeSession>::iterator find_session(std::vector<CreativeSession>& sessions,
                                                    const std::string& id) {
  return std::find_if(sessions.begin(), sessions.end(),
                      [&id](const CreativeSession& s) { return s.id == id; });
}

// Saves the list, then removes the pictures of the sessions that pruning dropped.
Status save_pruned(const platform::AppContext& app, const std::vector<CreativeSession>& sessions,
                   const std::vector<std::string>& dropped) {
  if (auto st = save_session_store(app, sessions); !st) return st;
  // This step reports nothing back: once the list is saved the command succeeds, even if some
  // pictures stay behind.
  delete_pruned_images(app, dropped, sessions);
  return {};
}

void report(std::string_view line) {
  std::string text = std::string(line) + "\n";
  // Written by length, so a NUL inside a reported name, one of the things that make a name unsafe,
  // does not cut the line short.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Copies the source's pictures that the fork's messages name under the fork's id and
// points the messages at the copies. A picture that cannot be copied keeps its old name.
void copy_fork_images(const platform::AppContext& app, const std::string& source_id,
                      CreativeSession& fork) {
  auto dir = creative_images_dir(app);
  // Without the folder the fork is still made, and its messages go on naming the source's
  // pictures.
  if (!dir) return;
  const std::string prefix = image_prefix(source_id);
  for (auto& message : fork.messages) {
    // A name that lacks the source's prefix is left alone, for instance one that an earlier fork
    // kept because its copy had failed.
    if (!message.image_ref || !message.image_ref->starts_with(prefix)) continue;
    const std::string& ref = *message.image_ref;
    const std::string rest = ref.substr(prefix.size());
    // Both names are judged, since the whole one is read and the rest becomes part of a new name.
    // For the source "a", "a_x.jpg" leaves "x.jpg", while "a_" leaves an empty rest and is
    // skipped.
    if (!is_safe_image_name(rest) || !is_safe_image_name(ref)) {
      report(fmt::format("[creative_session] fork skipped image with unsafe name: {}", ref));
      continue;
    }
    std::string copy = image_prefix(fork.id) + rest;
    // Replaced whole, never written into: whatever stands at the copy's name swaps for the
    // complete copy in one step.
    if (auto copied = base::copy_file_replacing(*dir / ref, *dir / copy); !copied) {
      report(
          fmt::format("[creative_session] fork image copy failed ({}): {}", ref, copied.error()));
      continue;
    }
    // Must come last: `ref` refers to this very string, and the message may change its name only
    // when the copy exists.
    message.image_ref = std::move(copy);
  }
}

// Creates "{id}_{ms}.jpg" exclusively, from `millis` on to the first free value, and
// writes the bytes into it. Answers the name, or the system's text. A file that fails half
// way is removed: its name was never answered, so nothing can point at it.
Result<std::string> write_new_image(const fs::path& dir, const std::string& session_id,
                                    std::int64_t millis, std::string_view bytes,
                                    const base::FileFaults* faults) {
  for (;; ++millis) {
    std::string name = fmt::format("{}_{}.jpg", session_id, millis);
    // A taken name comes back as an empty value and the loop moves on, say from "s_1000.jpg" to
    // "s_1001.jpg". A real error leaves the function here, so a folder that cannot be written to
    // does not keep the loop turning.
    UBO_ASSIGN_OR_RETURN(auto created, base::create_exclusive(dir / name, faults));
    if (!created) continue;
    UBO_TRY(created->write(bytes));
    // Keeping the file comes after the complete write; until then it counts as unfinished and goes
    // away on an early return.
    UBO_TRY(created->keep(base::Sync::skip));
    return name;
  }
}

}  // namespace

void delete_session_images(const fs::path& dir, std::string_view id,
                           const std::vector<std::string>& kept_ids) {
  const std::string prefix = image_prefix(id);
  auto entries = base::list_folder(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string& name = entry.name;
    if (!base::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
    if (owned_by_kept(name, id, kept_ids)) continue;
    // The removal of an entry, not a general remove: a folder of that name is never taken
    // away.
    (void)base::remove_entry(dir / name);
  }
}

std::vector<std::string> prune_sessions(std::vector<CreativeSession>& sessions,
                                        const std::vector<std::string>& protected_ids) {
  constexpr std::size_t per_kind = 30;
  std::vector<std::string> dropped;
  // With 30 sessions or fewer in total no kind can hold more than 30, and returning here also
  // leaves the store order untouched.
  if (sessions.size() <= per_kind) return dropped;
  sort_newest_first(sessions);
  std::map<std::string, std::size_t, std::less<>> counts;
  std::vector<CreativeSession> kept;
  kept.reserve(sessions.size());
  for (auto& s : sessions) {
    // The walk runs from newest to oldest, so the count is the session's rank within its kind: the
    // 30th gets 30 and stays, the 31st gets 31 and goes unless it is protected. Protected sessions
    // are counted as well, and one that is kept beyond the limit leaves its kind with more than
    // 30.
    const bool within = ++counts[s.kind] <= per_kind;
    if (within ||
        std::find(protected_ids.begin(), protected_ids.end(), s.id) != protected_ids.end())
      kept.push_back(std::move(s));
    else
      dropped.push_back(s.id);
  }
  sessions = std::move(kept);
  return dropped;
}

void delete_pruned_images(const platform::AppContext& app, const std::vector<std::string>& dropped,
                          const std::vector<CreativeSession>& kept) {
  // Returning early also avoids creating the image folder, which creative_images_dir would do,
  // when there is nothing to delete.
  if (dropped.empty()) return;
  auto dir = creative_images_dir(app);
  if (!dir) return;
  const auto kept_ids = ids_of(kept);
  for (const auto& id : dropped) delete_session_images(*dir, id, kept_ids);
}

Result<std::vector<SessionSummary>> creative_session_list(const platform::AppContext& app) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  // Sorts the loaded copy alone; the order in the file stays as it is.
  sort_newest_first(sessions);
  std::vector<SessionSummary> out;
  out.reserve(sessions.size());
  for (auto& s : sessions) {
    // The values are matched to SessionSummary by position. Several neighbours are strings, so a
    // reordered struct would still compile and put the values under the wrong keys.
    out.push_back({std::move(s.id), std::move(s.title), std::move(s.kind),
                   std::move(s.creation_type), std::move(s.character_name), s.imported,
                   s.created_at, s.updated_at});
  }
  return out;
}

Result<CreativeSession> creative_session_get(const platform::AppContext& app,
                                             const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  auto found = find_session(sessions, id);
  if (found == sessions.end()) return fail("session not found: {}", id);
  return std::move(*found);
}

Result<CreativeSession> creative_session_save(const platform::AppContext& app,
                                              CreativeSession session, const SessionClock& now) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  // Read once, so a new session gets exactly the same created and updated time.
  const std::int64_t stamp = now();
  if (session.kind.empty()) session.kind = "assistant";
  session.updated_at = stamp;
  // An empty id skips the search, so a new session can never overwrite a stored one whose id
  // happens to be empty.
  auto stored = session.id.empty() ? sessions.end() : find_session(sessions, session.id);
  if (stored != sessions.end()) {
    session.created_at = stored->created_at;
    if (!session.fork_of) session.fork_of = stored->fork_of;
    *stored = session;
  } else {
    if (session.id.empty()) session.id = base::new_uuid_v4();
    session.created_at = stamp;
    sessions.push_back(session);
  }
  // The fresh stamp alone does not secure the session a place: others may carry a later time if
  // the clock was set back, or the same time and an earlier place in the list. Protecting its id
  // does.
  auto dropped = prune_sessions(sessions, {session.id});
  UBO_TRY(save_pruned(app, sessions, dropped));
  // Answers the local copy, because pruning may have sorted the list and moved its elements.
  return session;
}

Status creative_session_rename(const platform::AppContext& app, const std::string& id,
                               const std::string& title, const SessionClock& now) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  auto found = find_session(sessions, id);
  if (found == sessions.end()) return fail("session not found: {}", id);
  found->title = title;
  found->updated_at = now();
  // A plain save is enough, as a rename adds no session and takes no picture's owner away.
  return save_session_store(app, sessions);
}

Status creative_session_delete(const platform::AppContext& app, const std::string& id) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  // Clears duplicates of the id too. After this the list holds the remaining sessions only, so as
  // the kept list it shields just the pictures of longer ids that begin with this one.
  auto removed = std::erase_if(sessions, [&id](const CreativeSession& s) { return s.id == id; });
  if (removed == 0) return fail("session not found: {}", id);
  return save_pruned(app, sessions, {id});
}

Result<CreativeSession> creative_session_fork(const platform::AppContext& app,
                                              const std::string& id, std::uint64_t up_to,
                                              const SessionClock& now) {
  UBO_ASSIGN_OR_RETURN(auto sessions, load_session_store(app));
  auto source = find_session(sessions, id);
  if (source == sessions.end()) return fail("session not found: {}", id);
  // Both ends are allowed: 0 gives a fork without messages, and the full count takes them all
  // over. The check also means that the resize below can only shorten the list, never pad it with
  // empty messages.
  if (up_to > source->messages.size())
    return fail("session has {} saved messages, cannot fork at {}", source->messages.size(), up_to);

  // A full copy, so that the edits below leave the stored source alone; fields not reset here,
  // such as the result and the character's name, carry over.
  CreativeSession fork = *source;
  fork.id = base::new_uuid_v4();
  fork.created_at = fork.updated_at = now();
  fork.messages.resize(static_cast<std::size_t>(up_to));
  fork.fork_of = ForkOf{id, up_to};
  // An untitled source gives an untitled fork, not a title made of the suffix alone.
  if (!fork.title.empty()) fork.title += " · 另起";
  // A recap that covers the cut point or more would stand in for messages the fork lacks.
  if (fork.summary_up_to && *fork.summary_up_to >= 0 &&
      static_cast<std::uint64_t>(*fork.summary_up_to) >= up_to) {
    // With a cut at 4, a recap up to 3 stays and one up to 4 goes. The sign is tested before the
    // cast, since -1 would become a huge unsigned number and look like a recap past the cut.
    fork.summary_up_to.reset();
    fork.summary_text.reset();
  }
  // Has to run before the push_back, which stores a copy of the fork: names changed later would
  // not reach the file.
  copy_fork_images(app, id, fork);

  sessions.push_back(fork);
  // The source keeps its old updatedAt, so in a full kind it may be the very session that the fork
  // pushes out. Protecting it also keeps the pictures that could not be copied and that the fork
  // still names under the source's id.
  auto dropped = prune_sessions(sessions, {id, fork.id});
  UBO_TRY(save_pruned(app, sessions, dropped));
  return fork;
}

Result<std::string> creative_session_save_image(const platform::AppContext& app,
                                                const std::string& session_id,
                                                const std::string& base64_data,
                                                const SessionClock& now) {
  // The id becomes the start of a file name, so it must pass the same test as a whole name.
  if (!is_safe_image_name(session_id)) return fail("invalid session id: {}", session_id);
  UBO_ASSIGN_OR_RETURN(auto dir, creative_images_dir(app));
  const std::int64_t millis = now();
  std::string_view payload = base64_data;
  // Turns "data:image/jpeg;base64,AAAA" into "AAAA".
  if (auto comma = payload.find(','); comma != std::string_view::npos)
    payload.remove_prefix(comma + 1);
  // Decoded before a file is created, so malformed input leaves nothing in the folder.
  auto bytes = base::base64_decode(payload);
  if (!bytes) return fail("base64 decode failed: {}", bytes.error());
  auto name = write_new_image(dir, session_id, millis, *bytes, app.file_faults());
  if (!name) return fail("write image failed: {}", name.error());
  return name;
}

Result<std::string> creative_session_get_image(const platform::AppContext& app,
                                               const std::string& filename) {
  if (!is_safe_image_name(filename)) return fail("invalid image name: {}", filename);
  UBO_ASSIGN_OR_RETURN(auto dir, creative_images_dir(app));
  const fs::path path = dir / filename;
  // Whatever keeps its metadata from being read (no such file, a name too long for the
  // file system), there is no image of that name to read.
  if (!base::entry_facts(path, base::Follow::links)) return fail("image not found: {}", filename);
  auto bytes = base::read_file_if_exists(path);
  if (!bytes) return fail("read image failed: {}", bytes.error());
  // The outer result tells of a failed read and the inner optional of a missing file, which can
  // still happen here if the picture is removed after the check above.
  if (!*bytes) return fail("image not found: {}", filename);
  return "data:image/jpeg;base64," + base::base64_encode(**bytes);
}

}  // namespace ubo::creative
