#include "platform/framework/page_bridge.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/json_record.h"
#include "platform/framework/app.h"
#include "platform/framework/page_service.h"
#include "platform/framework/plugins/dialog.h"

namespace ubo::platform {

namespace {

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

std::string text_member(const json::Value& v, std::string_view key, std::string fallback = {}) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->as_string() : fallback;
}

Result<std::shared_ptr<Window>> window_of(App& app, const json::Value& msg) {
  std::string label = text_member(msg, "window");
  if (label.empty()) return Error{"missing window"};
  auto w = app.window(label);
  if (!w) return fail("no window `{}`", label);
  return w;
}

// An integer member that an int holds; a larger one is refused, never cut down.
Result<int> int_member(const json::Value& msg, std::string_view key) {
  UBO_ASSIGN_OR_RETURN(auto v, integer_in(msg, key, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()));
  return static_cast<int>(v);
}

// The top-level "id" of a line that does not parse whole (nested too deep, cut off, or
// broken further on), read member by member with the other values skipped, which has no
// depth limit; the last one met wins, as in a parsed object. None when the line is not an
// object or breaks before an id could be read.
std::optional<std::string> scan_id(std::string_view line) {
  auto src = json::text_source(line);
  auto shape = src->peek();
  if (!shape || *shape != json::Shape::object || !src->begin_object()) return std::nullopt;
  std::optional<std::string> id;
  for (;;) {
    std::string key;
    auto more = src->next_key(key);
    if (!more || !*more) break;
    if (key == "id") {
      json::Value v;
      if (!src->read_value(v)) break;
      id = json::to_compact(v);
    } else if (!src->skip_value()) {
      break;
    }
  }
  return id;
}

// Writes every byte of `parts` to `fd`, however the writes are cut short; false once a write
// fails.
bool write_all(int fd, std::vector<iovec>& parts) {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
    if (first == parts.size()) return true;
    const int count = static_cast<int>(std::min<std::size_t>(parts.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, parts.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      std::size_t taken = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + taken;
      parts[first].iov_len -= taken;
      left -= taken;
      if (parts[first].iov_len == 0) ++first;
    }
  }
}

enum class LineRead { line, too_long, end };

// The largest line buffer that the reader keeps between lines.
constexpr std::size_t reader_buffer_limit = std::size_t{4} << 20;

// Lines from a file descriptor, read in large pieces (a pipe hands over up to 64 KiB at a
// time).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buffer_(64 * 1024) {}

  // The next line without its line feed, of which at most `max` bytes are kept; the rest
  // of a longer line is read and dropped. A last line without a line feed counts.
  LineRead next(std::string& line, std::size_t max) {
    line.clear();
    bool any = false, too_long = false;
    for (;;) {
      if (pos_ == end_) {
        if (ended_) break;
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ended_ = true;
          break;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : end_ - pos_;
      std::size_t room = max - std::min(max, line.size());
      if (take > room) too_long = true;
      line.append(start, std::min(take, room));
      pos_ += take + (nl ? 1 : 0);
      if (nl) break;
    }
    if (!any) return LineRead::end;
    return too_long ? LineRead::too_long : LineRead::line;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  bool ended_ = false;
};

// A list of texts; an absent member is the empty list.
Result<std::vector<std::string>> text_list(const json::Value& msg, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = member(msg, key);
  if (!list) return out;
  if (!list->is_array()) return fail("`{}` must be a list of texts", key);
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) return fail("`{}` must be a list of texts", key);
    out.push_back(item.as_string());
  }
  return out;
}

// The answer line of a call or an action: {"id":ID,"ok":true,"value":...}, the same with
// "bytes" in base64 for a raw-bytes answer, or {"id":ID,"ok":false,"error":"..."}.
std::string reply_line(const std::string& id, const Reply& reply) {
  std::string line = "{\"id\":" + id;
  switch (reply.kind) {
    case Reply::Kind::json:
      line += ",\"ok\":true,\"value\":" + reply.text + "}";
      break;
    case Reply::Kind::bytes:
      line += ",\"ok\":true,\"bytes\":\"" + base::base64_encode(reply.text) + "\"}";
      break;
    case Reply::Kind::error:
      line += ",\"ok\":false,\"error\":";
      json::append_quoted(line, reply.text);
      line += "}";
      break;
  }
  return line;
}

