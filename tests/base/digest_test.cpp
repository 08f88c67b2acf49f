/*
 * Checks the SHA-256 and SHA-1 helpers against known digests, then the streamed and the file form
 * of SHA-256 against the one-shot form. Paths that are no regular file must fail with the system's
 * text.
 */
#include "base/digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/temp_folder.h"

namespace ubo::base {
namespace {

class DigestTest : public testing::TempFolderTest {};

TEST_F(DigestTest, KnownDigests) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& [text, sha256, sha1] : cases) {
    EXPECT_EQ(sha256_hex(text), sha256);
    EXPECT_EQ(sha1_hex(text), sha1);
  }
}

TEST_F(DigestTest, StreamedAndFileDigestsMatchTheOneShot) {
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  Sha256 streamed;
  // Pieces of 7777 bytes are no multiple of SHA-256's 64-byte block (121 blocks and 33 bytes), so
  // updates must carry partial blocks over. substr cuts the last piece to the 4474 bytes left.
  for (std::size_t at = 0; at < big.size(); at += 7777)
    streamed.update(std::string_view(big).substr(at, 7777));
  EXPECT_EQ(hex_lower(streamed.finish()), sha256_hex(big));
  // Finishing starts again.
  streamed.update("abc");
  EXPECT_EQ(hex_lower(streamed.finish()), sha256_hex("abc"));

  put(dir_ / "blob", big);
  auto from_file = sha256_file(dir_ / "blob");
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(hex_lower(*from_file), sha256_hex(big));
}

TEST_F(DigestTest, WhatIsNoRegularFileFailsAtOnce) {
  EXPECT_EQ(sha256_file(dir_ / "absent").error(), "No such file or directory (os error 2)");
  std::filesystem::create_directories(dir_ / "folder");
  EXPECT_EQ(sha256_file(dir_ / "folder").error(), "Is a directory (os error 21)");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(sha256_file(dir_ / "fifo").error(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace ubo::base
