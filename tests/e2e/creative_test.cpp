// The creative sessions and their pictures through the page bridge of the built launcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64.h"
#include "e2e/launcher_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ubo::json::Value;

// Drives the creative session commands of a launcher process started on `data_`, talking to it in
// JSON lines. `ok_value` sends a command and unwraps its value, and `text` reads a string field
// out of such a value; both give a marker string when something is missing, so a later comparison
// fails instead of dereferencing null. The first test is one chain: the id from the first save
// names the picture, a message refers to that picture, and the fork and the list are checked
// against both. The second checks that refused arguments leave no session file behind.
class CreativeE2E : public DataDirTest {
 protected:
  CreativeE2E() : DataDirTest("ubo-e2e-creative-") {}
  void SetUp() override {
    DataDirTest::SetUp();
    ubo_ = std::make_unique<LauncherProcess>(UBO_BINARY,
                                             std::vector<std::string>{"--pages", "stdio"}, data_);
  }
  void TearDown() override {
    // The process goes before the base class tears down, the reverse of SetUp, because it was
    // started on `data_`.
    ubo_.reset();
    DataDirTest::TearDown();
  }
  Value ok_value(std::int64_t id, const std::string& cmd, const Value& args) {
    auto reply = ubo_->call(id, cmd, ubo::json::to_compact(args));
    EXPECT_TRUE(reply && reply->find("ok") && *reply->find("ok") == Value(true))
        << ubo_->last_reply;
    return reply && reply->find("value") ? *reply->find("value") : Value("<no value>");
  }
  static std::string text(const Value& v, std::string_view key) {
    const Value* found = v.find(key);
    return found && found->is_string() ? found->as_string() : "<none>";
  }
  fs::path images() const { return data_ / "com.ubo.launcher" / "creative_images"; }

  std::unique_ptr<LauncherProcess> ubo_;
};

TEST_F(CreativeE2E, SessionWithAPictureIsSavedReadForkedAndListed) {
  auto args = [](std::vector<ubo::json::Member> members) {
    return Value(ubo::json::Object::from_members(std::move(members)));
  };
  // The empty id asks for a new session: the reply must carry a 36-character id, and a `kind` that
  // was not sent.
  Value session = ok_value(1, "creative_session_save",
                           args({{"session", args({{"id", ""},
                                                   {"title", "Lin"},
                                                   {"creationType", "oc"},
                                                   {"depthChoice", "quick"}})}}));
  const std::string id = text(session, "id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(text(session, "kind"), "assistant");

  // The length is given because the fifth byte is zero: without the 12, the string would end after
  // four bytes.
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF\xff\xd9", 12);
  const std::string url = "data:image/jpeg;base64," + ubo::base::base64_encode(jpeg);
  Value name =
      ok_value(2, "creative_session_save_image", args({{"sessionId", id}, {"base64Data", url}}));
  ASSERT_TRUE(name.is_string());
  EXPECT_TRUE(name.as_string().starts_with(id + "_") && name.as_string().ends_with(".jpg"))
      << name.as_string();
  std::ifstream in(images() / name.as_string(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), jpeg);
  EXPECT_EQ(ok_value(3, "creative_session_get_image", args({{"filename", name}})), Value(url));

  ubo::json::Array messages{args({{"role", "user"}, {"text", "draw her"}}),
                            args({{"role", "assistant"}, {"text", ""}, {"imageRef", name}})};
  // `session` is the object the first save returned, so it carries the new id and this save
  // updates that session; the list later holds two entries, not three.
  session.as_object().set("messages", Value(messages));
  ok_value(4, "creative_session_save", args({{"session", session}}));

  Value fork = ok_value(5, "creative_session_fork", args({{"id", id}, {"upTo", 2}}));
  const std::string fork_id = text(fork, "id");
  EXPECT_EQ(text(fork, "title"), "Lin · 另起");
  EXPECT_EQ(ubo::json::to_compact(*fork.find("forkOf")), R"({"at":2,"id":")" + id + "\"}");
  const std::string copy = text(fork.find("messages")->as_array()[1], "imageRef");
  // The fork gets a picture name of its own: `substr(36)` keeps the part from the underscore to
  // `.jpg`, and the fork's id replaces the source's in front of it.
  EXPECT_EQ(copy, fork_id + name.as_string().substr(id.size()));
  EXPECT_EQ(ok_value(6, "creative_session_get_image", args({{"filename", copy}})), Value(url));

  Value list = ok_value(7, "creative_session_list", args({}));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.as_array().size(), 2u);
  // Newest first; a fork made within the same millisecond as the source's save keeps its
  // place after the source, as the list sorts stably.
  auto updated = [&](const std::string& which) {
    for (const auto& s : list.as_array())
      if (text(s, "id") == which) {
        const Value& at = *s.find("updatedAt");
        return at.type() == ubo::json::Type::unsigned_integer
                   ? static_cast<std::int64_t>(at.as_unsigned())
                   : at.as_negative();
      }
    return std::int64_t{-1};
  };
  // With 1000 for the source and 1001 for the fork, the fork is expected first; with 1000 for
  // both, the comparison is false and the source is.
  bool fork_newer = updated(fork_id) > updated(id);
  EXPECT_EQ(text(list.as_array()[0], "id"), fork_newer ? fork_id : id);
  EXPECT_EQ(text(list.as_array()[1], "id"), fork_newer ? id : fork_id);
  EXPECT_EQ(list.as_array()[0].as_object().size(), 8u);
}

TEST_F(CreativeE2E, RefusedArgumentsReachNoStore) {
  auto reply = ubo_->call(1, "creative_session_save", R"({"session":{"title":5}})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply->find("error"),
      Value(
          "invalid args `session` for command `creative_session_save`: invalid type: integer `5`, "
          "expected a string"));
  // Sent raw, as `call` takes arguments and this request carries `bytes` in their place.
  ubo_->send(R"({"id":2,"cmd":"creative_session_save","bytes":"AAAA"})");
  reply = ubo_->reply(2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->find("error"),
            Value("invalid args `session` for command `creative_session_save`: command "
                  "creative_session_save "
                  "expected a value for key session but the IPC call used a bytes payload"));
  // No session `a` was saved, yet the error is about `upTo`: the argument is judged before a
  // lookup could fail.
  reply = ubo_->call(3, "creative_session_fork", R"({"id":"a","upTo":-1})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(
      *reply->find("error"),
      Value("invalid args `upTo` for command `creative_session_fork`: invalid value: integer `-1`, "
            "expected u64"));
  EXPECT_FALSE(fs::exists(data_ / "com.ubo.launcher" / "creative_sessions.json"));
}

}  // namespace
}  // namespace e2e
