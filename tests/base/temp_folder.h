// A folder of the test's own, made empty before each test and removed after it, with small
// helpers to put and read files in it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ubo::testing {

// The running test as one folder name, `prefix` first, then the process and `with_suite`'s
// suite name: a parameterised test's names hold a "/" ("Rows/SetupTest", "Name/0"), which
// would make a folder below a folder that the test's removal of its own leaves behind.
inline std::string test_folder_name(std::string_view prefix, bool with_suite) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name(prefix);
  if (with_suite) name.append(info->test_suite_name()).append("-");
  name.append(std::to_string(::getpid())).append("-").append(info->name());
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / test_folder_name("ubo-", true);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The names in the folder (links not followed), sorted.
  std::vector<std::string> names(const std::filesystem::path& folder) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> names() const { return names(dir_); }

  std::filesystem::path dir_;
};

}  // namespace ubo::testing
