// The desktop shell as start-up sees it: the invocations it carries from the pages to the
// command dispatcher (with their one-shot reply) and the main loop it runs. Invocations and
// replies may be moved to and answered from any thread; DesktopShell::run_loop belongs to the
// main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/shell.h"

namespace orvane::platform {

// The answer channel of one invocation. Copies share one channel; the first resolve or reject
// (from any copy, any thread) is delivered, every later one is dropped. Answers are ordered
// JSON, so a record reaches the page with its fields in declaration order; a free-form value
// built as `nlohmann::json` converts with its keys in byte order.
class CommandReply {
 public:
  // Receives the answer: `resolved` with the command's JSON result, else the rejection value.
  using Sink = std::function<void(bool resolved, nlohmann::ordered_json value)>;

  CommandReply() = default;  // a channel whose answer goes nowhere
  explicit CommandReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  // True when this call delivered the answer; false when one was given before.
  bool resolve(nlohmann::ordered_json value) const { return answer(true, std::move(value)); }
  bool reject(nlohmann::ordered_json value) const { return answer(false, std::move(value)); }
  bool answered() const { return state_ && state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::atomic<bool> done{false};
    Sink sink;
  };

  bool answer(bool resolved, nlohmann::ordered_json value) const {
    if (!state_ || state_->done.exchange(true)) return false;
    if (state_->sink) state_->sink(resolved, std::move(value));
    return true;
  }

  std::shared_ptr<State> state_;
};

// One command invoked by a page.
struct Invocation {
  std::string command;                             // "platform_list_jobs"
  nlohmann::json args = nlohmann::json::object();  // named arguments, camelCase keys
  std::string window_label;                        // the calling window ("main")
  bool own_page = false;  // the calling page is one of the program's own (served from its scheme)
  CommandReply reply;
};

// What the shell hands over while it runs.
struct ShellCallbacks {
  // Every invocation of every page; called on the thread that receives the pages' messages and
  // must not block.
  std::function<void(Invocation)> on_invoke;
};

// A built desktop shell: its port for the subsystems and its main loop.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // The shell as every subsystem reaches it; valid as long as this object lives.
  virtual std::shared_ptr<ShellPort> port() = 0;

  // Main thread only. Runs `on_ready` once, when the loop is ready and before it handles
  // anything else; when that fails the loop does not run and its error comes back. Otherwise
  // runs the loop until ShellPort::request_exit and answers the requested exit code.
  virtual Result<int> run_loop(std::function<Status()> on_ready) = 0;
};

}  // namespace orvane::platform
