// zip_extract through the real router, on ZIP files made here by Python's zipfile and by
// Info-ZIP zip; the entry's data offset is read from its local header, as the page does,
// and the bytes are checked against unzip -p.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/errors.hpp"
#include "app/test_support.hpp"
#include "archive_cmds/sz_test_support.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::shell_quote;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kMiB = "1048576";

// Makes the fixture ZIP files and lists every entry as "name\theader offset\tcsize\tmethod".
constexpr const char* kFixtureScript = R"PY(
import os, random, subprocess, sys, zipfile
root = sys.argv[1]
r = random.Random(27)
files = {
    'stored.txt': (b'hello stored\n' * 100, zipfile.ZIP_STORED),
    'deflated text.txt': (b'the quick brown fox ' * 5000, zipfile.ZIP_DEFLATED),
    'empty': (b'', zipfile.ZIP_STORED),
    'big stored.bin': (r.randbytes(3 * 1048576), zipfile.ZIP_STORED),
    'big deflate.bin': (bytes(b & 15 for b in r.randbytes(3 * 1048576 + 1000)), zipfile.ZIP_DEFLATED),
}
with zipfile.ZipFile(os.path.join(root, 'py.zip'), 'w') as z:
    for name, (data, method) in files.items():
        z.writestr(zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6)), data, compress_type=method)
src = os.path.join(root, 'src')
os.makedirs(src)
with open(os.path.join(src, 'infozip.txt'), 'wb') as f:
    f.write(b''.join(b'line %d of the Info-ZIP entry\n' % i for i in range(40000)))
subprocess.run(['zip', '-q', '-X', '-9', os.path.join(root, 'info.zip'), 'infozip.txt'], cwd=src, check=True)
subprocess.run(['zip', '-q', '-X', '-Z', 'bzip2', os.path.join(root, 'bz.zip'), 'infozip.txt'], cwd=src, check=True)
for zname in ('py.zip', 'info.zip', 'bz.zip'):
    with zipfile.ZipFile(os.path.join(root, zname)) as z:
        for i in z.infolist():
            print('%s/%s\t%d\t%d\t%d' % (zname, i.filename, i.header_offset, i.compress_size, i.compress_type))
)PY";

struct Entry {
  std::string zip;   // absolute path of the ZIP file
  std::string name;  // the entry's name inside it
  std::uint64_t offset = 0;
  std::uint64_t csize = 0;
  int method = 0;
};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The first data byte: the local header's position, its 30 fixed bytes, name and extra field.
std::uint64_t data_offset(const std::string& zip, std::uint64_t header) {
  std::string bytes = test::read_file(zip);
  EXPECT_GE(bytes.size(), header + 30);
  const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + header);
  EXPECT_EQ(std::string(bytes.data() + header, 4), std::string("PK\3\4", 4));
  return header + 30 + le16(h + 26) + le16(h + 28);
}

class ZipExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the peers there is no fixture; each test then skips or fails in SetUp.
    for (const char* p : {kPython, "/usr/bin/zip", "/usr/bin/unzip"})
      if (::access(p, X_OK) != 0) return;
    fixture_ = new test::TempHome();
    const std::string script = fixture_->sub("make.py");
    test::write_file(script, kFixtureScript);
    int status = 0;
    std::string out = test::run_capture(std::string(kPython) + " " + shell_quote(script) + " " +
                                            shell_quote(fixture_->path()),
                                        &status);
    ASSERT_EQ(status, 0) << out;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1);
      std::string key = line.substr(0, t1);
      Entry e;
      e.zip = fixture_->sub(key.substr(0, key.find('/')));
      e.name = key.substr(key.find('/') + 1);
      e.offset = data_offset(e.zip, std::stoull(line.substr(t1 + 1, t2 - t1 - 1)));
      e.csize = std::stoull(line.substr(t2 + 1, t3 - t2 - 1));
      e.method = std::stoi(line.substr(t3 + 1));
      entries_[key] = e;
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
    entries_.clear();
  }

  void SetUp() override {
    QV_NEED_PROGRAM(kPython, "python3");
    QV_NEED_PROGRAM("/usr/bin/zip", "zip");
    QV_NEED_PROGRAM("/usr/bin/unzip", "unzip");
    ASSERT_FALSE(entries_.empty());
    st = std::make_shared<AppState>();
    caller = std::make_shared<test::TestCaller>();
    channel = caller->make_channel(5);
  }

  static const Entry& entry(const std::string& key) { return entries_.at(key); }

  Json args(const Entry& e, const std::string& target, double mtime = 0, std::uint32_t op = 4) {
    return Json{{"drive", "C"},      {"path", test::components(e.zip)}, {"offset", e.offset},
                {"csize", e.csize},  {"method", e.method},              {"dd", "C"},
                {"dp", test::components(target)},                       {"mtime", mtime},
                {"op", op},          {"progress", "__CHANNEL__:5"}};
  }
  Answer extract(const Json& a) {
    test::CallOptions o;
    o.caller = caller;
    return test::call(st, "zip_extract", a, o);
  }
  void call_cancel(std::uint32_t op) { EXPECT_EQ(test::call(st, "fs_cancel", Json{{"op", op}}).text, "null"); }
  // The byte counts sent so far.
  std::vector<std::uint64_t> progress() {
    std::vector<std::uint64_t> out;
    for (const Json& m : channel->snapshot()) out.push_back(m.get<std::uint64_t>());
    return out;
  }
  static std::string unzip_p(const Entry& e) {
    int status = 0;
    std::string out = test::run_capture("unzip -p " + shell_quote(e.zip) + " " + shell_quote(e.name), &status);
    EXPECT_EQ(status, 0) << e.name;
    return out;
  }
  // Files beside `path` whose names begin with its name and ".tb-part-".
  static std::vector<std::string> temporaries_of(const std::string& path) {
    std::vector<std::string> out;
    fs::path p(path);
    if (!fs::exists(p.parent_path())) return out;
    for (auto& d : fs::directory_iterator(p.parent_path()))
      if (d.path().filename().string().rfind(p.filename().string() + ".tb-part-", 0) == 0)
        out.push_back(d.path().filename().string());
    return out;
  }

  static test::TempHome* fixture_;
  static std::map<std::string, Entry> entries_;
  test::TempHome home;
  std::shared_ptr<AppState> st;
  std::shared_ptr<test::TestCaller> caller;
  std::shared_ptr<test::RecordingChannel> channel;
};

test::TempHome* ZipExtractTest::fixture_ = nullptr;
std::map<std::string, Entry> ZipExtractTest::entries_;

TEST_F(ZipExtractTest, EntriesMatchUnzip) {
  struct Case {
    const char* key;
    int method;
  };
  const Case cases[] = {
      {"py.zip/stored.txt", 0},     {"py.zip/deflated text.txt", 8}, {"py.zip/big stored.bin", 0},
      {"py.zip/big deflate.bin", 8}, {"info.zip/infozip.txt", 8},     {"py.zip/empty", 0},
  };
  for (const auto& c : cases) {
    const Entry& e = entry(c.key);
    ASSERT_EQ(e.method, c.method) << c.key;
    channel->messages.clear();
    const std::string target = home.sub(std::string("out/sub/") + c.key);
    EXPECT_EQ(extract(args(e, target)).text, "null") << c.key;
    const std::string want = unzip_p(e);
    EXPECT_EQ(test::read_file(target), want) << c.key;
    EXPECT_TRUE(temporaries_of(target).empty()) << c.key;
    // The counts add up to the bytes written, one per full MiB and one for the rest.
    std::uint64_t sum = 0;
    auto counts = progress();
    for (auto n : counts) sum += n;
    EXPECT_EQ(sum, want.size()) << c.key;
    EXPECT_EQ(counts.size(), (want.size() + 1048575) / 1048576) << c.key;
    for (size_t i = 0; i + 1 < counts.size(); ++i) EXPECT_EQ(counts[i], 1048576u) << c.key;
  }
  // Exactly 3 MiB stored: three full chunks.
  channel->messages.clear();
  EXPECT_EQ(extract(args(entry("py.zip/big stored.bin"), home.sub("three"))).text, "null");
  EXPECT_EQ(channel->snapshot(), (std::vector<Json>{Json::parse(kMiB), Json::parse(kMiB), Json::parse(kMiB)}));
}

