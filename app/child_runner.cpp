#include "app/child_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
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

// Reads whatever the pipe holds now, at most *budget bytes when a budget is given; false
// once it reports its end or fails, or the budget is spent.
bool drain(int fd, std::vector<char>& buf, const std::function<void(std::string_view)>& sink,
           std::uint64_t* budget = nullptr) {
  for (;;) {
    size_t want = buf.size();
    if (budget) {
      if (*budget == 0) return false;
      want = static_cast<size_t>(std::min<std::uint64_t>(want, *budget));
    }
    ssize_t n = ::read(fd, buf.data(), want);
    if (n > 0) {
      if (budget) *budget -= static_cast<std::uint64_t>(n);
      sink(std::string_view(buf.data(), static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

constexpr size_t kSpliceChunk = 1u << 20;  // a whole pipe as we size it

// drain for a run whose standard output goes into the file `to`: moved by splice while
// the file takes it that way (one refusing it, as an appending one does, gets the bytes
// read into `buf` and written on instead). A failed write leaves its errno in *fail.
bool drain_to(int fd, int to, std::vector<char>& buf, bool& can_splice, int* fail, std::uint64_t* budget) {
  for (;;) {
    size_t want = can_splice ? kSpliceChunk : buf.size();
    if (budget) {
      if (*budget == 0) return false;
      want = static_cast<size_t>(std::min<std::uint64_t>(want, *budget));
    }
    ssize_t n;
    if (can_splice) {
      n = ::splice(fd, nullptr, to, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n < 0 && errno == EINVAL) {
        can_splice = false;
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        *fail = errno;
        return false;
      }
    } else {
      n = ::read(fd, buf.data(), want);
      for (ssize_t put = 0; put < n;) {
        const ssize_t w = ::write(to, buf.data() + put, static_cast<size_t>(n - put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          *fail = w < 0 ? errno : EIO;
          return false;
        }
        put += w;
      }
    }
    if (n > 0) {
      if (budget) *budget -= static_cast<std::uint64_t>(n);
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

std::string ChildRun::error_text() const { return os_error_text(error); }

ChildRun run_child(const ChildCommand& cmd, const ChildOptions& o) {
  ChildRun run;
  auto not_started = [&](int e) {
    run.end = ChildRun::End::NotStarted;
    run.error = e;
    return run;
  };
  const bool limited = o.out_limit.has_value();
  const bool direct = o.out_fd >= 0 && o.out_direct && !limited;

  UniqueFd out_r, out_w, err_r, err_w, in_r;
  auto make_pipe = [](UniqueFd& r, UniqueFd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.reset(p[0]);
    w.reset(p[1]);
    return true;
  };
  if (!o.discard_out && !direct) {
    if (!make_pipe(out_r, out_w)) return not_started(errno);
    // Fewer wake-ups for a child that writes a lot; the default size serves if refused.
    (void)::fcntl(out_r.get(), F_SETPIPE_SZ, 1 << 20);
  }
  if (!limited && !make_pipe(err_r, err_w)) return not_started(errno);
  if (o.input) {
    UniqueFd in_w;
    if (!make_pipe(in_r, in_w)) return not_started(errno);
    if (o.input->size() > 65536 && ::fcntl(in_w.get(), F_SETPIPE_SZ, static_cast<int>(o.input->size())) < 0)
      return not_started(E2BIG);
    // Written while we still hold the reading end, so the write can neither block nor
    // raise SIGPIPE; the child then reads the bytes and their end.
    ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    size_t put = 0;
    while (put < o.input->size()) {
      ssize_t w = ::write(in_w.get(), o.input->data() + put, o.input->size() - put);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return not_started(errno == EAGAIN ? E2BIG : errno);
      put += static_cast<size_t>(w);
    }
  }

  SpawnActions sa;
  if (in_r) posix_spawn_file_actions_adddup2(&sa.fa, in_r.get(), 0);
  else posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_w) posix_spawn_file_actions_adddup2(&sa.fa, out_w.get(), 1);
  else if (direct) posix_spawn_file_actions_adddup2(&sa.fa, o.out_fd, 1);
  else posix_spawn_file_actions_addopen(&sa.fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_w) posix_spawn_file_actions_adddup2(&sa.fa, err_w.get(), 2);
  else posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours reaches the child: not the stores' database files, not another
  // command's pipes (a descriptor opened without O_CLOEXEC by a library included).
  posix_spawn_file_actions_addclosefrom_np(&sa.fa, 3);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&sa.fa, o.cwd.c_str());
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
  if (rc != 0) return not_started(rc);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (out_r) ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  if (err_r) ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);

  // Readable once the child has ended, so its end is seen at once rather than at the
  // next poll; without it (an old kernel) the poll interval bounds the delay.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  ChildOutput& result = run.output;
  // Output moved into a file by splice needs no room of ours: a megabyte cleared and
  // faulted in for nothing is not free.
  std::vector<char> buf(out_r && o.out_fd < 0 ? (1u << 20) : 65536u);
  std::function<void(std::string_view)> out_sink =
      o.on_out ? o.on_out : std::function<void(std::string_view)>([&](std::string_view b) { result.out.append(b); });
  const std::function<void(std::string_view)> err_sink = [&](std::string_view b) { result.err_bytes.append(b); };
  std::uint64_t budget = o.out_limit.value_or(0);
  std::uint64_t* out_budget = limited ? &budget : nullptr;
  bool out_open = static_cast<bool>(out_r), err_open = static_cast<bool>(err_r);
  bool can_splice = true;
  int out_fail = 0;
  auto drain_out = [&] {
    return o.out_fd >= 0 ? drain_to(out_r.get(), o.out_fd, buf, can_splice, &out_fail, out_budget)
                         : drain(out_r.get(), buf, out_sink, out_budget);
  };
  const auto start = std::chrono::steady_clock::now();
  // Kills the group and reaps the child: the only way out once it has started.
  auto finish = [&](ChildRun::End end) {
    out_r.reset();
    ::kill(-pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (end == ChildRun::End::Exited && WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
    run.end = end;
  };

  for (;;) {
    // Has the child ended? WNOWAIT keeps it a zombie, so its process-group id cannot be
    // reused before the group is cleaned up below.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      run.error = errno;
      finish(ChildRun::End::Failed);
      break;
    }
    if (info.si_pid == pid) {
      // A grandchild that kept a pipe open must not hold the answer back: take what the
      // pipes hold, then end the group.
      if (out_open) out_open = drain_out();
      if (err_open) err_open = drain(err_r.get(), buf, err_sink);
      run.error = out_fail;
      finish(out_fail ? ChildRun::End::Failed : limited ? ChildRun::End::Stopped : ChildRun::End::Exited);
      break;
    }
    if (out_fail) {
      run.error = out_fail;
      finish(ChildRun::End::Failed);
      break;
    }
    if (limited && !out_open) {
      finish(ChildRun::End::Stopped);
      break;
    }
    if (o.cancel && o.cancel->get()) {
      finish(ChildRun::End::Cancelled);
      break;
    }
    auto wait = o.poll;
    if (o.deadline) {
      auto left = *o.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start);
      if (left < std::chrono::milliseconds(0)) {
        finish(ChildRun::End::TimedOut);
        break;
      }
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }

    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(wait).count()));
      continue;
    }
    int ready = ::poll(fds, n, static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (out_open && fds[i].fd == out_r.get()) out_open = drain_out();
      else if (err_open && fds[i].fd == err_r.get()) err_open = drain(err_r.get(), buf, err_sink);
    }
  }
  result.err = trim_text(result.err_bytes);
  return run;
}

Result<ChildOutput> run_with_deadline(const ChildCommand& cmd, const OpFlag& cancel,
                                      std::chrono::milliseconds deadline, const char* timeout_text) {
  ChildOptions o;
  o.cancel = &cancel;
  o.deadline = deadline;
  ChildRun run = run_child(cmd, o);
  switch (run.end) {
    case ChildRun::End::Exited:
    case ChildRun::End::Stopped: return std::move(run.output);
    case ChildRun::End::Cancelled: return err("Cancelled");
    case ChildRun::End::TimedOut: return err(timeout_text);
    case ChildRun::End::NotStarted:
    case ChildRun::End::Failed: break;
  }
  return err(run.error_text());
}

// The launch side.

namespace {

// One reaper for every launched child, made before the first child starts, so a child
// never starts without someone to reap it. It lives as long as the process: a thread made
// per launch cost each launch about a tenth of a short-lived launcher's whole run.
class Reaper {
 public:
  static Result<Reaper*> get() {
    static Reaper* r = nullptr;
    static int rc = -1;
    static std::once_flag once;
    std::call_once(once, [] {
      auto* made = new Reaper;
      rc = made->start();
      if (rc == 0) r = made;
      else delete made;
    });
    if (!r) return err(os_error_text(rc));
    return r;
  }

  void hand(pid_t pid) {
    {
      std::lock_guard l(mu_);
      pending_.push_back(pid);
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  int start() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return errno;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    const int rc = pthread_create(&th, &attr, &Reaper::main, this);
    pthread_attr_destroy(&attr);
    return rc;
  }

  struct Child {
    pid_t pid;
    int pidfd;  // -1: the kernel gave none; looked at on every wake-up instead
  };

  static void* main(void* self) {
    static_cast<Reaper*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard l(mu_);
        for (pid_t p : pending_) children.push_back({p, static_cast<int>(::syscall(SYS_pidfd_open, p, 0))});
        pending_.clear();
      }
      std::erase_if(children, [](const Child& c) {
        pid_t r;
        while ((r = ::waitpid(c.pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {}
        if (r == 0) return false;  // still running
        if (c.pidfd >= 0) ::close(c.pidfd);
        return true;  // reaped, or not ours to wait for any more
      });
      fds.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      bool without_pidfd = false;
      for (const auto& c : children) {
        if (c.pidfd >= 0) fds.push_back({c.pidfd, POLLIN, 0});
        else without_pidfd = true;
      }
      ::poll(fds.data(), fds.size(), without_pidfd ? 100 : -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_.get(), &n, sizeof n);
      }
    }
  }

  std::mutex mu_;
  std::vector<pid_t> pending_;
  UniqueFd wake_;
};

// The environment for the child: ours, with the launch's own variables set on top.
std::vector<std::string> child_environment(const LaunchSpec& launch) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : launch.extra_env)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : launch.extra_env) env.push_back(k + "=" + v);
  return env;
}

Result<pid_t> spawn(const LaunchSpec& launch) {
  auto program = resolve_launch_program(launch.program);
  if (!program) return err(program.error());

  SpawnActions s;
  if (launch.in == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (launch.out == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  if (launch.err == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours but the three standard descriptors reaches a program that may run
  // for days: not the stores' databases, not another command's pipes.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&s.fa, launch.cwd->c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.detach == Detach::Group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (launch.detach == Detach::Session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&s.attr, &dfl);
  posix_spawnattr_setflags(&s.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launch.program.c_str()));
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!launch.extra_env.empty()) {
    env_store = child_environment(launch);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &s.fa, &s.attr, argv.data(), env);
  if (rc != 0) return err(os_error_text(rc));
  return pid;
}

}  // namespace

Result<std::string> resolve_launch_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return err(os_error_text(ENOENT));
  auto found = find_program_on_path(program);
  if (!found) return err(os_error_text(ENOENT));
  return *found;
}

Result<pid_t> launch_detached(const LaunchSpec& launch) {
  QV_TRY(reaper, Reaper::get());
  auto pid = spawn(launch);
  if (pid) reaper->hand(*pid);
  return pid;
}

Result<WatchOutcome> launch_watched(const LaunchSpec& launch, std::chrono::milliseconds watch) {
  QV_TRY(reaper, Reaper::get());
  auto started = spawn(launch);
  if (!started) return err(started.error());
  const pid_t pid = *started;
  // Readable once the child has ended, so the watch ends with the child rather than at
  // the next poll.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto begin = std::chrono::steady_clock::now();
  WatchOutcome out;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      out.ended = true;
      out.status = st;
      break;
    }
    if (r < 0 && errno != EINTR) {
      int e = errno;
      reaper->hand(pid);
      out.watch_error = os_error_text(e);
      break;
    }
    auto left = watch - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (left.count() <= 0) {
      reaper->hand(pid);
      break;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long>(10, left.count()) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return out;
}

}  // namespace qv
