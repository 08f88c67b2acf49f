// The page bridge: drives the launcher the way its pages and the desktop do, with JSON
// lines on standard input and standard output.
//
//   call:   {"id":1,"window":"main","cmd":"name","args":{...}}  ("bytes":"<base64>" in
//           place of "args"; optional "url", "webview", "key")
//   reply:  {"id":1,"ok":true,"value":...} | {"id":1,"ok":false,"error":"..."} |
//           {"id":1,"ok":true,"bytes":"<base64>"} | {"id":1,"dropped":true}
//   event:  {"event":"name","target":"*"|label,"payload":...}
//   action: {"id":2,"do":"close","window":"phone"} and the other desktop actions
//   end:    {"exit":CODE} is the last line; end of input asks for exit with code 0, and so
//           does {"do":"exit"} with its "code": no line after it is taken.
//
// Memory stays bounded whatever the other side does. A line longer than max_line_bytes is
// refused (answered under its "id" when that can be read from its start) and not kept. The
// reader stops reading while more than max_waiting_lines lines or max_waiting_bytes bytes
// wait: a line waits from its reading until it is handled and, for a call, until its reply
// is handed to the writer. Replies and events that the other side does not read are held
// to the same bounds by the writer's thread; a thread that has one more to write waits for
// room. Once an exit is asked for, that wait ends when the output has not moved for the
// exit grace: what finds no room after that is dropped, so that a client which stops
// reading cannot keep the launcher from its exit clean-up and its end.
//
// Lossy events (App::emit_lossy_json: the server log's lines) never wait: one that finds
// max_waiting_lossy_lines lines, or max_waiting_bytes bytes, waiting for the output is
// dropped, so that a service that floods its log is never held up by pages that do not read.
// Half of the lines that may wait at all, so that replies and other events always find room
// beside them. Once the pages take lines again (a write went through and fewer lines wait),
// and before the last line in any case, one event of the same name tells them how many they
// missed, in its place after what they got.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/result.h"

namespace ubo::platform {

class App;

// The bridge's standard input, read from early in the start: its reader takes the first line
// while the launcher sets itself up and holds it, and every later one, until a bridge starts
// with it; nothing read is acted on before that. The reader's thread lives as long as the
// process.
class PageInput {
 public:
  explicit PageInput(std::FILE* in);

 private:
  friend class PageBridge;
  struct Shared;
  std::FILE* in_;
  std::shared_ptr<Shared> shared_;
};

class PageBridge {
 public:
  // A desktop action: answers with a value or an error text.
  using Action = std::function<Result<json::Value>(App&, const json::Value& line)>;

  static constexpr std::size_t max_line_bytes = std::size_t{64} << 20;
  static constexpr std::size_t max_waiting_lines = 1024;
  static constexpr std::size_t max_waiting_bytes = std::size_t{64} << 20;
  static constexpr std::size_t max_waiting_lossy_lines = max_waiting_lines / 2;

  // Reads `input`, or `in` from when it starts.
  PageBridge(App& app, std::shared_ptr<PageInput> input, std::FILE* out);
  PageBridge(App& app, std::FILE* in, std::FILE* out);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Later features add their own actions under their own names.
  void add_action(std::string name, Action action);
  // Starts reading; every line is handled on the main thread, in order. When the input is
  // a terminal, first says on standard error that it is ready, naming the data folder and
  // that Ctrl-D ends it.
  void start();
  // Writes the last line after everything before it; lines that come later are dropped.
  // Returns once it is written, or once the output has not moved for the exit grace (the
  // writer may then be blocked in a write for good: the process is to end without waiting
  // for it). The writer writes to the output's descriptor, never through its stream, so no
  // lock of the stream is held by a blocked write.
  void finish(int code);
  // The last line for exit code `code`, without its LF; also what a launch that ends before
  // the bridge starts writes.
  static std::string exit_line(int code);

  void write_line(std::string_view line);

  // An exit is under way (from any thread, e.g. on a signal): output that has not moved for
  // the app's exit grace from now on is given up.
  void exit_asked();

 private:
  struct Inflow;
  struct Outflow;
  // Keeps a line counted as waiting for as long as it is held.
  using Hold = std::shared_ptr<void>;

  void handle(const std::string& line, bool too_long, const Hold& hold);
  void handle_call(const json::Value& msg, const std::string& id, const Hold& hold);
  void handle_action(const json::Value& msg, const std::string& id, const std::string& name);
  void answer(const std::string& id, const Result<json::Value>& result);

  App& app_;
  std::shared_ptr<PageInput> input_;
  std::shared_ptr<Inflow> inflow_;
  std::shared_ptr<Outflow> outflow_;
  std::thread writer_;
  bool stopped_ = false;         // main thread: the other side asked for exit
  bool writer_gave_up_ = false;  // main thread: the last drain ended with the output stalled
  std::map<std::string, Action, std::less<>> actions_;
};

}  // namespace ubo::platform
