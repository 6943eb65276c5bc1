// job_crash_driver: one launcher start, as the program does it (the start-up sequence with the
// real application state, job service and job restore, a recording shell instead of the GTK one),
// that then starts a bundle job or carries on with the jobs the restore brought back, and waits
// until every job has ended. The crash test kills it with SIGKILL at random moments and starts it
// again on the same data folders. For tests only; the main thread drives it.
//
// Usage:
//   job_crash_driver start <install|update|repair|uninstall> <app id>
//   job_crash_driver resume
// Options (after the mode): --timeout <seconds> (default 60); --die-at <state>: the driver kills
// itself with SIGKILL the moment a job's progress event with that state is emitted (after the
// state was logged and saved, before the step that follows it), so a kill lands exactly between
// two steps (for example "finalizing": after the folder swap, before the manifest writes).
//
// The data folders, the service address and its trust come from the environment as for the
// program itself (ORVANE_LOCAL_DIR, ORVANE_PROGRAMDATA_DIR, HOME, ORVANE_API_BASE,
// ORVANE_DEV_SIGNING_KEY, ORVANE_CA_FILE, ORVANE_PIPE_NAME, XDG_CONFIG_HOME).
//
// Output: one JSON object per line on stdout, flushed at once:
//   {"event":"ready"}                                          start-up finished
//   {"event":"restored","jobs":[<snapshot>...]}                the table right after the restore,
//                                                              before any restored runner ran
//   {"event":"runner","jobId":...}                             a runner was started for the job
//   {"event":"started","job":<snapshot>}                       the start command's answer
//   {"event":"retried","jobId":...}                            a failed job was retried
//   {"event":"state","jobId":...,"state":...}                  every state change seen
//   {"event":"end","jobs":[<snapshot>...]}                     every job has ended
//   {"event":"error","message":...}                            the driver could not do its part
//   {"event":"dying","jobId":...,"state":...}                  --die-at: the kill comes next
// Exit status: 0 after "end", 2 on a usage or start-up error, 3 when the time-out ran out.

// g++ 12 reports the frame allocation of asio coroutines (aligned_alloc released through asio's
// matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/runtime.h"
#include "jobs/job_commands.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"
#include "jobs/runner.h"
#include "jobs/start_job.h"
#include "platform/fake/fake_shell.h"
#include "platform/this_process.h"
#include "shell/startup.h"

