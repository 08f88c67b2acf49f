#include "looks_base/skin_files.h"

#include <gtest/gtest.h>

#include <string>

#include "base/console_lines.h"
#include "base/fs.h"
#include "looks/looks_fixture.h"
#include "platform/framework/image.h"
#include "platform/framework/image_files.h"

namespace ubo::looks {
namespace {

namespace fs = std::filesystem;

TEST(PersonaIdTest, LettersAndDigitsOfAnyScriptDashAndUnderscore) {
  for (const char* id :
       {"abc", "Persona_01-x", "小爱", "日本語テキスト", "Ωμέγα", "٣٤", "Ⅻ", "²", "-", "_"}) {
    EXPECT_TRUE(check_persona_id(id)) << id;
  }
  for (const char* id : {"", " ", ".", "..", "/", "\\", ":", "a b", "a.b", "a/b", "a\\b",
                         "c:", "小爱 ", "a\u3000b", "x!", "\xFF"}) {
    const auto checked = check_persona_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error(), std::string("invalid persona id: ") + id);
  }
}

class ConvertTest : public testing::LooksTest {
 protected:
  void SetUp() override {
    LooksTest::SetUp();
    store_ = dir_ / "store";
    fs::create_directories(store_);
  }
  fs::path store_;
};

TEST_F(ConvertTest, JpegAndWebpBecomePngsOfTheSameSize) {
  const std::string pattern = test::test_pattern(5, 3);
  for (const auto& source : {test::jpeg_file(5, 3, pattern), test::webp_file(5, 3, pattern)}) {
    auto png = convert_to_png(source);
    ASSERT_TRUE(png) << png.error();
    EXPECT_TRUE(has_png_signature(*png));
    auto image = platform::decode_image(*png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 3u);
  }
  // Lossless WebP keeps every pixel.
  auto png = convert_to_png(test::webp_file(5, 3, pattern));
  ASSERT_TRUE(png);
  EXPECT_EQ(platform::decode_image(*png)->rgba, pattern);
}

TEST_F(ConvertTest, PngSignatureIsKeptWithoutLookingFurther) {
  const std::string damaged = std::string("\x89PNG\r\n\x1A\n", 8) + "garbage after the signature";
  EXPECT_EQ(*convert_to_png(damaged), damaged);
  const std::string png = test::png_file(2, 2, test::test_pattern(2, 2));
  EXPECT_EQ(*convert_to_png(png), png);
  const std::string at_the_limit = test::png_claiming(4096, 4096);
  EXPECT_EQ(*convert_to_png(at_the_limit), at_the_limit);
}

// A kept PNG is never decoded here, but its readers decode what its header declares: a small
// file claiming 11000 x 11000 pixels would cost them half a gigabyte.
TEST_F(ConvertTest, AKeptPngIsHeldToItsDeclaredSize) {
  for (const auto& [source, size] : {std::pair{test::png_claiming(11000, 11000), "11000x11000"},
                                     std::pair{test::png_claiming(4097, 1), "4097x1"},
                                     std::pair{test::png_claiming(1, 4097), "1x4097"}}) {
    auto png = convert_to_png(source);
    ASSERT_FALSE(png) << size;
    EXPECT_EQ(png.error(), std::string("image too large (") + size + ")");
  }
}

// A skin stored before the store held PNGs to their declared size is handed on by no reader:
// every one of them passes it through ensure_png_file first. The file stays as it was.
TEST_F(ConvertTest, AStoredPngDeclaringTooMuchIsRefusedWhereItWouldBeHandedOn) {
  const fs::path stored = store_ / "companion.png";
  const std::string huge = test::png_claiming(11000, 11000);
  put(stored, huge);
  ::testing::internal::CaptureStderr();
  const Status checked = ensure_png_file(stored);
  EXPECT_EQ(ubo::testing::lines_starting_with(::testing::internal::GetCapturedStderr(), "[skin]"),
            std::vector<std::string>{});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), stored.string() + ": image too large (11000x11000)");
  EXPECT_EQ(slurp(stored), huge);
  EXPECT_EQ(names(store_), std::vector<std::string>{"companion.png"});
  // 4096 a side passes, untouched.
  const std::string limit = test::png_claiming(4096, 4096);
  put(stored, limit);
  EXPECT_TRUE(ensure_png_file(stored));
  EXPECT_EQ(slurp(stored), limit);
}

