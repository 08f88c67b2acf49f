// One call from a page to the back end: the command name, its payload, who called, and the
// single-use channel that carries the one answer back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/json.h"

namespace ubo::platform {

// The arguments of a call: a parsed JSON value (normally an object keyed by argument
// name), or raw bytes.
struct Payload {
  bool is_bytes = false;
  json::Value json;
  std::string bytes;

  static Payload of_json(json::Value v) { return Payload{false, std::move(v), {}}; }
  static Payload of_bytes(std::string b) { return Payload{true, {}, std::move(b)}; }
};

struct Caller {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view
  std::string url;      // address of the calling page
};

struct Reply {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string text;  // compact JSON text, raw bytes, or the error text
};

// Carries exactly one reply; later replies are dropped. Safe to use from any thread.
class ReplyChannel {
 public:
  using Sink = std::function<void(Reply)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve_json(std::string json_text) { send({Reply::Kind::json, std::move(json_text)}); }
  void resolve_null() { send({Reply::Kind::json, "null"}); }
  void resolve_bytes(std::string bytes) { send({Reply::Kind::bytes, std::move(bytes)}); }
  void reject(std::string error) { send({Reply::Kind::error, std::move(error)}); }
  void send(Reply reply) {
    if (!state_ || state_->used.exchange(true)) return;
    if (state_->sink) state_->sink(std::move(reply));
  }
  bool used() const { return state_ && state_->used.load(); }

  // A channel that carries its reply through this one and then runs `done`, once: after
  // the reply was sent, or when the last copy goes away without one. Whoever holds a call
  // open (a budget of lines, a wait at exit) lets go there.
  ReplyChannel then(std::function<void()> done) const {
    auto once = std::make_shared<Once>(std::move(done));
    return ReplyChannel([inner = *this, once](Reply reply) mutable {
      inner.send(std::move(reply));
      once->run();
    });
  }

 private:
  // Runs its function at most once: when asked, else when destroyed.
  class Once {
   public:
    explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;
    ~Once() { run(); }
    void run() {
      if (!ran_.exchange(true) && fn_) fn_();
    }

   private:
    std::function<void()> fn_;
    std::atomic<bool> ran_{false};
  };
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> used{false};
  };
  std::shared_ptr<State> state_;
};

struct CommandCall {
  std::string name;
  Payload payload;
  Caller caller;
  ReplyChannel reply;
};

}  // namespace ubo::platform
