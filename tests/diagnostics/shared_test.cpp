#include "diagnostics/shared.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/scoped_env.h"
#include "base/temp_folder.h"
#include "base/time.h"

namespace ubo::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(FormatFileTimeTest, LocalMinutesWithoutSeconds) {
  testing::ScopedEnv env;
  env.set("TZ", "XYZ-05:30");
  // 2025-01-31 03:35:59 UTC is 09:05:59 at +05:30.
  EXPECT_EQ(format_file_time(base::unix_time_point(1738294559, 999'000'000)), "2025-01-31 09:05");
  env.set("TZ", "UTC");
  EXPECT_EQ(format_file_time(base::unix_time_point(1738294559, 0)), "2025-01-31 03:35");
}

TEST(ReplaceUrlHostTest, Cases) {
  struct Case {
    std::string text, url, replacement, expected;
  };
  const Case cases[] = {
      {"failed: h.example", "h.example/x", "R", "failed: h.example"},  // no scheme
      {"failed: R", "https://R/x", "R", "failed: R"},  // authority equals replacement
      {"a h.example:8443 b h.example:8443", "https://h.example:8443/u.json", "R", "a R b R"},
      {"could not resolve h.example", "https://h.example:8443/u.json", "R",
       "could not resolve h.example"},
      {"u:p@h.example h.example", "https://u:p@h.example/x", "R", "R h.example"},
      {"to h.example.", "https://h.example", "R", "to R."},  // ends right after the host
      {"x", "https:///path", "R", "x"},                      // empty authority
      {"h?q=1 h", "https://h?q=1", "R", "R h"},              // query without a slash stays in it
      {"aaaa", "https://aa/", "b", "bb"},                    // no overlap
      {"a.b", "https://a.b/x://c.d/y", "R", "R"},            // up to the next "://"
  };
  for (const auto& c : cases)
    EXPECT_EQ(replace_url_host(c.text, c.url, c.replacement), c.expected)
        << c.url << " in " << c.text;
}

class FindClientServerLogsTest : public testing::TempFolderTest {};

TEST_F(FindClientServerLogsTest, DepthFirstNamesExactLinksNotEntered) {
  fs::create_directories(dir_ / "a/b/c/d");
  put(dir_ / "client_log.txt", "");
  put(dir_ / "Client_log.txt", "");
  put(dir_ / "client_log.txt.bak", "");
  put(dir_ / "a/server_log.txt", "");
  put(dir_ / "a/b/c/client_log.txt", "");
  put(dir_ / "a/b/c/d/client_log.txt", "");  // four levels below: beyond depth 3
  fs::create_directories(dir_ / "elsewhere");
  put(dir_ / "elsewhere/client_log.txt", "");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "a/linked");
  fs::create_symlink(dir_ / "elsewhere/client_log.txt", dir_ / "a/b/server_log.txt");
  fs::create_directories(dir_ / "server_log.txt");  // a folder by that name is not a log

  std::vector<fs::path> found;
  find_client_server_logs(dir_, 3, found);
  std::vector<fs::path> expected = {dir_ / "client_log.txt", dir_ / "a/server_log.txt",
                                    dir_ / "a/b/server_log.txt", dir_ / "a/b/c/client_log.txt",
                                    dir_ / "elsewhere/client_log.txt"};
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);

  std::vector<fs::path> top = {dir_ / "seed"};
  find_client_server_logs(dir_, 0, top);
  EXPECT_EQ(top, (std::vector<fs::path>{dir_ / "seed", dir_ / "client_log.txt"}));

  std::vector<fs::path> none;
  find_client_server_logs(dir_ / "missing", 3, none);
  find_client_server_logs(dir_ / "client_log.txt", 3, none);
  EXPECT_TRUE(none.empty());
}

TEST_F(FindClientServerLogsTest, MatchesOfASubFolderComeBeforeTheEntriesAfterIt) {
  for (const char* sub : {"m1", "m2", "m3"}) {
    fs::create_directories(dir_ / sub / "deeper");
    put(dir_ / sub / "deeper" / "server_log.txt", "");
  }
  put(dir_ / "client_log.txt", "");
  // The expected order follows the folder listing: each sub-folder's match stands where the
  // sub-folder stands among the top entries.
  std::vector<fs::path> expected;
  for (const auto& entry : fs::directory_iterator(dir_))
    expected.push_back(entry.is_directory() ? entry.path() / "deeper" / "server_log.txt"
                                            : entry.path());
  std::vector<fs::path> found;
  find_client_server_logs(dir_, 3, found);
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace ubo::diagnostics
