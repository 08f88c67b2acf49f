#include "platform/system/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace ubo::platform {
namespace {

TEST(SharedLibraryTest, LoadsALibraryAndFindsItsFunctions) {
  // zlib's shared library is on every system the launcher builds on (the program itself
  // links zlib's archive, so this is a second, separate copy).
  auto zlib = SharedLibrary::load("libz.so.1");
  ASSERT_TRUE(zlib) << zlib.error();
  using Version = const char* (*)();
  auto version = reinterpret_cast<Version>(zlib->find("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(std::string(version()).starts_with("1.")) << version();
  EXPECT_EQ(zlib->find("no_such_function_in_zlib"), nullptr);
}

TEST(SharedLibraryTest, AMissingLibraryIsAnErrorThatNamesIt) {
  auto missing = SharedLibrary::load("libubo-no-such-library.so.7");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libubo-no-such-library.so.7"), std::string::npos)
      << missing.error();
}

}  // namespace
}  // namespace ubo::platform
