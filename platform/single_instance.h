// Single instance: one running launcher per user. The first copy holds a lock and listens for
// hand-offs; a later copy gives its arguments to it and ends. claim() is called once, by start-up
// on the main thread; a PrimaryInstance may be used and destroyed from any one thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace orvane::platform {

// The running launcher's side: the lock is held until this object goes.
class PrimaryInstance {
 public:
  virtual ~PrimaryInstance() = default;

  // Starts taking hand-offs on a thread of the implementation. Each accepted hand-off's
  // arguments (program path first, exactly as the second copy had them) go to `on_args`;
  // problems with a peer (another user, a malformed or stalled hand-off) go to `on_problem`
  // as one line of text. Both are called on that thread. Call once.
  virtual void serve(std::function<void(std::vector<std::string> args)> on_args,
                     std::function<void(std::string problem)> on_problem) = 0;
};

struct InstanceClaim {
  // Set when this process is the one launcher.
  std::unique_ptr<PrimaryInstance> primary;
  // True when a running launcher took this process's arguments; this process should end (0).
  bool handed_over = false;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Either becomes the primary or hands `args` (program path first) to the running one.
  // Fails when neither is possible (the lock is held but the holder does not answer, the
  // folder is unusable).
  virtual Result<InstanceClaim> claim(const std::vector<std::string>& args) = 0;
};

// The Linux form: `flock` on "<socket>.lock" and the hand-off on the Unix socket
// "<socket>.handoff", both beside `launcher_socket` (the launcher's own socket path). The parent
// folder is created 0700 when missing. Peers of another user are refused both ways.
std::unique_ptr<SingleInstance> unix_single_instance(std::filesystem::path launcher_socket);

}  // namespace orvane::platform