TEST_F(ZipExtractTest, ArgumentsAndLocations) {
  const Entry& e = entry("py.zip/stored.txt");
  Json big = args(e, home.sub("t"));
  big["method"] = 65536;
  EXPECT_EQ(extract(big).text,
            "invalid args `method` for command `zip_extract`: invalid value: integer `65536`, expected u16");
  Json negative = args(e, home.sub("t"));
  negative["method"] = -1;
  EXPECT_EQ(extract(negative).text,
            "invalid args `method` for command `zip_extract`: invalid value: integer `-1`, expected u16");
  Json no_dp = args(e, home.sub("t"));
  no_dp["dp"] = Json::array();
  EXPECT_EQ(extract(no_dp).text, "Invalid path");
  Json missing = args(e, home.sub("t"));
  missing["path"] = test::components(home.sub("absent.zip"));
  EXPECT_EQ(extract(missing).text, io_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(home.sub("t")));

  // bzip2 (method 12) is refused before any folder or temporary is made.
  const Entry& bz = entry("bz.zip/infozip.txt");
  ASSERT_EQ(bz.method, 12);
  EXPECT_EQ(extract(args(bz, home.sub("new/t"))).text, "Cannot extract entry");
  EXPECT_FALSE(fs::exists(home.sub("new")));
}

TEST_F(ZipExtractTest, EmptyCorruptAndCutData) {
  const Entry& stored = entry("py.zip/stored.txt");
  const Entry& deflated = entry("py.zip/deflated text.txt");
  struct Case {
    const char* name;
    Entry e;
    const char* expected;
  };
  Entry stored_empty = stored;
  stored_empty.csize = 0;
  Entry deflate_empty = deflated;
  deflate_empty.csize = 0;
  Entry deflate_cut = deflated;
  deflate_cut.csize -= 20;
  // The stored bytes handed over as Deflate data are no valid stream.
  Entry corrupt = stored;
  corrupt.method = 8;
  // A stored entry running past the end of the file.
  Entry stored_cut = stored;
  stored_cut.csize = fs::file_size(stored.zip) - stored.offset + 1;
  Entry past_end = stored;
  past_end.offset = fs::file_size(stored.zip) + 100;
  const Case cases[] = {
      {"deflate csize 0", deflate_empty, "incomplete deflate stream"},
      {"deflate cut", deflate_cut, "incomplete deflate stream"},
      {"corrupt deflate", corrupt, "Cannot extract entry"},
      {"stored cut by the file end", stored_cut, "Cannot extract entry"},
      {"stored past the file end", past_end, "Cannot extract entry"},
  };
  for (const auto& c : cases) {
    const std::string target = home.sub(std::string("x/") + c.name);
    EXPECT_EQ(extract(args(c.e, target)).text, c.expected) << c.name;
    EXPECT_FALSE(fs::exists(target)) << c.name;
    EXPECT_TRUE(temporaries_of(target).empty()) << c.name;
  }
  // A stored entry of no bytes is an empty file and no progress.
  channel->messages.clear();
  EXPECT_EQ(extract(args(stored_empty, home.sub("x/empty"))).text, "null");
  EXPECT_EQ(fs::file_size(home.sub("x/empty")), 0u);
  EXPECT_TRUE(progress().empty());
  // A Deflate stream that ends before csize: the rest is not read.
  Entry longer = deflated;
  longer.csize += 50;
  EXPECT_EQ(extract(args(longer, home.sub("x/longer"))).text, "null");
  EXPECT_EQ(test::read_file(home.sub("x/longer")), unzip_p(deflated));
}

