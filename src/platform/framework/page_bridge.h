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
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/result.h"

namespace ubo::platform {

class App;

class PageBridge {
 public:
  // A desktop action: answers with a value or an error text.
  using Action = std::function<Result<json::Value>(App&, const json::Value& line)>;

  PageBridge(App& app, std::FILE* in, std::FILE* out);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Later features add their own actions under their own names.
  void add_action(std::string name, Action action);
  // Starts reading; every line is handled on the main thread, in order.
  void start();
  // Writes the last line.
  void finish(int code);
  // The last line for exit code `code`, without its LF; also what a launch that ends before
  // the bridge starts writes.
  static std::string exit_line(int code);

  void write_line(std::string_view line);

 private:
  void handle(const std::string& line);
  void handle_call(const json::Value& msg, const std::string& id);
  void handle_action(const json::Value& msg, const std::string& id, const std::string& name);
  void answer(const std::string& id, const Result<json::Value>& result);

  App& app_;
  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_mutex_;
  bool finished_ = false;
  bool stopped_ = false;  // main thread: the other side asked for exit
  std::map<std::string, Action, std::less<>> actions_;
};

}  // namespace ubo::platform
