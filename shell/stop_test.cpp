/*
 * Tests the stop routine, the watchdog, the restart command and the restarted copy's wait without
 * ending the test process. A Scene wires a state to a fake shell, and to a link and an emitter
 * that write into one journal, so the order between pipe and interface messages can be compared.
 * Exit effects land in an ExitRecorder, which keeps the thread body instead of running it; the
 * watchdog tests therefore call exit_watchdog directly. The stopping flag belongs to the state, so
 * a second full stop needs a second state.
 */
#include "shell/stop.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_eventually.h"
#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fakes.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using platform::fake::FakeShell;

// One shared record of what reached the applications and the interface, in order.
struct Journal {
  // Needed because launcher_stop runs the routine as blocking work on the runtime while the
  // entries are read from the test's thread; all() hands out a copy for the same reason.
  std::mutex mu;
  std::vector<std::string> entries;
  void add(std::string entry) {
    std::lock_guard lk(mu);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return entries;
  }
};

// Stands in for the pipe server: broadcasts go to the journal as "pipe <name> <payload>", and the
// application names are fixed at construction.
class FakeLink final : public AppLink {
 public:
  FakeLink(std::shared_ptr<Journal> journal, std::vector<std::string> apps)
      : journal_(std::move(journal)), apps_(std::move(apps)) {}
  std::string name() const override { return "test-pipe"; }
  void send_app_close(std::string_view, const json&) override {}
  void broadcast_event(std::string_view name, const json& payload) override {
    journal_->add("pipe " + std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> connected_app_names() override { return apps_; }

 private:
  std::shared_ptr<Journal> journal_;
  std::vector<std::string> apps_;
};

class JournalEmitter final : public EventEmitter {
 public:
  explicit JournalEmitter(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void emit(std::string_view name, const nlohmann::ordered_json& payload) override {
    // The "event" prefix tells these entries from the link's "pipe" ones in the shared journal.
    journal_->add("event " + std::string(name) + " " + payload.dump());
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Exit effects that only record: sleeps, the process end and the exit thread, which the test
// runs by hand.
struct ExitRecorder {
  std::vector<long> sleeps;
  std::vector<int> ends;
  std::vector<std::function<void()>> threads;
  // Copy of the shell's calls taken when the exit thread is requested. It proves that hiding came
  // first, which the final window state alone could not show.
  std::vector<std::string> shell_calls_at_thread_start;
  bool thread_starts = true;
  FakeShell* shell = nullptr;

  ExitDeps deps() {
    // The lambdas capture this recorder by pointer, so it must stay in place and outlive every
    // ExitDeps made here.
    ExitDeps d;
    d.sleep = [this](std::chrono::milliseconds ms) { sleeps.push_back(ms.count()); };
    d.end_process = [this](int code) { ends.push_back(code); };
    d.start_thread = [this](std::function<void()> body) {
      // Refuses before recording anything, so a failed start leaves both threads and the snapshot
      // empty.
      if (!thread_starts) return false;
      if (shell) shell_calls_at_thread_start = shell->calls();
      threads.push_back(std::move(body));
      return true;
    };
    return d;
  }
};

// A running launcher: main window and quick panel shown, tray icon, a state with the fakes.
struct Scene {
  // Declared first and so destroyed last, after the state whose data directories lie inside it.
  orvane::testing::TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::unique_ptr<AppState> state;
  ExitRecorder exits;

  Scene() {
    shell->add_window({.label = "main", .visible = true});
    shell->add_window({.label = "quick-panel", .visible = true});
    platform::TraySpec tray;
    tray.id = "orvane-tray";
    (void)shell->create_tray(std::move(tray));
    // Drops the calls made by the setup, so the recorded ones come from the code under test.
    shell->clear_calls();
    AppStateDeps deps;
    deps.emitter = std::make_shared<JournalEmitter>(journal);
    deps.runtime = runtime;
    deps.shell = shell;
    state = std::make_unique<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
    exits.shell = shell.get();
  }
  // Runs before the members are destroyed, so the runtime is shut down while the state its tasks
  // refer to still exists.
  ~Scene() { runtime->shutdown(); }

  // Without this call the server slot stays empty and the stop takes its path without a link.
  void connect(std::vector<std::string> apps) {
    state->ipc_server.store(std::make_shared<FakeLink>(journal, std::move(apps)));
  }
  Result<json> stop(std::string reason) {
    // Blocks until the routine has finished, so the assertions that follow see its complete
    // effect.
    return runtime->block_on(launcher_stop(*state, std::move(reason), exits.deps()));
  }
};

// The log capture is a member and is built after the Scene base, so it begins once the launcher is
// set up.
struct Stop : ::testing::Test, Scene {
  orvane::testing::LogCapture logs;
};

TEST(StopRoutine, EachReasonTellsTheApplicationsAndTheInterfaceOnceThenHidesAndExits) {
  struct Case {
    std::string reason;
    std::string pipe_payload;
    std::string event_payload;
  };
  for (const Case& c : std::vector<Case>{
           {"user", R"({"reason":"pause"})", R"({"reason":"pause"})"},
           {"update", R"({"reason":"update","restartInSec":10})", R"({"reason":"update"})"},
           {"logoff", R"({"reason":"logoff"})", R"({"reason":"logoff"})"},
       }) {
    SCOPED_TRACE(c.reason);
    orvane::testing::LogCapture logs;
    Scene t;  // a fresh process each time: the routine runs once per process
    t.connect({"kestro", "vantel"});
    ASSERT_EQ(t.stop(c.reason), json(nullptr));
    ASSERT_EQ(t.stop("user"), json(nullptr));  // the second request answers the same, does nothing

    EXPECT_TRUE(t.state->stopping.load());
    EXPECT_EQ(t.journal->all(), (std::vector<std::string>{"pipe launcher.shutdown " + c.pipe_payload,
                                                          "event platform://shutdown " + c.event_payload}));
    // The command word "user" becomes "pause" before it reaches the log, the pipe and the event;
    // the other two pass unchanged.
    const std::string shown_reason = c.reason == "user" ? "pause" : c.reason;
    EXPECT_EQ(logs.matching("launcher.stop"),
              std::vector<std::string>{"[info] tray: launcher.stop {reason: " + shown_reason +
                                       R"(, connectedApps: ["kestro", "vantel"]})"});
    EXPECT_FALSE(t.shell->window("main")->visible);
    EXPECT_FALSE(t.shell->window("quick-panel")->visible);
    EXPECT_FALSE(t.shell->tray_visible());
    // Windows and icon are hidden before the exit thread starts, and only one thread starts.
    ASSERT_EQ(t.exits.threads.size(), 1u);
    // Looks for presence, not position: the order among the three hiding calls is left open.
    const auto& before = t.exits.shell_calls_at_thread_start;
    EXPECT_NE(std::find(before.begin(), before.end(), "hide main"), before.end());
    EXPECT_NE(std::find(before.begin(), before.end(), "hide quick-panel"), before.end());
    EXPECT_NE(std::find(before.begin(), before.end(), "tray visible orvane-tray"), before.end());
    EXPECT_TRUE(t.shell->exit_requests().empty());  // nothing exits before the watchdog runs
  }
}

TEST_F(Stop, BadReasonsStopNothing) {
  connect({"kestro"});
  // Matching is exact: "User" differs in case, and "pause" is the internal word for "user", not
  // one a caller may send.
  for (std::string bad : {"User", "restart", "", "pause"}) {
    auto r = stop(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "E-SYS-002");
    EXPECT_EQ(r.error().message, "reason must be user, update or logoff");
  }
  // The reason is checked before any work is spawned, so a refused request does not use up the one
  // stop.
  EXPECT_FALSE(state->stopping.load());
  EXPECT_TRUE(journal->all().empty());
  EXPECT_TRUE(exits.threads.empty());
  EXPECT_TRUE(shell->window("main")->visible);
}

TEST_F(Stop, WithoutAPipeServerOrWindowsTheStopStillHappens) {
  auto bare = std::make_shared<FakeShell>();  // no windows, no tray: every hide is skipped or fails
  AppStateDeps deps;
  deps.emitter = std::make_shared<JournalEmitter>(journal);
  deps.runtime = runtime;
  deps.shell = bare;
  // A second state with its own stopping flag and no link, so just the interface event can reach
  // the shared journal.
  AppState lone(DataDirs{dir / "l2", dir / "m2"}, deps);
  shutdown_launcher(lone, "logoff", exits.deps());
  EXPECT_EQ(journal->all(), std::vector<std::string>{R"(event platform://shutdown {"reason":"logoff"})"});
  EXPECT_EQ(logs.matching("launcher.stop"),
            std::vector<std::string>{"[info] tray: launcher.stop {reason: logoff, connectedApps: []}"});
  EXPECT_EQ(exits.threads.size(), 1u);
}

TEST_F(Stop, WatchdogAsksToExitAfterTheDelayAndForcesTheEndWhenTheShellHangs) {
  // The fake shell accepts the request but the process lives on, the same as a hung exit: 400 ms,
  // the request, 5000 ms, the log line, then the end.
  exit_watchdog(shell, exits.deps());
  EXPECT_EQ(exits.sleeps, (std::vector<long>{400, 5000}));
  EXPECT_EQ(shell->exit_requests(), std::vector<int>{0});
  EXPECT_EQ(exits.ends, std::vector<int>{0});
  EXPECT_EQ(logs.matching("E-TRAY-001"),
            std::vector<std::string>{"[error] core: E-TRAY-001: exit took more than 5 s, terminating"});
}

TEST_F(Stop, WatchdogEndsAtOnceWhenTheExitRequestCannotBeDelivered) {
  shell->fail(FakeShell::Op::request_exit);
  exit_watchdog(shell, exits.deps());
  // A single sleep shows that the 5 s grace is skipped when no exit was requested.
  EXPECT_EQ(exits.sleeps, std::vector<long>{400});
  EXPECT_EQ(exits.ends, std::vector<int>{0});
  EXPECT_TRUE(logs.matching("E-TRAY-001").empty());
}

TEST_F(Stop, WithoutAnExitThreadTheShellIsAskedDirectlyAndTheProcessStillEnds) {
  exits.thread_starts = false;
  shutdown_launcher(*state, "pause", exits.deps());
  // The request comes straight from shutdown_launcher, with no watchdog and thus no delay before
  // it.
  EXPECT_EQ(shell->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(exits.ends.empty());  // the shell's own exit ends the process
  EXPECT_EQ(logs.matching("exit thread").size(), 1u);

  // A shell that cannot take the request either: the process ends here.
  Scene t;
  // The first state's stopping flag is already set, and another stop on it would return at once;
  // hence the new scene.
  t.exits.thread_starts = false;
  t.shell->fail(FakeShell::Op::request_exit);
  shutdown_launcher(*t.state, "pause", t.exits.deps());
  EXPECT_EQ(t.exits.ends, std::vector<int>{0});
}

TEST_F(Stop, RestartTellsTheApplicationsAndNeverAnswers) {
  connect({"kestro"});
  // Spawned, not blocked on, because the command never completes and block_on would hang the test.
  auto handle = runtime->spawn(platform_restart_launcher(*state));
  orvane::testing::eventually([&] { return shell->restart_requests() != 0; });
  ASSERT_EQ(shell->restart_requests(), 1);
  EXPECT_EQ(journal->all(),
            std::vector<std::string>{R"(pipe launcher.shutdown {"reason":"update","restartInSec":10})"});
  // A restart leaves the flag alone, so a later stop would still run.
  EXPECT_FALSE(state->stopping.load());
  EXPECT_TRUE(shell->exit_requests().empty());
  runtime->shutdown();
  EXPECT_THROW(handle.wait(), TaskAbandoned);  // still waiting when the runtime went away
}

TEST(RestartWait, WaitsBoundedForTheReplacedProcessOnly) {
  struct Case {
    std::optional<std::string> var;
    int alive_checks;  // how many checks still see the old process (-1: never ends)
    bool gone;
    std::size_t sleeps;
  };
  // Rows with -1 and no sleeps prove that the process is never probed: a single probe would report
  // it alive and lead to sleeping. With 3, the first three checks see it and the fourth does not,
  // giving three sleeps.
  const std::vector<Case> cases{
      {std::nullopt, -1, true, 0}, {"abc", -1, true, 0},  {"12x", -1, true, 0},   {"0", -1, true, 0},
      {"-5", -1, true, 0},         {"4242", -1, true, 0},  // this very process (replaced in place)
      {"77", 0, true, 0},          {"77", 3, true, 3},    {"77", -1, false, 200},  // 10 s in 50 ms steps, then it gives
                                                                                   // up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var.value_or("(unset)") + " " + std::to_string(c.alive_checks));
    platform::fake::FakeEnvironment env;
    if (c.var) env.set(std::string(kRestartFromPidVar), *c.var);
    int checks = 0;
    std::size_t sleeps = 0;
    RestartWaitDeps deps;
    deps.own_pid = 4242;
    deps.process_alive = [&](int pid) {
      EXPECT_EQ(pid, 77);
      // A negative count short-circuits to true for good; otherwise the first alive_checks calls
      // return true and later ones false.
      return c.alive_checks < 0 || checks++ < c.alive_checks;
    };
    deps.sleep = [&](std::chrono::milliseconds ms) {
      EXPECT_EQ(ms.count(), 50);
      ++sleeps;
    };
    EXPECT_EQ(wait_for_replaced_copy(env, deps), c.gone);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

}  // namespace
}  // namespace orvane::shell