namespace {

using namespace orvane;
using Json = nlohmann::json;

std::mutex out_mutex;

void emit_line(const Json& line) {
  std::lock_guard lock(out_mutex);
  const std::string text = line.dump() + "\n";
  // Unbuffered: the test reads every line the moment it is written, right before a kill.
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

[[noreturn]] void finish(int code) {
  // Background threads of the start-up (watchers, the socket server) run until the process
  // ends, as in the program; nothing is torn down.
  std::_Exit(code);
}

[[noreturn]] void usage_error(const std::string& message) {
  emit_line({{"event", "error"}, {"message", message}});
  finish(2);
}

Json snapshots_json(jobs::JobService& service) {
  Json all = Json::array();
  for (const auto& snap : jobs::list_job_snapshots(service)) all.push_back(jobs::job_progress_payload(snap));
  return all;
}

// The recording shell, which with --die-at ends the process on the chosen job state.
class DyingShell final : public platform::fake::FakeShell {
 public:
  explicit DyingShell(std::string die_at) : die_at_(std::move(die_at)) {}

  void emit_to_pages(std::string_view name, std::string_view payload_json) override {
    if (!die_at_.empty() && name == "platform://job-progress") {
      const Json payload = Json::parse(payload_json, nullptr, false);
      if (payload.is_object() && payload.value("state", "") == die_at_) {
        emit_line({{"event", "dying"}, {"jobId", payload.value("jobId", "")}, {"state", die_at_}});
        ::kill(::getpid(), SIGKILL);
      }
    }
    FakeShell::emit_to_pages(name, payload_json);
  }

 private:
  std::string die_at_;
};

// Holds back the runners that the restore starts until the restored table has been printed.
struct RunnerGate {
  std::atomic<bool> open{false};
};

asio::awaitable<void> run_when_open(std::shared_ptr<RunnerGate> gate, jobs::JobRunner inner,
                                    std::shared_ptr<jobs::JobService> service, std::string job_id) {
  emit_line({{"event", "runner"}, {"jobId", job_id}});
  while (!gate->open.load()) co_await sleep_for(std::chrono::milliseconds(1));
  co_await inner(std::move(service), std::move(job_id));
}

jobs::JobRunner gated_runner(std::shared_ptr<RunnerGate> gate) {
  return [gate, inner = jobs::job_runner()](std::shared_ptr<jobs::JobService> service, std::string job_id) {
    return run_when_open(gate, inner, std::move(service), std::move(job_id));
  };
}

// Prints every state change of every job until stopped; polls the table often enough that the
// short steps around the swap are seen.
class StateWatch {
 public:
  explicit StateWatch(std::shared_ptr<jobs::JobService> service)
      : service_(std::move(service)), thread_([this] { loop(); }) {}
  ~StateWatch() {
    stop_ = true;
    thread_.join();
  }
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

 private:
  void loop() {
    std::map<std::string, jobs::JobState> seen;
    while (!stop_.load()) {
      for (const auto& snap : jobs::list_job_snapshots(*service_)) {
        const auto [last, first] = seen.try_emplace(snap.jobId, snap.state);
        if (!first && last->second == snap.state) continue;
        last->second = snap.state;
        emit_line({{"event", "state"}, {"jobId", snap.jobId}, {"state", jobs::to_text(snap.state)}});
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::shared_ptr<jobs::JobService> service_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool all_ended(jobs::JobService& service) {
  for (const auto& snap : jobs::list_job_snapshots(service)) {
    if (!jobs::job_is_terminal(snap.state)) return false;
  }
  return true;
}

int run(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    usage_error("usage: job_crash_driver start <kind> <app id> | resume [--timeout s] [--die-at state]");
  }
  const std::string mode = args[1];
  std::size_t next = 2;
  std::string kind;
  std::string app;
  if (mode == "start") {
    if (args.size() < 4) usage_error("start needs a job kind and an application id");
    kind = args[2];
    app = args[3];
    next = 4;
  } else if (mode != "resume") {
    usage_error("unknown mode " + mode);
  }
  std::chrono::seconds timeout{60};
  std::string die_at;
  for (; next < args.size(); ++next) {
    if (args[next] == "--timeout" && next + 1 < args.size()) {
      timeout = std::chrono::seconds(std::strtoul(args[++next].c_str(), nullptr, 10));
    } else if (args[next] == "--die-at" && next + 1 < args.size()) {
      die_at = args[++next];
    } else {
      usage_error("unknown option " + args[next]);
    }
  }

  // The program's own start-up, with its own hooks; only the desktop shell is a recording one
  // and the runner is held at a gate until the restored table has been printed.
  shell::RunSeams seams = shell::default_run_seams();
  auto gate = std::make_shared<RunnerGate>();
  shell::SetupContext ctx;
  ctx.args = {"orvane", "--background"};
  ctx.shell = std::make_shared<DyingShell>(die_at);
  ctx.runtime = seams.make_runtime();
  ctx.env = seams.env;
  ctx.clock = seams.clock;
  ctx.uid = platform::current_uid();
  ctx.hooks = seams.hooks;
  ctx.hooks.make_jobs = jobs::job_service_factory(gated_runner(gate));
  ctx.hooks.restore_jobs = [restore = seams.hooks.restore_jobs](AppState& state) {
    if (restore) restore(state);
    auto service = jobs::job_service(state);
    emit_line({{"event", "restored"}, {"jobs", service ? snapshots_json(*service) : Json::array()}});
  };
  ctx.states = std::make_shared<shell::StateRegistry>();

  if (auto done = shell::setup(ctx); !done) usage_error("start-up failed: " + done.error().display());
  std::shared_ptr<AppState> state = ctx.states->get();
  if (!state) usage_error("start-up left no application state");
  auto service = jobs::job_service(*state);
  if (!service) usage_error("the state has no job service");
  gate->open = true;
  emit_line({{"event", "ready"}});

  StateWatch watch(service);
  if (mode == "start") {
    auto started = ctx.runtime->block_on(jobs::platform_start_job(*state, app, kind, std::nullopt));
    if (!started) usage_error("start: " + started.error().display());
    emit_line({{"event", "started"}, {"job", *started}});
  } else {
    // A job cut off in its install step was restored as failed; the user retries it.
    for (const auto& snap : jobs::list_job_snapshots(*service)) {
      if (snap.state != jobs::JobState::failed) continue;
      if (auto retried = jobs::retry_job(*service, snap.jobId); !retried) {
        emit_line({{"event", "error"}, {"message", "retry " + snap.jobId + ": " + retried.error().display()}});
      } else {
        emit_line({{"event", "retried"}, {"jobId", snap.jobId}});
      }
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!all_ended(*service)) {
    if (std::chrono::steady_clock::now() > deadline) {
      emit_line({{"event", "error"}, {"message", "time-out"}, {"jobs", snapshots_json(*service)}});
      finish(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A runner saves the store right after its last state change; the program would go on
  // running, but the driver ends at once, so the store is brought up to the table first.
  jobs::save_jobs(*service);
  // Let the watch print the last state before the summary.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  emit_line({{"event", "end"}, {"jobs", snapshots_json(*service)}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  finish(run(args));
}
