/*
 * Starts child programs with posix_spawn and makes sure each one gets reaped. A detached waiter
 * thread and its WaiterSlot exist before each spawn; the slot is then handed the pid, or -1 when
 * there is nothing to wait for, and the thread frees the slot and reaps. launch_watched reaps the
 * child itself if it ends within the watch and hands -1; otherwise the waiter gets the pid.
 */
#include "app/child_launch.hpp"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "app/child_runner.hpp"

extern char** environ;

namespace qv {

// The C locale is made once and kept. If it cannot be made, the text falls back to "Unknown error
// N", so both branches give "<message> (os error N)".
std::string os_error_text(int errnum) {
  // The page shows these texts as they come, so they must not depend on LANG.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const char* msg = c_locale ? strerror_l(errnum, c_locale) : nullptr;
  std::string text = msg ? msg : fmt::format("Unknown error {}", errnum);
  return fmt::format("{} (os error {})", text, errnum);
}

namespace {

// The waiter of one child: made before the child is started, so a child never starts
// without someone to reap it. It is handed the pid, or told there is nothing to wait for.
struct WaiterSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool filled = false;
  pid_t pid = -1;  // -1: nothing to wait for

  void hand(pid_t p) {
    {
      std::lock_guard l(mu);
      if (filled) return;
      filled = true;
      pid = p;
    }
    cv.notify_one();
  }
};

void* waiter_main(void* arg) {
  auto* slot = static_cast<WaiterSlot*>(arg);
  pid_t pid;
  {
    std::unique_lock l(slot->mu);
    slot->cv.wait(l, [&] { return slot->filled; });
    pid = slot->pid;
  }
  // From here on the waiter owns the slot: pid is copied out first because the slot is freed
  // before the wait.
  delete slot;
  // A pid of -1, or any other non-positive one, ends the thread without waiting; EINTR retries so
  // the child is not left a zombie.
  if (pid > 0)
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  return nullptr;
}

Result<WaiterSlot*> start_waiter() {
  auto* slot = new WaiterSlot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, waiter_main, slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete slot;
    // pthread_create returns its error number rather than setting errno, so rc goes to
    // os_error_text; the slot is freed because no thread owns it.
    return err(os_error_text(rc));
  }
  return slot;
}

struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// The environment for the child: ours, with the spec's variables set on top.
std::vector<std::string> child_environment(const LaunchSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : spec.extra_env)
      if (kv.size() > k.size() && kv.substr(0, k.size()) == k && kv[k.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : spec.extra_env) env.push_back(k + "=" + v);
  return env;
}

Result<pid_t> spawn(const LaunchSpec& spec) {
  auto program = resolve_launch_program(spec.program);
  if (!program) return err(program.error());

  SpawnSetup s;
  if (spec.in == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.out == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 1, "/dev/null", O_WRONLY, 0);
  if (spec.err == ChildStdio::Null) posix_spawn_file_actions_addopen(&s.fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours but the three standard descriptors reaches a program that may run
  // for days: not the stores' databases, not another command's pipes.
  posix_spawn_file_actions_addclosefrom_np(&s.fa, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&s.fa, spec.cwd->c_str());

  // The mask is cleared and SIGPIPE reset to its default; otherwise a blocked signal or an ignored
  // disposition of ours would pass through exec into the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.detach == Detach::Group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  } else if (spec.detach == Detach::Session) {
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
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  if (!spec.extra_env.empty()) {
    env_store = child_environment(spec);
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
  // Any name containing a slash, relative ones like ./x included, is used unchanged; only bare
  // names are searched on PATH.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return err(os_error_text(ENOENT));
  auto found = find_program_on_path(program);
  if (!found) return err(os_error_text(ENOENT));
  return *found;
}

Result<pid_t> launch_detached(const LaunchSpec& spec) {
  // The waiter exists before the child does. A failed spawn still hands it -1 so its thread ends,
  // and the spawn result is returned as it came.
  QV_TRY(slot, start_waiter());
  auto pid = spawn(spec);
  slot->hand(pid ? *pid : -1);
  return pid;
}

Result<WatchOutcome> launch_watched(const LaunchSpec& spec, std::chrono::milliseconds watch) {
  QV_TRY(slot, start_waiter());
  auto started = spawn(spec);
  if (!started) {
    slot->hand(-1);
    return err(started.error());
  }
  const pid_t pid = *started;
  // Readable once the child has ended, so the watch ends with the child rather than at
  // the next poll.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto begin = std::chrono::steady_clock::now();
  WatchOutcome out;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // The child ended within the watch and was reaped here with its status, so the waiter is told
    // there is nothing to wait for.
    if (r == pid) {
      out.ended = true;
      out.status = st;
      slot->hand(-1);
      break;
    }
    if (r < 0 && errno != EINTR) {
      int e = errno;
      slot->hand(pid);
      out.watch_error = os_error_text(e);
      break;
    }
    // E.g. a 25 ms watch without a pidfd sleeps about 10, 10 and 5 ms; then left reaches 0 and the
    // waiter takes the pid.
    auto left = watch - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    if (left.count() <= 0) {
      slot->hand(pid);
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