// {"event":NAME,"target":TARGET,"payload":PAYLOAD}
std::string event_line(std::string_view target, std::string_view event, std::string_view payload) {
  std::string line = "{\"event\":";
  json::append_quoted(line, event);
  line += ",\"target\":";
  json::append_quoted(line, target);
  line += ",\"payload\":";
  line += payload;
  line += "}";
  return line;
}

}  // namespace

// Lines read and not yet done with.
struct PageBridge::Inflow {
  std::mutex mutex;
  std::condition_variable room;
  std::size_t lines = 0;
  std::size_t bytes = 0;

  void wait_for_room() {
    std::unique_lock lock(mutex);
    room.wait(lock, [&] { return lines <= max_waiting_lines && bytes <= max_waiting_bytes; });
  }
  static Hold hold(const std::shared_ptr<Inflow>& self, std::size_t size) {
    {
      std::lock_guard lock(self->mutex);
      ++self->lines;
      self->bytes += size;
    }
    return Hold(static_cast<void*>(nullptr), [self, size](void*) {
      {
        std::lock_guard lock(self->mutex);
        --self->lines;
        self->bytes -= size;
      }
      self->room.notify_all();
    });
  }
};

// Lines to write, in the order they were put, and the thread that writes them. It writes
// to the output's descriptor, past the stream: a write blocked for good then holds no lock
// of the stream that a flush of every stream (at the process's end, say) would wait for.
struct PageBridge::Outflow {
  int out;
  bool at_once;  // writes_at_once(out)
  std::mutex mutex;
  using Clock = std::chrono::steady_clock;
  // `room` is told whenever a batch is written (which is also when the writer may have
  // gone idle) and when an exit is asked for.
  std::condition_variable room, work;
  struct Line {
    std::string text;
    bool reply = false;  // an answer to a call or an action
    // Set for the notice of missed events: it makes the text when the line is written, so
    // the notice holds its place in the output without calling out under the lock.
    std::function<std::string()> make;
  };
  std::deque<Line> lines;
  // Lossy events dropped since the pages last took events, per event name.
  struct Missed {
    std::string event;
    App::MissedNotice notice;
    std::uint64_t count = 0;
  };
  std::vector<Missed> missed;
  std::function<void()> on_reply_written;  // after each batch that held an answer
  std::size_t held = 0;                    // lines queued or being written
  std::size_t bytes = 0;                   // their size
  bool writing = false;
  bool finished = false;  // the last line is in
  bool stopping = false;
  bool exiting = false;  // an exit is asked for: waits end after `grace`
  std::chrono::milliseconds grace{};
  Clock::time_point moved;  // the last batch written, or the exit asked for
  std::size_t dropped = 0;

  explicit Outflow(std::FILE* f) : out(::fileno(f)), at_once(writes_at_once(out)) {}

  void put(std::string line, bool last = false, bool reply = false) {
    std::unique_lock lock(mutex);
    if (!wait_while_stalled(lock, [&] {
          return finished || stopping || (held <= max_waiting_lines && bytes <= max_waiting_bytes);
        })) {
      if (dropped++ == 0)
        std::fprintf(stderr,
                     "[bridge] the output has not been read for %lld ms; lines that "
                     "find no room are dropped\n",
                     static_cast<long long>(grace.count()));
      return;
    }
    if (finished || stopping) return;
    // Nothing the pages missed goes untold once they read to the end.
    if (last) tell_missed();
    finished = last;
    queue(lock, std::move(line), reply);
  }

  // A line of an event that may be dropped rather than wait: past max_waiting_lossy_lines
  // lines, or the bytes that may wait at all, it is counted for the notice and dropped.
  void put_lossy(std::string_view event, std::string_view payload,
                 const App::MissedNotice& notice) {
    std::unique_lock lock(mutex);
    if (finished || stopping) return;
    if (held >= max_waiting_lossy_lines || bytes >= max_waiting_bytes) {
      auto it = std::find_if(missed.begin(), missed.end(),
                             [&](const Missed& m) { return m.event == event; });
      if (it == missed.end()) it = missed.insert(missed.end(), {std::string(event), notice, 0});
      ++it->count;
      return;
    }
    queue(lock, event_line("*", event, payload), false);
  }

  // With the lock held: writes `line` at once when it can, else queues it for the writer.
  void queue(std::unique_lock<std::mutex>& lock, std::string line, bool reply) {
    if (lines.empty() && !writing && write_now(lock, line, reply)) return;
    ++held;
    bytes += line.size();
    lines.push_back({std::move(line), reply, {}});
    work.notify_one();
  }

