/*
 * Starts programs with posix_spawn, each in a process group of its own, and hands back an object
 * that waits for the program or kills its group. Waiting alternates between a non-blocking reap
 * and a sleep until the program ends or time runs out. The reap result is stored under a mutex
 * that the kill takes too, so a process id is not signalled once it has been given back to the
 * kernel.
 */
#include "platform/process.h"

#include "platform/launcher_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace orvane::platform {

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class LinuxChild final : public ChildProcess {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}
  // Closes the descriptor only; the program is neither killed nor waited for.
  ~LinuxChild() override {
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  int pid() const override { return pid_; }

  std::expected<std::optional<ChildStatus>, std::error_code> wait_for(std::chrono::nanoseconds timeout) override {
    // A negative timeout counts as zero, which still makes one attempt to reap.
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds(0));
    while (true) {
      auto done = try_reap();
      // Leaves on an error as well as on a finished program; an empty optional means that it still
      // runs.
      if (!done || *done) return done;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return std::optional<ChildStatus>();
      if (pidfd_ >= 0) {
        // Readable once the program has ended; the reap above then collects it.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{pidfd_, POLLIN, 0};
        // Rounded up so that 0.4 ms left waits 1 ms instead of spinning with 0. One poll lasts a
        // minute at most: for 90 s the first returns after 60 s, and the loop goes on with the
        // remaining 30.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
        if (rc < 0 && errno != EINTR) return std::unexpected(errno_code(errno));
      } else {
        // Without a descriptor there is nothing to wake this thread, so it looks again every 10 ms
        // or sooner.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));
      }
    }
  }

  std::error_code kill_group() override {
    std::lock_guard lock(mutex_);
    // Once reaped, the number may belong to a new process, so nothing is sent and the call counts
    // as a success.
    if (reaped_) return {};
    // A negative id addresses the whole group, which has the program's own id because spawn makes
    // it the group leader.
    if (::kill(-pid_, SIGKILL) != 0) return errno_code(errno);
    return {};
  }

  bool reaped() const override {
    std::lock_guard lock(mutex_);
    return reaped_;
  }

 private:
  // Reaps the program when it has ended; nothing while it runs.
  std::expected<std::optional<ChildStatus>, std::error_code> try_reap() {
    std::lock_guard lock(mutex_);
    // waitpid hands out a status once, so later calls are answered from the stored copy.
    if (reaped_) return std::optional<ChildStatus>(status_);
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(errno_code(errno));
    if (got == 0) return std::optional<ChildStatus>();
    reaped_ = true;
    // One of the two fields is zero: exit code 3 gives {3, 0}, death by SIGKILL gives {0, 9}.
    status_ = WIFSIGNALED(raw) ? ChildStatus{0, WTERMSIG(raw)} : ChildStatus{WEXITSTATUS(raw), 0};
    return std::optional<ChildStatus>(status_);
  }

  const pid_t pid_;
  const int pidfd_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  ChildStatus status_;
};

class LinuxProcesses final : public ProcessPort {
 public:
  explicit LinuxProcesses(std::vector<std::string> elevation) : elevation_(std::move(elevation)) {}

  std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& args) override {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so that vector must not change from here until
    // the program is spawned.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(errno_code(rc));
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return std::unexpected(errno_code(rc));
    }
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The first failure stays in rc and skips the steps after it, so the clean-up below runs on
    // success and failure alike. These functions return the error number instead of setting errno.
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes everything from 3 up in the new program; standard output and error stay shared with
    // the launcher.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    // Group 0 means a new group numbered like the program itself, which kill_group relies on.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    // Blocked and ignored signals survive an exec, so both are reset; otherwise the program could
    // inherit a launcher setting and miss a signal such as SIGTERM.
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = -1;
    // The path is used as given, with no search through PATH. The temporary environment object
    // lives until the end of this statement, long enough for the call.
    if (rc == 0)
      rc = posix_spawn(&pid, words.front().c_str(), &actions, &attr, argv.data(), ProgramEnvironment().data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(errno_code(rc));
    return std::make_unique<LinuxChild>(pid);
  }

  std::vector<std::string> elevation_command() const override { return elevation_; }

 private:
  std::vector<std::string> elevation_;
};

}  // namespace

std::shared_ptr<ProcessPort> system_processes(std::vector<std::string> elevation_command) {
  return std::make_shared<LinuxProcesses>(std::move(elevation_command));
}

}  // namespace orvane::platform
