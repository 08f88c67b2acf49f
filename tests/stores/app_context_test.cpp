// The data areas run on a context of their own, without the application object: its
// folders, events, file faults and registered state are the only things they take.
#include "platform/framework/app_context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "stores/personas.h"
#include "updates/update_seams.h"

namespace ubo::stores {
namespace {

namespace fs = std::filesystem;

// Stands in for the application: events are kept as text, and faults and update seams are plain
// members a test sets directly. The seams are only pointed to, so the test's object must outlive
// their use.
class RecordingContext final : public platform::AppContext {
 public:
  const platform::PathResolver& path() const override { return paths_; }
  // Goes through emit_json, so both ways of sending end up in one format: the name, a blank and
  // the compact JSON.
  Status emit(std::string_view event, const json::Value& payload) override {
    return emit_json(event, json::encode_compact(payload));
  }
  Status emit_json(std::string_view event, std::string_view payload_json) override {
    events.push_back(std::string(event) + " " + std::string(payload_json));
    return {};
  }
  // Answers for one type only; any other type, or seams not yet set, gives null.
  const void* state_of(std::type_index type) const override {
    return type == std::type_index(typeid(updates::UpdateSeams)) ? update_seams : nullptr;
  }
  // Null until a test sets `inject`, so an empty rule is not handed to the store.
  const base::FileFaults* file_faults() const override { return faults.inject ? &faults : nullptr; }
  std::optional<std::string> take_fault(std::string_view) override { return std::nullopt; }

  std::vector<std::string> events;
  base::FileFaults faults;
  const updates::UpdateSeams* update_seams = nullptr;

 private:
  platform::PathResolver paths_{"com.ubo.launcher"};
};

class AppContextTest : public ubo::testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    // context_ is built with the fixture, before this line runs, so its resolver has to look the
    // variable up when asked for a path.
    env_.set("APPDATA", dir_.string());
  }

  // An empty result means there is no file, which differs from a file without text.
  std::optional<std::string> store_text() const {
    const fs::path file = dir_ / "com.ubo.launcher" / "personas.json";
    if (!fs::exists(file)) return std::nullopt;
    return slurp(file);
  }

  ubo::testing::ScopedEnv env_;
  RecordingContext context_;
};

TEST_F(AppContextTest, PersonaStoreKeepsToTheContextsFolderEventsAndFaults) {
  ASSERT_TRUE(persona_save(context_, Persona{"a", "Ann"}, [] { return std::int64_t{1000}; }).ok());
  ASSERT_TRUE(persona_set_active(context_, "a").ok());
  // One event after two calls: saving the persona announces nothing, making it active does. The
  // payload is JSON, hence the quotes around the id.
  EXPECT_EQ(context_.events, std::vector<std::string>{"persona-changed \"a\""});
  const auto before = store_text();
  ASSERT_TRUE(before.has_value());
  EXPECT_NE(before->find("\"activeId\": \"a\""), std::string::npos) << *before;

  // The context's faults reach the store's writes: the old file stays, nothing is announced.
  context_.events.clear();
  context_.faults.inject = [](base::FileStep step) {
    return step == base::FileStep::rename ? EIO : 0;
  };
  const auto cleared = persona_set_active(context_, "");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), "write personas.json failed: Input/output error (os error 5)");
  EXPECT_EQ(store_text(), before);
  EXPECT_TRUE(context_.events.empty());
}

TEST_F(AppContextTest, UpdateSeamsAreReadFromTheContextsState) {
  EXPECT_EQ(updates::registered_update_seams(context_), nullptr);
  updates::UpdateSeams seams;
  seams.origin = "https://127.0.0.1:1/";
  context_.update_seams = &seams;
  // Compares addresses: the caller gets the registered object itself, not a copy.
  EXPECT_EQ(updates::registered_update_seams(context_), &seams);
  EXPECT_EQ(updates::update_origin_of(updates::registered_update_seams(context_)),
            "https://127.0.0.1:1/");
}

}  // namespace
}  // namespace ubo::stores