  // With the lock held: queues one notice per event name that lost events.
  void tell_missed() {
    for (auto& m : missed) {
      if (!m.notice) continue;
      ++held;
      lines.push_back(
          {{}, false, [event = std::move(m.event), notice = std::move(m.notice), count = m.count] {
             return event_line("*", event, notice(count));
           }});
    }
    missed.clear();
    work.notify_one();
  }

  // Whether a line that fits the output's free room is written by the thread that puts it,
  // sparing the hand-over to the writer: so for a pipe, where a write of at most PIPE_BUF
  // bytes goes in whole once it reports room, and a file, which always takes it. Never for a
  // terminal or a socket, which may take part of a line and then hold the thread.
  static bool writes_at_once(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
  }

  // Writes `line` at once when nothing is queued or being written and the output has room for
  // all of it now; false, with nothing written, otherwise. `lock` is held on entry and on
  // return, and let go during the write, which the writer waits for.
  bool write_now(std::unique_lock<std::mutex>& lock, const std::string& line, bool reply) {
    if (!at_once || line.size() + 1 > PIPE_BUF) return false;
    pollfd ready{out, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return false;
    writing = true;
    lock.unlock();
    char line_feed = '\n';
    std::vector<iovec> parts{{const_cast<char*>(line.data()), line.size()}, {&line_feed, 1}};
    write_all(out, parts);
    if (reply && on_reply_written) on_reply_written();
    lock.lock();
    writing = false;
    moved = Clock::now();
    room.notify_all();
    work.notify_one();
    return true;
  }

  // False when the output is given up on before the wait is over.
  bool drain() {
    std::unique_lock lock(mutex);
    return wait_while_stalled(lock, [&] { return lines.empty() && !writing; });
  }

  void exit_asked(std::chrono::milliseconds exit_grace) {
    {
      std::lock_guard lock(mutex);
      if (exiting) return;
      exiting = true;
      grace = exit_grace;
      moved = Clock::now();
    }
    room.notify_all();
  }

  // Waits on `room` until `done`; once an exit is asked for, only until the output
  // has not moved for the grace. False when it gave up.
  template <class Done>
  bool wait_while_stalled(std::unique_lock<std::mutex>& lock, Done done) {
    for (;;) {
      if (done()) return true;
      if (!exiting) {
        room.wait(lock);
        continue;
      }
      if (Clock::now() >= moved + grace) return false;
      room.wait_until(lock, moved + grace);
    }
  }
  // Writes what has queued up in one go; ends once stopping and nothing is left.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      // A line written at once by the thread that put it is written whole first.
      work.wait(lock, [&] { return (!lines.empty() || stopping) && !writing; });
      if (lines.empty()) return;
      std::deque<Line> batch;
      batch.swap(lines);
      writing = true;
      lock.unlock();
      std::size_t size = 0;  // as counted when queued
      bool replies = false;
      char line_feed = '\n';
      std::vector<iovec> parts;
      parts.reserve(batch.size() * 2);
      for (auto& line : batch) {
        size += line.text.size();
        if (line.make) line.text = line.make();
        parts.push_back({line.text.data(), line.text.size()});
        parts.push_back({&line_feed, 1});
        replies = replies || line.reply;
      }
      // A failed write loses the rest of the batch, as the other side has gone.
      write_all(out, parts);
      if (replies && on_reply_written) on_reply_written();
      std::size_t count = batch.size();
      batch.clear();
      lock.lock();
      held -= count;
      bytes -= size;
      writing = false;
      moved = Clock::now();
      room.notify_all();
      // The pages take events again: they hear first what they missed.
      if (!missed.empty() && held < max_waiting_lossy_lines && !finished && !stopping)
        tell_missed();
    }
  }
};

// What the reader hands over: lines, and the end of the input.
struct PageInput::Shared {
  struct Sink {
    std::function<void()> wait_for_room;  // before each line after the first
    std::function<void(std::string line, bool too_long)> line;
    std::function<void()> end;
  };
  std::mutex mutex;
  std::condition_variable started;
  bool taken = false;  // a bridge has started: `sink` is set, and never changes again
  Sink sink;
  // The first line (or its end) as read before a bridge started, until the bridge takes it.
  std::optional<std::pair<std::string, bool>> first;
  bool ended_first = false;
};

