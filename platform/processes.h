// Processes: the system's process list, starting a program as a detached child and ending a
// process of a known executable; implementations are thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// One running process.
struct ProcessInfo {
  int pid = 0;
  // The target of /proc/<pid>/exe, when it can be read (not for other users' processes or
  // kernel threads).
  std::optional<std::filesystem::path> exe;
};

// What to start: `program` with `args` after it (argv[0] is the program's path).
struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;
  // The child's working folder; the caller's when absent.
  std::optional<std::filesystem::path> working_dir;
};

// A started child, with a descriptor that turns readable once the child has ended (its owner
// closes it); -1 where the system gives none.
struct SpawnedProcess {
  int pid = 0;
  int ended_fd = -1;
};

class Processes {
 public:
  virtual ~Processes() = default;

  // Every process visible to this user.
  virtual std::vector<ProcessInfo> list() = 0;

  // Starts the program in a process group of its own, with the environment and the three
  // standard streams inherited and no other descriptor; signal dispositions and the signal
  // mask start at their defaults. The child is reaped in the background when it ends (no
  // zombie is left) and nobody waits for it. Gives the child's process id, or the system's
  // error number for the failure (also for a program that cannot be executed).
  virtual std::expected<int, int> spawn(const SpawnRequest& request) = 0;

  // spawn, and a descriptor that turns readable once the child has ended, so that the caller
  // learns of the end without a thread of its own. Without one (the default) `ended_fd` is -1.
  virtual std::expected<SpawnedProcess, int> spawn_watched(const SpawnRequest& request) {
    auto pid = spawn(request);
    if (!pid) return std::unexpected(pid.error());
    return SpawnedProcess{*pid, -1};
  }

  // Sends SIGKILL to the process only when its executable (/proc/<pid>/exe) is still exactly
  // `expected_exe`, checked immediately before the signal and in a way that cannot hit a
  // process that took over a recycled id. True when the signal was sent.
  virtual bool kill_if_exe(int pid, const std::filesystem::path& expected_exe) = 0;

  // The path of the running launcher's own executable, when known.
  virtual std::optional<std::filesystem::path> own_executable() = 0;
};

// The real process functions (/proc, posix_spawn, pidfd).
std::shared_ptr<Processes> system_processes();

}  // namespace orvane::platform
