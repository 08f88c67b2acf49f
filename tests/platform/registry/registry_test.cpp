/*
 * Checks a registry that is read from a JSON file named by UBO_REGISTRY_FILE: a test writes the
 * file, points the variable at it and opens keys by root, path and view. The checks cover how keys
 * are matched, how stored data becomes strings and numbers, and what a missing or broken file
 * gives. Several tests change the file or the variable midway, so an open has to follow the
 * current setting instead of an earlier read.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "platform/system/machine.h"

namespace ubo::platform {
namespace {

class RegistryTest : public ubo::testing::TempFolderTest {
 protected:
  // Can be called again within a test; keys opened afterwards are expected to come from the new
  // text.
  void use(std::string_view json) {
    put(dir_ / "registry.json", json);
    env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
  }
  ubo::testing::ScopedEnv env_;
};

TEST_F(RegistryTest, WithoutTheFileTheRegistryIsEmpty) {
  env_.unset("UBO_REGISTRY_FILE");
  // An unset variable is not an error, the key is simply not found.
  EXPECT_FALSE(open_registry_key(RegistryRoot::current_user, "Software\\Valve\\Steam"));
}

TEST_F(RegistryTest, ReadsEveryDataFormInStoredOrder) {
  use(R"({"keys":[{"root":"HKCU","path":"Software\\Valve\\Steam","values":[
        {"name":"SteamPath","type":"REG_SZ","data":"/srv/steam\u0000\u0000"},
        {"name":"Expand","type":"REG_EXPAND_SZ","data":"%HOME%\\x"},
        {"name":"Multi","type":"REG_MULTI_SZ","data":["a\u0000","b"]},
        {"name":"Count","type":"REG_DWORD","data":7},
        {"name":"Big","type":"REG_QWORD","data":18446744073709551615},
        {"name":"Raw","type":"REG_SZ","data":{"hex":"410042000000"}},
        {"name":"RawMulti","type":"REG_MULTI_SZ","data":{"hex":"61000000620000000000"}},
        {"name":"RawWord","type":"REG_DWORD","data":{"hex":"01020000"}},
        {"name":"Blob","type":"REG_BINARY","data":{"hex":"00ff"}}]}]})");
  // The case differs from the stored path on purpose, as it does for "steampath" below, since
  // neither lookup may depend on it.
  auto key = open_registry_key(RegistryRoot::current_user, "software\\VALVE\\steam");
  ASSERT_TRUE(key);
  std::vector<std::string> names;
  for (const auto& v : key->values()) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"SteamPath", "Expand", "Multi", "Count", "Big", "Raw",
                                             "RawMulti", "RawWord", "Blob"}));
  // The two NULs at the end of the stored data are cut off.
  EXPECT_EQ(key->read_string("steampath"), "/srv/steam");
  EXPECT_EQ(key->read_string("Expand"), "%HOME%\\x");  // not expanded
  EXPECT_EQ(key->find("Multi")->strings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(key->find("Count")->number, 7u);
  // This is 2^64 - 1, which would not survive a signed or floating-point step on the way.
  EXPECT_EQ(key->find("Big")->number, 18446744073709551615u);
  // Hex strings hold UTF-16 with the low byte first: 41 00 is A, 42 00 is B and 00 00 ends the
  // text.
  EXPECT_EQ(key->read_string("Raw"), "AB");
  // The bytes are a, NUL, b, NUL and one more NUL that ends the list, two bytes each.
  EXPECT_EQ(key->find("RawMulti")->strings, (std::vector<std::string>{"a", "b"}));
  // The low byte comes first, so 01 02 00 00 is 0x0201, or 513.
  EXPECT_EQ(key->find("RawWord")->number, 0x201u);
  EXPECT_FALSE(key->read_string("Count"));  // not a string value
  EXPECT_FALSE(key->read_string("Blob"));
  EXPECT_FALSE(key->read_string("Missing"));
}

TEST_F(RegistryTest, ViewsAndRootsAreKeptApart) {
  // The first key is bound to the 32-bit view and must be missing from the default one. The second
  // names no view and must be found through both.
  use(R"({"keys":[
        {"root":"HKLM","path":"SOFTWARE\\Sims\\The Sims 3","view":32,
         "values":[{"name":"Install Dir","type":"REG_SZ","data":"/games/ts3"}]},
        {"root":"HKLM","path":"SOFTWARE\\Both","values":[{"name":"v","type":"REG_SZ","data":"x"}]}]})");
  EXPECT_TRUE(open_registry_key(RegistryRoot::local_machine, "SOFTWARE\\Sims\\The Sims 3",
                                RegistryView::wow32));
  EXPECT_FALSE(open_registry_key(RegistryRoot::local_machine, "SOFTWARE\\Sims\\The Sims 3"));
  EXPECT_FALSE(open_registry_key(RegistryRoot::current_user, "SOFTWARE\\Sims\\The Sims 3",
                                 RegistryView::wow32));
  EXPECT_TRUE(
      open_registry_key(RegistryRoot::local_machine, "software\\both", RegistryView::wow32));
  EXPECT_TRUE(open_registry_key(RegistryRoot::local_machine, "software\\both"));
}

TEST_F(RegistryTest, AnUnreadableFileIsAnEmptyRegistryWithOneLine) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
  };
  // The last three are valid JSON in the wrong form: the list is under "key" instead of "keys",
  // the root is not accepted, and g is not a hex digit.
  const Case cases[] = {
      {"missing", nullptr},
      {"not json", "{"},
      {"no keys", R"({"key":[]})"},
      {"bad root", R"({"keys":[{"root":"HKCR","path":"x"}]})"},
      {"bad hex",
       R"({"keys":[{"root":"HKCU","path":"x","values":[{"name":"a","type":"REG_BINARY","data":{"hex":"0g"}}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; removing a file that does not exist is no error.
    std::filesystem::remove(dir_ / "registry.json");
    if (c.text) put(dir_ / "registry.json", c.text);
    env_.set("UBO_REGISTRY_FILE", (dir_ / "registry.json").string());
    ::testing::internal::CaptureStderr();
    // The "bad hex" text does hold key x under this root, so a single bad value makes the whole
    // file count as empty.
    EXPECT_FALSE(open_registry_key(RegistryRoot::current_user, "x"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(err.rfind("[registry] cannot read " + (dir_ / "registry.json").string() + ": ", 0),
              0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

TEST_F(RegistryTest, BigEndianWordsReadInTheirByteOrder) {
  // 00 00 10 dd with the high byte first is 0x10dd = 16 * 256 + 221 = 4317. Three bytes are no
  // full word, so "Short" keeps its entry but has no number. A plain JSON number is taken as it
  // is, without swapping.
  use(R"({"keys":[{"root":"HKLM","path":"k","values":[
        {"name":"Big","type":"REG_DWORD_BIG_ENDIAN","data":{"hex":"000010dd"}},
        {"name":"Short","type":"REG_DWORD_BIG_ENDIAN","data":{"hex":"0010dd"}},
        {"name":"Number","type":"REG_DWORD_BIG_ENDIAN","data":4317}]}]})");
  auto key = open_registry_key(RegistryRoot::local_machine, "k");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->find("Big")->type, RegistryType::dword_big_endian);
  EXPECT_EQ(key->find("Big")->number, 4317u);
  EXPECT_FALSE(key->find("Short")->number);
  EXPECT_EQ(key->find("Number")->number, 4317u);
}

// The stand-in names this system in the key of the Windows version, unless the file has it.
TEST_F(RegistryTest, TheVersionKeyNamesThisSystemUnlessTheFileGivesIt) {
  const auto pretty = os_pretty_name();
  // One round has no file and the other a file with an unrelated key. Neither gives the version
  // key, so the built-in one must appear in both.
  for (bool with_file : {false, true}) {
    if (with_file)
      use(R"({"keys":[{"root":"HKCU","path":"Software\\Other","values":[]}]})");
    else
      env_.unset("UBO_REGISTRY_FILE");
    auto key = open_registry_key(RegistryRoot::local_machine,
                                 "software\\microsoft\\windows nt\\currentversion");
    // Where the system gives no name there must be no key either, and the round ends there.
    ASSERT_EQ(key.has_value(), pretty.has_value());
    if (!key) continue;
    ASSERT_EQ(key->values().size(), 1u);
    EXPECT_EQ(key->read_string("ProductName"), *pretty);
    EXPECT_FALSE(open_registry_key(RegistryRoot::current_user, windows_version_key));
  }
  use(R"({"keys":[{"root":"HKLM","path":"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion","values":[
        {"name":"ProductName","type":"REG_SZ","data":"Windows 10 Pro"}]}]})");
  auto key = open_registry_key(RegistryRoot::local_machine, windows_version_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_string("ProductName"), "Windows 10 Pro");
}

}  // namespace
}  // namespace ubo::platform
