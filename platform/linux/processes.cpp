#include "platform/processes.h"

#include "platform/launcher_process.h"
#include "platform/self_exe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;

// readlink without a length limit; nothing when the link cannot be read.
std::optional<fs::path> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Waits for one child so that it never stays behind as a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is collected when the launcher ends.
  }
}

class SpawnResources {
 public:
  SpawnResources() {
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnResources() {
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

class LinuxProcesses final : public Processes {
 public:
  std::vector<ProcessInfo> list() override {
    std::vector<ProcessInfo> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
      if (!all_digits(e->d_name)) continue;
      ProcessInfo info;
      info.pid = std::atoi(e->d_name);
      info.exe = read_link(std::string("/proc/") + e->d_name + "/exe");
      out.push_back(std::move(info));
    }
    ::closedir(dir);
    return out;
  }

  std::expected<int, int> spawn(const SpawnRequest& request) override {
    auto started = start(request, false);
    if (!started) return std::unexpected(started.error());
    return started->pid;
  }

  std::expected<SpawnedProcess, int> spawn_watched(const SpawnRequest& request) override {
    return start(request, true);
  }

  bool kill_if_exe(int pid, const fs::path& expected_exe) override {
    if (pid <= 0) return false;
    // The descriptor pins the process: should it end and its id be reused before the check,
    // the signal goes nowhere instead of to the newcomer.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    bool sent = false;
    const auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (exe && exe->native() == expected_exe.native()) {
      sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    }
    ::close(pidfd);
    return sent;
  }

  std::optional<fs::path> own_executable() override { return current_executable(); }

 private:
  static std::expected<SpawnedProcess, int> start(const SpawnRequest& request, bool watched) {
    SpawnResources res;
    if (!res.ok()) return std::unexpected(ENOMEM);

    int err = 0;
    // A process group of its own: signals meant for the launcher's group never reach it.
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    err = err ? err : ::posix_spawnattr_setflags(res.attr(), flags);
    err = err ? err : ::posix_spawnattr_setpgroup(res.attr(), 0);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    err = err ? err : ::posix_spawnattr_setsigmask(res.attr(), &none);
    err = err ? err : ::posix_spawnattr_setsigdefault(res.attr(), &all);
    // Only the standard streams are handed on, whatever the launcher's libraries left open.
    err = err ? err : ::posix_spawn_file_actions_addclosefrom_np(res.actions(), 3);
    if (request.working_dir) {
      err = err ? err : ::posix_spawn_file_actions_addchdir_np(res.actions(), request.working_dir->c_str());
    }
    if (err != 0) return std::unexpected(err);

    std::vector<std::string> args;
    args.reserve(request.args.size() + 1);
    args.push_back(request.program.native());
    for (const auto& a : request.args) args.push_back(a);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    err = ::posix_spawn(&pid, request.program.c_str(), res.actions(), res.attr(), argv.data(),
                        ProgramEnvironment().data());
    if (err != 0) return std::unexpected(err);
    // Opened before the reaper runs: until then the child stays a zombie at worst, so the id
    // cannot have passed to another process.
    // (A pidfd is close-on-exec from the start.)
    const int ended = watched ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    reap_in_background(pid);
    return SpawnedProcess{static_cast<int>(pid), ended};
  }
};

}  // namespace

std::shared_ptr<Processes> system_processes() {
  static auto processes = std::make_shared<LinuxProcesses>();
  return processes;
}

}  // namespace orvane::platform