PageInput::PageInput(std::FILE* in) : in_(in), shared_(std::make_shared<Shared>()) {
  // The reader blocks in a read for as long as the launcher lives; it is never joined.
  std::thread([shared = shared_, fd = ::fileno(in)] {
    // Nothing else reads this input, so its descriptor is read directly, past the stream.
    LineReader reader(fd);
    std::string line;
    bool first = true;
    for (;;) {
      if (!first) shared->sink.wait_for_room();
      LineRead read = reader.next(line, PageBridge::max_line_bytes);
      const bool too_long = read == LineRead::too_long;
      if (read != LineRead::end) {
        while (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() && !too_long) continue;
      }
      if (std::exchange(first, false)) {
        std::unique_lock lock(shared->mutex);
        if (!shared->taken) {
          // Held for the bridge, which hands it over itself when it starts, before any
          // later line is read.
          if (read == LineRead::end)
            shared->ended_first = true;
          else
            shared->first.emplace(line, too_long);
          shared->started.wait(lock, [&] { return shared->taken; });
          if (read == LineRead::end) return;
          if (line.capacity() > reader_buffer_limit) line = std::string();
          continue;
        }
      }
      if (read == LineRead::end) {
        shared->sink.end();
        return;
      }
      // A copy of its own size goes on; the buffer is read into again (a very long one is
      // let go of, so that it is not held while idle).
      shared->sink.line(std::string(line), too_long);
      if (line.capacity() > reader_buffer_limit) line = std::string();
    }
  }).detach();
}

PageBridge::PageBridge(App& app, std::FILE* in, std::FILE* out)
    : PageBridge(app, std::make_shared<PageInput>(in), out) {}

PageBridge::PageBridge(App& app, std::shared_ptr<PageInput> input, std::FILE* out)
    : app_(app),
      input_(std::move(input)),
      inflow_(std::make_shared<Inflow>()),
      outflow_(std::make_shared<Outflow>(out)),
      writer_() {
  // Set before the writer starts, which alone reads it afterwards.
  outflow_->on_reply_written = [&app] { app.reply_sent(); };
  writer_ = std::thread([flow = outflow_] { flow->run(); });
  app_.set_event_sink(
      [this](std::string_view target, std::string_view event, std::string_view payload) {
        write_line(event_line(target, event, payload));
      });
  app_.set_lossy_event_sink([flow = outflow_](std::string_view event, std::string_view payload,
                                              const App::MissedNotice& missed) {
    flow->put_lossy(event, payload, missed);
  });

  add_action("close", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto w, window_of(app, msg));
    w->request_close();
    return json::Value();
  });
  add_action("resize", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto w, window_of(app, msg));
    UBO_ASSIGN_OR_RETURN(auto width, int_member(msg, "width"));
    UBO_ASSIGN_OR_RETURN(auto height, int_member(msg, "height"));
    w->resized_by_user(width, height);
    return json::Value();
  });
  add_action("windows", [](App& app, const json::Value&) -> Result<json::Value> {
    json::Array out;
    for (const auto& w : app.windows()) out.push_back(w->describe());
    return json::Value(std::move(out));
  });
  // Puts the desktop's monitors in place of the ones it had; answers the list now in force.
  add_action("monitor", [](App& app, const json::Value& msg) -> Result<json::Value> {
    const json::Value* list = member(msg, "monitors");
    UBO_ASSIGN_OR_RETURN(auto monitors, monitors_from_json(list ? *list : json::Value()));
    app.set_monitors(std::move(monitors));
    return monitors_to_json(app.monitors());
  });
  // A page or frame of a window's web view asks for a permission ("url": the frame's
  // address, by default the window's page); answers "default", "allow" or "deny".
  add_action("permission", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto w, window_of(app, msg));
    std::string name = text_member(msg, "kind");
    auto kind = permission_kind_from_name(name);
    if (!kind) return fail("unknown permission kind `{}`", name);
    std::string url = text_member(msg, "url", w->state().url);
    auto state = w->core_webview().request_permission(*kind, std::move(url));
    return json::Value(std::string(permission_state_name(state)));
  });
  // What the page service answers a window for "path" (under the app origin) or "url", by
  // default for the window's own page: {"status","contentType","body"} with the body in
  // base64.
  add_action("page", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto w, window_of(app, msg));
    const auto* service = app.try_state<PageService>();
    if (!service) return Error{"no page service"};
    std::string url = text_member(msg, "url");
    if (const json::Value* path = member(msg, "path"); url.empty() && path && path->is_string())
      url = fmt::format("{}{}{}", app_origin, path->as_string().starts_with("/") ? "" : "/",
                        path->as_string());
    if (url.empty()) url = w->state().url;
    auto response = service->request(url);
    if (!response) return fail("`{}` is not served by the application", url);
    json::Object o;
    o.set("status", json::Value(static_cast<std::int64_t>(response->status)));
    o.set("contentType", json::Value(response->content_type));
    o.set("body", json::Value(base::base64_encode(response->body)));
    return json::Value(std::move(o));
  });
  // The user picks paths in the next open or save dialog ("picked": [] or absent cancels).
  add_action("dialog", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto picked, text_list(msg, "picked"));
    if (auto st = queue_dialog_answer(app, std::move(picked)); !st) return Error{st.error()};
    return json::Value();
  });
  // The user drops files or folders onto a window.
  add_action("drop", [](App& app, const json::Value& msg) -> Result<json::Value> {
    UBO_ASSIGN_OR_RETURN(auto w, window_of(app, msg));
    UBO_ASSIGN_OR_RETURN(auto paths, text_list(msg, "paths"));
    drop_paths(app, *w, paths);
    return json::Value();
  });
  add_action("exit", [](App& app, const json::Value& msg) -> Result<json::Value> {
    int code = 0;
    if (member(msg, "code")) {
      UBO_ASSIGN_OR_RETURN(auto c, int_member(msg, "code"));
      code = c;
    }
    app.request_exit(code);
    return json::Value();
  });
  add_action("second-instance", [](App& app, const json::Value& msg) -> Result<json::Value> {
    SecondInstance launch;
    if (const json::Value* args = member(msg, "args"); args && args->is_array()) {
      for (const auto& a : args->as_array())
        if (a.is_string()) launch.args.push_back(a.as_string());
    }
    launch.cwd = text_member(msg, "cwd");
    app.second_instance(std::move(launch));
    return json::Value();
  });
  add_action("tray", [](App& app, const json::Value& msg) -> Result<json::Value> {
    TrayClick click{text_member(msg, "button", "left"), text_member(msg, "state", "up"), false};
    if (const json::Value* d = member(msg, "double"); d && d->is_bool())
      click.double_click = d->as_bool();
    if (!app.tray().click(app, click)) return Error{"no tray icon"};
    return json::Value();
  });
  add_action("menu", [](App& app, const json::Value& msg) -> Result<json::Value> {
    std::string item = text_member(msg, "item");
    if (!app.tray().exists()) return Error{"no tray icon"};
    if (!app.tray().choose(app, item)) return fail("no menu item `{}`", item);
    return json::Value();
  });
}