TEST_F(ConvertTest, EverythingElseIsRefused) {
  const std::string cases[] = {
      "",
      std::string("\x89PNG\r\n\x1A", 7),  // fewer than eight bytes: never a PNG
      "GIF89a\x01\x00\x01\x00\x80\x00\x00",
      "BM\x3A\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00",
      std::string("\xFF\xD8\xFF\xE0", 4) + "broken jpeg",
      "RIFF\x10\x00\x00\x00WEBPVP8 broken",
      "plain text",
  };
  for (const auto& bytes : cases) {
    auto png = convert_to_png(bytes);
    ASSERT_FALSE(png) << bytes;
    EXPECT_EQ(png.error(), "not a PNG, JPEG or WebP image");
  }
}

TEST_F(ConvertTest, PicturesOverTheMemoryCapAreRefusedBeforeDecoding) {
  // A JPEG header that claims 16384 x 16384 pixels (1 GiB of RGBA) and holds none of them.
  std::string jpeg = test::jpeg_file(8, 8, test::solid(8, 8, 10, 20, 30));
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = '\x40';
  jpeg[sof + 6] = '\x00';
  jpeg[sof + 7] = '\x40';
  jpeg[sof + 8] = '\x00';
  auto png = convert_to_png(jpeg);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "image too large (16384x16384)");
  // 16384 x 8192 x 4 is exactly 512 MiB, which the cap lets through to the decoder.
  EXPECT_EQ(std::uint64_t{16384} * 8192 * 4, max_skin_image_bytes);
}

// Past 4096 pixels a side the header is all that is read; the file is left as it was and the
// refusal names it.
TEST_F(ConvertTest, PicturesDeclaringMoreThan4096PixelsASideAreRefusedByName) {
  for (const auto& [source, size] : {std::pair{test::jpeg_claiming(4097, 16), "4097x16"},
                                     std::pair{test::webp_claiming(16, 4097), "16x4097"}}) {
    EXPECT_EQ(convert_to_png(source).error(), std::string("image too large (") + size + ")");
    const fs::path stored = store_ / "companion.png";
    put(stored, source);
    EXPECT_EQ(ensure_png_file(stored).error(),
              stored.string() + ": image too large (" + size + ")");
    EXPECT_EQ(slurp(stored), source);
  }
  // 4096 a side is decoded: the JPEG's missing data reads as far as it goes.
  auto png = convert_to_png(test::jpeg_claiming(4096, 4096));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(platform::decode_image(*png)->width, 4096u);
}

TEST_F(ConvertTest, EnsurePngFileRewritesOnceAndSaysSo) {
  const fs::path stored = store_ / "portrait.png";
  put(stored, test::jpeg_file(4, 4, test::solid(4, 4, 200, 10, 10)));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_png_file(stored));
  const std::string first = slurp(stored);
  EXPECT_TRUE(has_png_signature(first));
  EXPECT_EQ(platform::decode_image(first)->width, 4u);
  ASSERT_TRUE(ensure_png_file(stored));
  EXPECT_EQ(slurp(stored), first);
  EXPECT_EQ(ubo::testing::lines_starting_with(::testing::internal::GetCapturedStderr(), "[skin]"),
            std::vector<std::string>{"[skin] " + stored.string() + " was not a PNG, re-encoded"});
  EXPECT_EQ(names(store_), std::vector<std::string>{"portrait.png"});
}

TEST_F(ConvertTest, EnsurePngFileFailuresLeaveTheFileAsItWas) {
  const fs::path bad = store_ / "bad.png";
  put(bad, "GIF89a");
  auto failed = ensure_png_file(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), bad.string() + ": not a PNG, JPEG or WebP image");
  EXPECT_EQ(slurp(bad), "GIF89a");

  const fs::path missing = store_ / "missing.png";
  failed = ensure_png_file(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot read " + missing.string() + ": " + base::os_error_text(ENOENT));
  // A folder is never read.
  fs::create_directories(store_ / "folder.png");
  EXPECT_EQ(ensure_png_file(store_ / "folder.png").error(),
            "cannot read " + (store_ / "folder.png").string() + ": " + base::os_error_text(EISDIR));

  // The rewrite fails at the rename: the JPEG stays as it was, with no temporary beside it.
  const fs::path jpeg = store_ / "photo.png";
  const std::string bytes = test::jpeg_file(2, 2, test::solid(2, 2, 1, 2, 3));
  put(jpeg, bytes);
  base::FileFaults faults{
      [](base::FileStep step) { return step == base::FileStep::rename ? EXDEV : 0; }};
  failed = ensure_png_file(jpeg, &faults);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot rewrite " + jpeg.string() + ": " + base::os_error_text(EXDEV));
  EXPECT_EQ(slurp(jpeg), bytes);
  EXPECT_EQ(names(store_), (std::vector<std::string>{"bad.png", "folder.png", "photo.png"}));
}

}  // namespace
}  // namespace ubo::looks
