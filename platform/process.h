// ProcessPort: starts programs from an argument vector (never through a shell) in a process
// group of their own, with every inherited descriptor but the standard three closed and standard
// input from /dev/null, and names the command that runs a program with administrator rights.
// Thread-safe. Waits block their thread: call them on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace orvane::platform {

// How a process ended: its exit status (0 to 255), or the signal that ended it.
struct ChildStatus {
  int exit_status = 0;
  int signal = 0;  // 0 when the process exited by itself

  bool operator==(const ChildStatus&) const = default;
};

// One started program and its process group (the group's id is the program's process id).
// Any thread may call it; one thread at a time waits.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual int pid() const = 0;
  // Blocks until the program ends (then it is reaped and its status given) or `timeout` passes
  // (nothing). A failed wait gives the system error.
  virtual std::expected<std::optional<ChildStatus>, std::error_code> wait_for(std::chrono::nanoseconds timeout) = 0;
  // Sends SIGKILL to every process of the group, unless the program has already been reaped
  // (its group id could then belong to someone else). Gives the system error of the signal.
  virtual std::error_code kill_group() = 0;
  // True once a wait has reaped the program.
  virtual bool reaped() const = 0;
};

// The exit status with which the elevation command reports that the user refused the
// authorisation prompt.
inline constexpr int kElevationRefusedStatus = 126;
// The exit status with which the elevation command reports that it could not run the program
// (not authorised, program missing, or its own failure).
inline constexpr int kElevationNotStartedStatus = 127;

class ProcessPort {
 public:
  virtual ~ProcessPort() = default;
  // Starts `program` (a path, not searched in PATH) with `args` after it in its own process
  // group, in the launcher's environment. Fails with the system error of the start.
  virtual std::expected<std::unique_ptr<ChildProcess>, std::error_code> spawn(const std::filesystem::path& program,
                                                                              const std::vector<std::string>& args) = 0;
  // The program and leading arguments that run a program with administrator rights; the
  // program's path and its arguments follow them. Exit statuses kElevationRefusedStatus and
  // kElevationNotStartedStatus are the command's own; any other is the program's.
  virtual std::vector<std::string> elevation_command() const = 0;
};

// The real starter. `elevation_command` defaults to {"/usr/bin/pkexec"}; tests give a stand-in.
std::shared_ptr<ProcessPort> system_processes(std::vector<std::string> elevation_command = {"/usr/bin/pkexec"});

}  // namespace orvane::platform