PageBridge::~PageBridge() {
  app_.set_event_sink(nullptr);
  app_.set_lossy_event_sink(nullptr);
  {
    std::lock_guard lock(outflow_->mutex);
    outflow_->stopping = true;
  }
  outflow_->work.notify_all();
  outflow_->room.notify_all();
  // What is queued is written before the writer ends, unless the writer was given up on:
  // then it is left blocked, and the process is about to end.
  if (writer_gave_up_)
    writer_.detach();
  else
    writer_.join();
}

void PageBridge::add_action(std::string name, Action action) {
  actions_[std::move(name)] = std::move(action);
}

void PageBridge::start() {
  // Someone at a terminal sees nothing else until the first answer: tell them it listens,
  // on which data folder, and how it ends. Before any line is handed over, so that nothing
  // that their lines cause comes first.
  if (::isatty(::fileno(input_->in_)) == 1) {
    auto folder = app_.path().app_data_dir();
    std::fprintf(stderr,
                 "ubo: ready for JSON lines on standard input, data folder %s; Ctrl-D ends it\n",
                 folder ? folder->c_str() : "none");
    std::fflush(stderr);
  }
  PageInput::Shared& shared = *input_->shared_;
  {
    std::lock_guard lock(shared.mutex);
    shared.sink.wait_for_room = [inflow = inflow_] { inflow->wait_for_room(); };
    shared.sink.line = [this, inflow = inflow_](std::string line, bool too_long) {
      Hold hold = Inflow::hold(inflow, line.size());
      app_.post([this, line = std::move(line), too_long, hold = std::move(hold)] {
        handle(line, too_long, hold);
      });
    };
    shared.sink.end = [this] { app_.post([this] { app_.request_exit(0); }); };
    // The first line, if it is in, goes on before the reader may read the next.
    if (shared.first) shared.sink.line(std::move(shared.first->first), shared.first->second);
    if (shared.ended_first) shared.sink.end();
    shared.first.reset();
    shared.taken = true;
  }
  shared.started.notify_all();
}

