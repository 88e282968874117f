/*
 * Tests picture-size reading and the fs_meta command. Sizes are checked against what Pillow
 * reports for files it wrote, and against hand-built headers that probe each format's edge cases.
 * fs_meta rows are checked against a Python oracle's owner and link count, and against rows of
 * nulls for names that are missing, dangling or not a single component.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/access_testing.hpp"
#include "fs/metadata.hpp"

namespace qv {
namespace {

using test::loc;

using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
// Hands a byte string to picture_size as raw bytes, so cases can be string literals with embedded
// zeros.
Size size_of(const std::string& bytes) {
  return picture_size(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = home.sub("m");
    ::mkdir(dir.c_str(), 0755);
  }
  // Runs fs_meta for names within the fixture's folder; an error answer fails the current test and
  // yields a default Json instead of parsed rows.
  Json meta(const std::vector<std::string>& names) {
    Json args = loc(dir);
    args["names"] = names;
    auto a = test::call(st, "fs_meta", args);
    EXPECT_FALSE(a.is_error()) << a.text;
    return a.is_error() ? Json() : Json::parse(a.text);
  }
  test::TempHome home;
  std::string dir;
  std::shared_ptr<AppState> st = std::make_shared<AppState>();
};

// Real pictures written by Pillow, read back by Pillow: our size must equal its size.
TEST_F(MetaTest, PictureSizesMatchPillow) {
  const char* make = R"(
import sys, json
from PIL import Image
d = sys.argv[1]
out = {}
for name, fmt, size, mode, extra in [
    ("a.png", "PNG", (640, 17), "RGB", {}), ("b.gif", "GIF", (65535, 1), "P", {}),
    ("c.jpg", "JPEG", (123, 456), "RGB", {}), ("d.jpg", "JPEG", (77, 3000), "RGB", {"progressive": True}),
    ("e.webp", "WEBP", (301, 99), "RGB", {"lossless": False}), ("f.webp", "WEBP", (16383, 2), "RGB", {"lossless": True}),
    ("g.webp", "WEBP", (40, 50), "RGBA", {"lossless": False}), ("h.png", "PNG", (1, 1), "L", {})]:
    Image.new(mode, size).save(d + "/" + name, fmt, **extra)
    out[name] = list(Image.open(d + "/" + name).size)
print(json.dumps(out))
)";
  int status = 0;
  // The script saves each picture, reopens it and prints Pillow's own size per name; a non-zero
  // exit leaves no oracle, so the test stops.
  auto expected = Json::parse(test::python(make, test::shell_quote(dir), &status));
  ASSERT_EQ(status, 0);
  std::vector<std::string> names;
  for (auto& [k, v] : expected.items()) names.push_back(k);
  // Rows are matched by index, so this relies on fs_meta keeping the order of the names it was
  // given.
  auto rows = meta(names);
  ASSERT_EQ(rows.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(rows[i]["name"], names[i]);
    EXPECT_EQ(Json::array({rows[i]["width"], rows[i]["height"]}), expected[names[i]]) << names[i];
  }
}

TEST(PictureSize, HeaderRules) {
  // The IHDR width is 0x80000001, so the size must be read as an unsigned 32-bit value.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\x80\0\0\x01\0\0\0\x02", 8);
  std::string gif = std::string("GIF89a") + std::string("\xff\xff\x01\0", 4);
  // SOI, a DHT segment whose body looks like a frame, then SOF0 with 16 x 32.
  std::string jpeg = std::string("\xff\xd8\xff\xc4\0\x07\x01\x02\x03\x04\x05", 11) +
                     std::string("\xff\xc0\0\x11\x08\0\x20\0\x10\x03\x01\x11\0\x02\x11\x01\x03\x11\x01", 19);
  std::string riff = std::string("RIFF\0\0\0\0WEBP", 12);
  // VP8 keeps only the low 14 bits of each field, so 0xC010 gives 16 and 0xC020 gives 32.
  std::string vp8 = riff + "VP8 " + std::string(10, '\0') + std::string("\x10\xc0\x20\xc0", 4);  // top bits set
  // VP8L: signature byte 0x2F, then 09 C0 00 00 read little-endian as 0xC009; the low 14 bits (9)
  // plus one give width 10, and the next 14 bits (3) plus one give height 4.
  std::string vp8l = riff + "VP8L" + std::string(4, '\0') + std::string("\x2f", 1) + std::string("\x09\xc0\x00\x00", 4) +
                     std::string(5, '\0');
  // VP8X stores 24-bit width and height minus one, so 9 and 0x13 give 10 and 20.
  std::string vp8x = riff + "VP8X" + std::string(8, '\0') + std::string("\x09\x00\x00\x13\x00\x00", 6);
  struct Case {
    const char* what;
    std::string bytes;
    Size want;
  } cases[] = {
      {"png above 2^31", png, std::make_pair(0x80000001u, 2u)},
      {"png short", png.substr(0, 23), std::nullopt},
      {"gif 65535x1", gif, std::make_pair(65535u, 1u)},
      {"gif short", gif.substr(0, 9), std::nullopt},
      {"jpeg DHT before SOF0", jpeg, std::make_pair(16u, 32u)},
      {"jpeg short", jpeg.substr(0, 11), std::nullopt},
      {"jpeg length below 2", std::string("\xff\xd8\xff\xe0\0\x01", 6) + std::string(20, '\0'), std::nullopt},
      {"vp8 keeps 14 bits", vp8, std::make_pair(0x0010u, 0x0020u)},
      {"vp8l plus one", vp8l, std::make_pair(10u, 4u)},
      {"vp8x plus one", vp8x, std::make_pair(10u, 20u)},
      {"webp short", vp8.substr(0, 29), std::nullopt},
      {"riff other chunk", riff + "ANIM" + std::string(20, '\0'), std::nullopt},
      {"nothing", "hello world, no picture here", std::nullopt},
  };
  // Each short case stops just below what its reader needs (24 bytes for PNG, 10 for GIF, 30 for
  // WebP), so it must give no size rather than read past the end.
  for (const auto& c : cases) EXPECT_EQ(size_of(c.bytes), c.want) << c.what;
}

TEST_F(MetaTest, OwnerLinksAndRejectedNames) {
  test::write_file(dir + "/f", "x");
  ::link((dir + "/f").c_str(), (dir + "/hard").c_str());
  ::mkdir((dir + "/sub").c_str(), 0755);
  ::symlink("gone", (dir + "/broken").c_str());
  ::chown((dir + "/sub").c_str(), 65534, 65534);
  ::mkfifo((dir + "/fifo").c_str(), 0644);
  const char* oracle = R"(
import os, pwd, sys, json
d = sys.argv[1]
out = []
for n in sys.argv[2:]:
    st = os.stat(os.path.join(d, n))
    out.append([pwd.getpwuid(st.st_uid).pw_name, st.st_nlink])
print(json.dumps(out))
)";
  auto want = Json::parse(test::python(oracle, test::shell_quote(dir) + " f sub fifo"));
  // Entries 3 to 7 are a dangling link, a missing name, the parent, the empty name and a name with
  // a slash; the last entry repeats f, so duplicates must give identical rows.
  auto rows = meta({"f", "sub", "fifo", "broken", "missing", "..", "", "a/b", "f"});
  ASSERT_EQ(rows.size(), 9u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i]["owner"], want[i][0]) << i;
    EXPECT_EQ(rows[i]["links"], want[i][1]) << i;
    EXPECT_TRUE(rows[i]["width"].is_null());
    EXPECT_EQ(rows[i]["tags"], Json::array());
  }
  // f shares its inode with hard, so it has 2 links.
  EXPECT_EQ(rows[0]["links"], 2);
  // Broken, missing, and names that are no single component (they would reach the
  // parent or the folder itself): rows of nulls.
  for (int i = 3; i < 8; ++i) {
    EXPECT_TRUE(rows[i]["owner"].is_null()) << rows[i];
    EXPECT_TRUE(rows[i]["links"].is_null()) << rows[i];
    EXPECT_EQ(rows[i]["tags"], Json::array());
  }
  EXPECT_EQ(rows[5]["name"], "..");
  EXPECT_EQ(rows[8], rows[0]);
  // The raw text pins the key order name, owner, links and expects the file to be owned by root.
  auto raw = test::call(st, "fs_meta", [&] { Json a = loc(dir); a["names"] = {"f"}; return a; }()).text;
  EXPECT_EQ(raw.substr(0, 38), "[{\"name\":\"f\",\"owner\":\"root\",\"links\":2,");
  EXPECT_EQ(meta({}), Json::array());
}

TEST_F(MetaTest, UnknownUserIdHasNoOwner) {
  test::write_file(dir + "/f", "x");
  ::chown((dir + "/f").c_str(), 4000123, 4000123);
  auto rows = meta({"f"});
  EXPECT_TRUE(rows[0]["owner"].is_null());
  EXPECT_EQ(rows[0]["links"], 1);
}

}  // namespace
}  // namespace qv
