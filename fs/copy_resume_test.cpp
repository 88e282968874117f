// A large copy is resumed only while its source is the file the part was started from.
// The same scenario runs where the part's identity goes into an extended attribute (the
// test folder's file system) and where it must go into the record beside the part (a
// ramfs, which takes no user attributes, in a mount namespace of a child process).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fs/copy.hpp"
#include "fs/copy_resume.hpp"
#include "fs/ops_testing.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1ull << 20;
constexpr std::uint64_t kSize = 72 * MiB;

class StepChannel : public Channel {
 public:
  explicit StepChannel(OpFlagRef flag, bool cancel_first) : flag_(std::move(flag)), cancel_(cancel_first) {}
  void send(const OJson& m) override {
    got.push_back(m.get<std::uint64_t>());
    if (cancel_) flag_->set(true);
  }
  void send_text(const std::string& t) override { send(OJson::parse(t)); }
  std::vector<std::uint64_t> got;

 private:
  OpFlagRef flag_;
  bool cancel_;
};

enum class Between { Nothing, EditSourceInPlace, ForgetIdentity };
enum class Road { Attribute, Record };

std::vector<std::uint64_t> steps(std::uint64_t from) {
  std::vector<std::uint64_t> out;
  if (from) out.push_back(from);
  for (std::uint64_t at = from; at < kSize; at += 8 * MiB) out.push_back(std::min(8 * MiB, kSize - at));
  return out;
}

std::vector<std::string> part_names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tb-part-") != std::string::npos) out.push_back(e.path().filename().string());
  return out;
}

// Copies dir/src to dir/dst, stopped after the first step; does `between`; copies again.
// Answers "" when everything is as it should be, else what was not.
std::string resume_scenario(const std::string& dir, Between between, Road road) {
  const std::string src = dir + "/src", dst = dir + "/dst";
  opstest::write_random(src, kSize, 77);
  CopyRequest req{src, dst, false, std::make_shared<OpFlag>(), nullptr};
  auto first = std::make_shared<StepChannel>(req.cancel, true);
  req.progress = first;
  auto a = copy_one_file(req);
  if (a.ok() || a.error() != "Cancelled") return "the first copy did not stop: " + (a.ok() ? "null" : a.error());
  auto parts = part_names(dir);
  std::string part;
  for (auto& n : parts)
    if (n.rfind("dst.tb-part-", 0) == 0) part = dir + "/" + n;
  if (part.empty()) return "no part after the stopped copy";
  char buf[256];
  const bool has_attr = ::lgetxattr(part.c_str(), "user.quorvantile.source", buf, sizeof buf) > 0;
  const bool has_record = fs::exists(part_record_path(part));
  if (road == Road::Attribute && !(has_attr && !has_record)) return "the identity is not in the part's attribute";
  if (road == Road::Record && !(has_record && !has_attr)) return "the identity is not in the record beside the part";

  if (between == Between::EditSourceInPlace) {
    // Before the resume point, same size: only the identity tells the part is stale.
    // The kernel stamps a change with its coarse clock, so an edit within the same tick as
    // the source's writing leaves its time as it was; a user's edit comes later than that,
    // so the edit is made again until the time shows it.
    struct stat before {};
    if (::stat(src.c_str(), &before) != 0) return "cannot stat the source";
    int fd = ::open(src.c_str(), O_WRONLY);
    if (fd < 0) return "cannot edit the source";
    struct stat after {};
    for (char c = 0x5A;; ++c) {
      if (::pwrite(fd, &c, 1, 1000) != 1 || ::fstat(fd, &after) != 0) {
        ::close(fd);
        return "cannot edit the source";
      }
      if (after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) break;
      ::usleep(2000);
    }
    ::close(fd);
  } else if (between == Between::ForgetIdentity) {
    ::lremovexattr(part.c_str(), "user.quorvantile.source");
    ::unlink(part_record_path(part).c_str());
  }

  req.cancel = std::make_shared<OpFlag>();
  auto second = std::make_shared<StepChannel>(req.cancel, false);
  req.progress = second;
  auto b = copy_one_file(req);
  if (!b.ok()) return "the second copy failed: " + b.error();
  const auto want = steps(between == Between::Nothing ? 8 * MiB : 0);
  if (second->got != want)
    return "the second copy sent " + std::to_string(second->got.size()) + " messages, first " +
           std::to_string(second->got.empty() ? 0 : second->got.front());
  if (!opstest::same_bytes(src, dst)) return "the copy differs from the source";
  if (!part_names(dir).empty()) return "a part or record stayed: " + part_names(dir).front();
  if (::lgetxattr(dst.c_str(), "user.quorvantile.source", buf, sizeof buf) >= 0) return "the copy kept the part's identity";
  return "";
}

const char* between_name(Between b) {
  return b == Between::Nothing ? "nothing" : b == Between::EditSourceInPlace ? "source edited in place" : "identity gone";
}

class CopyResumeTest : public opstest::OpsTest {};

TEST_F(CopyResumeTest, IdentityInTheAttribute) {
  for (auto between : {Between::Nothing, Between::EditSourceInPlace, Between::ForgetIdentity}) {
    SCOPED_TRACE(between_name(between));
    const std::string dir = p(std::string("a") + std::to_string(int(between)));
    fs::create_directories(dir);
    EXPECT_EQ(resume_scenario(dir, between, Road::Attribute), "");
    fs::remove_all(dir);
  }
}

TEST_F(CopyResumeTest, IdentityInTheRecordBesideThePart) {
  for (auto between : {Between::Nothing, Between::EditSourceInPlace, Between::ForgetIdentity}) {
    SCOPED_TRACE(between_name(between));
    const std::string dir = p("ram"), report = p("report");
    fs::create_directories(dir);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string r;
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("ramfs", dir.c_str(), "ramfs", 0, nullptr) != 0)
        r = std::string("cannot mount a ramfs: ") + std::strerror(errno);
      else
        r = resume_scenario(dir, between, Road::Record);
      opstest::write_file(report, r.empty() ? "ok" : r);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(opstest::read_file(report), "ok");
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace qv