void PageBridge::finish(int code) {
  // The exit is under way however it was asked for.
  exit_asked();
  outflow_->put(exit_line(code), true);
  writer_gave_up_ = !outflow_->drain();
}

std::string PageBridge::exit_line(int code) { return fmt::format("{{\"exit\":{}}}", code); }

void PageBridge::write_line(std::string_view line) { outflow_->put(std::string(line)); }

void PageBridge::exit_asked() { outflow_->exit_asked(app_.exit_grace()); }

void PageBridge::answer(const std::string& id, const Result<json::Value>& result) {
  if (id.empty()) return;
  outflow_->put(reply_line(id, result ? Reply{Reply::Kind::json, json::to_compact(*result)}
                                      : Reply{Reply::Kind::error, result.error()}),
                false, true);
}

void PageBridge::handle(const std::string& line, bool too_long, const Hold& hold) {
  // Once the exit is under way, no further line is taken.
  if (stopped_ || !app_.taking_calls()) return;
  if (too_long) {
    answer(scan_id(line).value_or("null"), Error{"bad bridge line: longer than 64 MiB"});
    return;
  }
  auto msg = json::parse(line);
  if (!msg) {
    answer(scan_id(line).value_or("null"), fail("bad bridge line: {}", msg.error()));
    return;
  }
  if (!msg->is_object()) {
    answer("null", Error{"bad bridge line: not an object"});
    return;
  }
  const json::Value* id_value = member(*msg, "id");
  std::string id = id_value ? json::to_compact(*id_value) : std::string();
  if (const json::Value* cmd = member(*msg, "cmd"); cmd && cmd->is_string()) {
    handle_call(*msg, id.empty() ? "null" : id, hold);
    return;
  }
  if (const json::Value* action = member(*msg, "do"); action && action->is_string()) {
    handle_action(*msg, id, action->as_string());
    return;
  }
  answer(id.empty() ? "null" : id, Error{"bad bridge line: neither `cmd` nor `do`"});
}

void PageBridge::handle_call(const json::Value& msg, const std::string& id, const Hold& hold) {
  CommandCall call;
  call.name = text_member(msg, "cmd");
  call.caller.window = text_member(msg, "window", "main");
  call.caller.webview = text_member(msg, "webview", call.caller.window);
  if (const json::Value* url = member(msg, "url"); url && url->is_string()) {
    call.caller.url = url->as_string();
  } else if (auto w = app_.window(call.caller.window)) {
    call.caller.url = w->state().url;
  } else {
    call.caller.url = fmt::format("{}/index.html", app_origin);
  }
  // A key of any other kind than the run's own text is a wrong key.
  if (const json::Value* key = member(msg, "key");
      key && !(key->is_string() && key->as_string() == app_.invocation_key())) {
    // The key itself is a secret of the run: neither side is printed.
    std::fprintf(stderr, "[ipc] dropped a call of `%s` that carried a wrong invocation key\n",
                 call.name.c_str());
    outflow_->put("{\"id\":" + id + ",\"dropped\":true}", false, true);
    return;
  }
  if (const json::Value* bytes = member(msg, "bytes")) {
    if (!bytes->is_string()) {
      answer(id, Error{"bad bridge line: `bytes` must be a base64 string"});
      return;
    }
    auto raw = base::base64_decode(bytes->as_string());
    if (!raw) {
      answer(id, fail("bad bridge line: `bytes`: {}", raw.error()));
      return;
    }
    call.payload = Payload::of_bytes(std::move(*raw));
  } else if (const json::Value* args = member(msg, "args")) {
    call.payload = Payload::of_json(*args);
  } else {
    call.payload = Payload::of_json(json::Value(json::Object()));
  }
  // The line stays counted until its reply is handed to the writer.
  call.reply = ReplyChannel([flow = outflow_, id](Reply reply) {
                 flow->put(reply_line(id, reply), false, true);
               }).then([held = hold]() mutable { held.reset(); });
  app_.invoke(std::move(call));
}

void PageBridge::handle_action(const json::Value& msg, const std::string& id,
                               const std::string& name) {
  auto it = actions_.find(name);
  if (it == actions_.end()) {
    answer(id, fail("unknown action `{}`", name));
    return;
  }
  auto result = it->second(app_, msg);
  // The other side's own exit request is its end of input: nothing after it is taken.
  if (name == "exit" && result) stopped_ = true;
  answer(id, result);
}

}  // namespace ubo::platform
