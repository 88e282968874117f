#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/test_support.hpp"
#include "shell/bulk_road.hpp"

namespace qv::shell {
using namespace qv::test;
namespace {

ino_t inode_of(const std::string& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0 ? sb.st_ino : 0;
}

TEST(BulkRoad, TheModuleIsWrittenOnceWholeAndPutRightWhenDamaged) {
  TempHome home;
  const std::string base = home.sub("runtime");
  const std::string folder = bulk_module_folder(base, "app.id");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.rfind(base + "/app.id-module-", 0), 0u) << folder;
  const std::string file = folder + "/qvbulk.so";
  EXPECT_EQ(read_file(file), std::string(bulk_module_bytes()));
  struct stat sb {};
  ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The web process loads it by this entry point: the carried bytes are that module.
  EXPECT_NE(run_capture("nm -D --defined-only " + shell_quote(file)).find("webkit_web_extension_initialize"),
            std::string::npos);

  // A second start finds it and leaves it alone.
  const ino_t first = inode_of(file);
  EXPECT_EQ(bulk_module_folder(base, "app.id"), folder);
  EXPECT_EQ(inode_of(file), first);

  // A copy cut short (a full disk, a killed start) or changed is replaced by a whole one.
  for (const std::string& damaged : {std::string(bulk_module_bytes().substr(0, 1000)),
                                     std::string(bulk_module_bytes()).replace(64, 1, "!")}) {
    write_file(file, damaged);
    EXPECT_EQ(bulk_module_folder(base, "app.id"), folder);
    EXPECT_EQ(read_file(file), std::string(bulk_module_bytes()));
  }
}

TEST(BulkRoad, NoFolderWhereItCannotBeMade) {
  TempHome home;
  write_file(home.sub("plain"), "a file, not a folder");
  EXPECT_EQ(bulk_module_folder(home.sub("plain"), "app.id"), "");
}

}  // namespace
}  // namespace qv::shell
