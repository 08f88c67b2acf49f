// Calls a command of a table as a page would, with JSON arguments given as text, and answers
// "ok:<value>", "bytes:<bytes>" or "error:<text>"; a task's answer is waited for (at most
// 120 s, then "<no reply>"). A name the table does not handle is "<not handled>".
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/json.h"
#include "commands/dispatcher.h"
#include "platform/framework/app.h"

namespace ubo::commands::testing {

inline std::string call_as_page(const CommandTable& table, platform::App& app,
                                const std::string& name, const std::string& args_json = "{}") {
  auto args = json::parse(args_json);
  EXPECT_TRUE(args) << args_json;
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  platform::CommandCall c;
  c.name = name;
  c.payload = platform::Payload::of_json(args ? *args : json::Value());
  c.caller = {"main", "main", "http://ubo.localhost/index.html"};
  c.reply = platform::ReplyChannel([answer](platform::Reply r) {
    switch (r.kind) {
      case platform::Reply::Kind::json:
        answer->set_value("ok:" + r.text);
        break;
      case platform::Reply::Kind::bytes:
        answer->set_value("bytes:" + r.text);
        break;
      case platform::Reply::Kind::error:
        answer->set_value("error:" + r.text);
        break;
    }
  });
  if (!table.dispatch(app, c)) return "<not handled>";
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "<no reply>";
  return future.get();
}

}  // namespace ubo::commands::testing