TEST_F(ZipExtractTest, TargetsAndTimes) {
  const Entry& e = entry("py.zip/stored.txt");
  const std::string want = unzip_p(e);
  // An existing file is replaced.
  test::write_file(home.sub("old.txt"), "old");
  EXPECT_EQ(extract(args(e, home.sub("old.txt"))).text, "null");
  EXPECT_EQ(test::read_file(home.sub("old.txt")), want);
  // A folder at the target: the rename fails, the folder stays, no temporary.
  fs::create_directories(home.sub("folder/inside"));
  Answer onto_folder = extract(args(e, home.sub("folder")));
  EXPECT_TRUE(onto_folder.is_error());
  EXPECT_NE(onto_folder.text, "null");
  EXPECT_TRUE(fs::is_directory(home.sub("folder/inside")));
  EXPECT_TRUE(temporaries_of(home.sub("folder")).empty());

  // mtime 0: the writing time; whole seconds and 500 ms: those seconds and half a second.
  const auto before = std::chrono::system_clock::now() - 5s;
  EXPECT_EQ(extract(args(e, home.sub("now.txt"), 0)).text, "null");
  struct stat sb{};
  ASSERT_EQ(::stat(home.sub("now.txt").c_str(), &sb), 0);
  EXPECT_GE(sb.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
  EXPECT_EQ(extract(args(e, home.sub("then.txt"), 1700000000500.0)).text, "null");
  ASSERT_EQ(::stat(home.sub("then.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(sb.st_mtim.tv_nsec, 500000000);
}

TEST_F(ZipExtractTest, CancelKeepsTheOldTarget) {
  const Entry& e = entry("py.zip/big stored.bin");
  test::write_file(home.sub("keep.bin"), "earlier");
  // Set before the call: nothing is read.
  call_cancel(7);
  EXPECT_EQ(extract(args(e, home.sub("keep.bin"), 0, 7)).text, "Cancelled");
  EXPECT_EQ(test::read_file(home.sub("keep.bin")), "earlier");
  EXPECT_TRUE(temporaries_of(home.sub("keep.bin")).empty());
  EXPECT_TRUE(progress().empty());

  // During the copy: a large sparse file stands in for the ZIP file (nothing of its
  // structure is checked), cancelled once the first chunk has been reported.
  const std::string sparse = home.sub("sparse.zip");
  {
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);
    ::close(fd);
  }
  Entry big{sparse, "", 0, 2ULL << 30, 0};
  test::CallOptions o;
  o.caller = caller;
  auto running = test::start(st, "zip_extract", args(big, home.sub("keep.bin"), 0, 8), o);
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (channel->snapshot().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(channel->snapshot().empty());
  call_cancel(8);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(running.get().text, "Cancelled");
  EXPECT_EQ(test::read_file(home.sub("keep.bin")), "earlier");
  EXPECT_TRUE(temporaries_of(home.sub("keep.bin")).empty());
}

// The temporary's name: "x", the process id and a counter of its own from 1. Checked in a
// fresh run of this binary, where no extraction came before; a stale link at the first
// name is removed, never followed, and a stale file at the second is replaced.
TEST_F(ZipExtractTest, TemporaryNames) {
  if (!std::getenv("QV_ZIP_NAMES_CHILD")) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    int status = 0;
    std::string out = test::run_capture("QV_ZIP_NAMES_CHILD=1 " + shell_quote(self) +
                                            " --gtest_filter=ZipExtractTest.TemporaryNames 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  const Entry& e = entry("py.zip/stored.txt");
  const std::string target = home.sub("a.txt");
  const std::string pid = std::to_string(::getpid());
  test::write_file(home.sub("victim"), "not yours");
  fs::create_symlink(home.sub("victim"), target + ".tb-part-x" + pid + "1");
  test::write_file(target + ".tb-part-x" + pid + "2", "stale");
  EXPECT_EQ(extract(args(e, target)).text, "null");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target + ".tb-part-x" + pid + "1")));
  EXPECT_EQ(test::read_file(home.sub("victim")), "not yours");
  EXPECT_EQ(extract(args(e, target)).text, "null");
  EXPECT_FALSE(fs::exists(target + ".tb-part-x" + pid + "2"));
  EXPECT_EQ(test::read_file(target), unzip_p(e));
}

}  // namespace
}  // namespace qv
