#include "app/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/drives.hpp"
#include "app/errors.hpp"
#include "app/fd.hpp"

extern char** environ;

namespace qv {

namespace {

// The text with Unicode white space removed at both ends.
std::string trim_text(const std::string& bytes) {
  std::string t = lossy_utf8(bytes);
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  const int32_t n = static_cast<int32_t>(t.size());
  int32_t begin = 0, end = 0, i = 0;
  bool seen = false;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (u_isUWhiteSpace(c)) continue;
    if (!seen) begin = at;
    seen = true;
    end = i;
  }
  return seen ? t.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)) : std::string();
}

// Reads whatever the pipe holds now; false once it reports its end or fails.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> absolute_path_entries() {
  std::vector<std::string> dirs;
  const char* p = std::getenv("PATH");
  if (!p) return dirs;
  std::string_view all = p;
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find(':', i);
    if (j == std::string_view::npos) j = all.size();
    std::string_view d = all.substr(i, j - i);
    if (!d.empty() && d[0] == '/') dirs.emplace_back(d);
    i = j + 1;
  }
  return dirs;
}

std::optional<std::string> find_program_on_path(const std::string& name, const std::vector<std::string>& fallback_dirs) {
  auto dirs = absolute_path_entries();
  dirs.insert(dirs.end(), fallback_dirs.begin(), fallback_dirs.end());
  for (const auto& d : dirs) {
    std::string candidate = d + (d.back() == '/' ? "" : "/") + name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<ChildOutput> run_with_deadline(const ChildCommand& cmd, const OpFlag& cancel,
                                      std::chrono::milliseconds deadline, const char* timeout_text) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return err(io_error_display(errno));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err(io_error_display(errno));
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&sa.fa, err_w.get(), 2);
  // Nothing of ours reaches the child: not the stores' database files, not another
  // command's pipes (a descriptor opened without O_CLOEXEC by a library included).
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &dfl);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, cmd.program.c_str(), &sa.fa, &sa.attr, argv.data(), environ);
  if (rc != 0) return err(io_error_display(rc));
  out_w.reset();
  err_w.reset();
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  // Readable once the child has ended, so its end is seen at once rather than at the
  // next poll; without it (an old kernel) the poll interval bounds the delay.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildOutput result;
  std::string err_bytes;
  bool out_open = true, err_open = true;
  const auto start = std::chrono::steady_clock::now();
  // Kills the group and reaps the child: the only way out once it has started.
  auto stop = [&](const char* text) -> Result<ChildOutput> {
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return err(text);
  };

  for (;;) {
    // Has the child ended? WNOWAIT keeps it a zombie, so its process-group id cannot be
    // reused before the group is cleaned up below.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      int e = errno;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
      return err(io_error_display(e));
    }
    if (info.si_pid == pid) {
      // A grandchild that kept a pipe open must not hold the answer back: take what the
      // pipes hold, then end the group.
      if (out_open) out_open = drain(out_r.get(), result.out);
      if (err_open) err_open = drain(err_r.get(), err_bytes);
      ::kill(-pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
      if (WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
      break;
    }
    if (cancel.get()) return stop("Cancelled");
    if (std::chrono::steady_clock::now() - start > deadline) return stop(timeout_text);

    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(kChildPoll).count()));
      continue;
    }
    int ready = ::poll(fds, n, static_cast<int>(kChildPoll.count()));
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == out_r.get()) out_open = drain(out_r.get(), result.out);
      else if (fds[i].fd == err_r.get()) err_open = drain(err_r.get(), err_bytes);
    }
  }
  result.err = trim_text(err_bytes);
  return result;
}

}  // namespace qv
