// The launcher-update commands over a scripted updater: what the check answers and emits, when an
// apply is refused, the progress and end events, the failures, and the hand-over to the restart.
#include "jobs/launcher_update.h"
#include "core/test_eventually.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_log_capture.h"
#include "core/test_state.h"
#include "jobs/job_service.h"
#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::LogCapture;
using orvane::testing::TestState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spelled out here so that a changed event name in the code under test makes these tests fail.
constexpr const char* kEvent = "platform://launcher-update";

// Answers from public fields that a test fills in before it runs a command, and counts the calls.
// The counters are atomic because commands run on the runtime's workers while the test thread
// reads them.
class ScriptedUpdater final : public LauncherUpdater {
 public:
  // A successful check that found nothing, as opposed to a failed one.
  Result<std::optional<LauncherUpdate>> checked = std::optional<LauncherUpdate>{};
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
  Result<fs::path> downloaded = fs::path("/cache/launcher/orvane.tar.gz");
  Status installed;
  Status can_install;
  std::atomic<int> downloads{0};
  std::atomic<int> installs{0};
  std::atomic<int> restarts{0};

  Result<std::optional<LauncherUpdate>> check() override { return checked; }
  Status installable() override { return can_install; }
  // Feeds every scripted chunk to the callback before it answers, so progress events come even
  // when the scripted result is a failure.
  asio::awaitable<Result<fs::path>> download(const LauncherUpdate&, Chunk chunk) override {
    ++downloads;
    for (const auto& [length, total] : chunks) chunk(length, total);
    co_return downloaded;
  }
  Status install(const LauncherUpdate&, const fs::path&) override {
    ++installs;
    return installed;
  }
  // Returns like any other call and leaves the process running, so a successful apply goes on to
  // wait and the test can look at what it still holds.
  void restart() override { ++restarts; }
};

// Keeps each broadcast as one line, the name followed by the payload's JSON text. Broadcasts come
// from the task that runs the apply, so both the writer and a reading test take `mu`.
class RecordingLink final : public AppLink {
 public:
  std::string name() const override { return "test"; }
  void send_app_close(std::string_view, const json&) override {}
  void broadcast_event(std::string_view name, const json& payload) override {
    std::lock_guard lk(mu);
    sent.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> connected_app_names() override { return {}; }
  std::mutex mu;
  std::vector<std::string> sent;
};

// The signature and size stay at their defaults, as the scripted updater looks at neither.
LauncherUpdate update_of(std::string version) {
  LauncherUpdate u;
  u.version = std::move(version);
  u.url = "https://dl.example/orvane.tar.gz";
  return u;
}

// Gives each test its own application state with a job service, and an updater reached through the
// process-wide factory. Tests steer the commands by changing `updater`, which the factory hands
// out as the same object every time.
class LauncherUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_launcher_updater_factory([u = updater](AppState&) -> Result<std::shared_ptr<LauncherUpdater>> { return u; });
  }
  // The factory outlives the fixture, so it is emptied here; otherwise the next test could get
  // this test's updater.
  void TearDown() override { set_launcher_updater_factory({}); }

  // Static because it runs while the member `state` is being initialised, before the fixture is
  // complete.
  static TestState::Options options() {
    TestState::Options o;
    o.make_jobs = job_service_factory({});
    return o;
  }
  // The command's ordered object becomes a plain json here, which sorts its keys; order therefore
  // has to be tested on the payload function itself.
  Result<json> check() { return state.run(platform_check_launcher_update(*state)); }
  Result<json> apply() { return state.run(platform_apply_launcher_update(*state)); }
  std::vector<json> events() const { return state.emitter->payloads(kEvent); }
  // The lock is released on return, so a test can run a command straight after asking.
  bool pending() {
    auto p = state->pending_launcher_update.lock();
    return p && **p != nullptr;
  }

  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
  TestState state{options()};
};

TEST_F(LauncherUpdateTest, CheckAnswersAndEmitsTheSameStatus) {
  LogCapture logs;
  struct Case {
    std::string name;
    Result<std::optional<LauncherUpdate>> checked;
    json status;
    bool kept;
  };
  // The two failures differ only in their text: the one that mentions a signature becomes "error",
  // the other "none". The capital S checks that case does not matter.
  const std::vector<Case> cases{
      {"no update", std::optional<LauncherUpdate>{}, json{{"state", "none"}}, false},
      {"an update", std::optional<LauncherUpdate>{update_of("0.2.0")},
       json{{"state", "available"}, {"version", "0.2.0"}}, true},
      {"a failed request", fail("E-UPD-001", "feed: connection refused"), json{{"state", "none"}}, false},
      {"a bad signature", fail("E-UPD-002", "update Signature: does not verify"),
       json{{"state", "error"}, {"errorCode", "E-TRAY-002"}}, false},
  };
  for (const auto& c : cases) {
    {
      // Starts each case without a pending update, so `kept` speaks of this check alone. The block
      // ends the lock before the command needs it.
      auto p = state->pending_launcher_update.lock();
      **p = nullptr;
    }
    state.emitter->clear();
    updater->checked = c.checked;
    auto answer = check();
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(*answer, c.status) << c.name;
    // ElementsAre with one element also rules out a second event.
    EXPECT_THAT(events(), ElementsAre(c.status)) << c.name;
    EXPECT_EQ(pending(), c.kept) << c.name;
  }
  EXPECT_THAT(logs.matching("updater check: "),
              ElementsAre(::testing::HasSubstr("feed: connection refused"), ::testing::HasSubstr("update Signature")));
  // Key order of the written status.
  EXPECT_EQ(launcher_update_payload({"ready", "0.2.0", 1.0, {}}).dump(),
            R"({"state":"ready","version":"0.2.0","progress":1.0})");
  // NaN has no JSON form, so the key stays with a null value instead of being dropped.
  EXPECT_EQ(launcher_update_payload({"downloading", "1", std::nan(""), "x"}).dump(),
            R"({"state":"downloading","version":"1","progress":null,"errorCode":"x"})");

  // An updater that cannot be had: the command fails and nothing is sent.
  state.emitter->clear();
  set_launcher_updater_factory(
      [](AppState&) -> Result<std::shared_ptr<LauncherUpdater>> { return fail("E-SYS-003", "no updater here"); });
  auto refused = check();
  ASSERT_FALSE(refused);
  // The factory's own code, E-SYS-003, is replaced while its text is kept.
  EXPECT_EQ(refused.error(), AppError::make("E-TRAY-002", "no updater here"));
  EXPECT_THAT(events(), IsEmpty());
}

// Goes through the refusals in turn: nothing checked, a job in an installing state, the install
// lock held elsewhere, and an update already used up by a failed apply.
TEST_F(LauncherUpdateTest, ApplyIsRefusedWhileAJobInstallsAndWithoutACheckedUpdate) {
  auto no_check = apply();
  ASSERT_FALSE(no_check);
  EXPECT_EQ(no_check.error(), AppError::make("E-TRAY-002", "no launcher update is available; check first"));

  updater->checked = std::optional<LauncherUpdate>{update_of("0.2.0")};
  // One check serves all the refusals below, because an apply refused for a busy job leaves the
  // update pending.
  ASSERT_TRUE(check());
  auto jobs = job_service(*state);
  for (const std::string busy : {"installing", "finalizing", "rollingBack"}) {
    ASSERT_TRUE(insert_job(*jobs, testing::make_record("job_1_1", "kestro", busy)));
    auto refused = apply();
    ASSERT_FALSE(refused) << busy;
    EXPECT_EQ(refused.error(), AppError::make("E-TRAY-002", "an app is installing; try again when it finishes"));
    EXPECT_TRUE(pending()) << busy;
  }
  // An install step holding the lock refuses it too.
  ASSERT_TRUE(insert_job(*jobs, testing::make_record("job_1_1", "kestro", "downloading")));
  {
    // The job is only downloading now, so the held lock alone causes this refusal. The guard's
    // scope ends before the next apply, which has to get past this point.
    auto held = jobs->install_lock().try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(apply());
    EXPECT_TRUE(pending());
  }

  // A failed apply leaves nothing pending: the next one needs a new check.
  updater->downloaded = fail("E-UPD-002", "update signature: the signature does not verify");
  // The update is taken before the download starts, so this failure uses it up, unlike the
  // refusals above.
  ASSERT_FALSE(apply());
  EXPECT_FALSE(pending());
  auto again = apply();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "no launcher update is available; check first");
}

TEST_F(LauncherUpdateTest, ApplyReportsProgressOnlyWithALengthAndFailuresAsErrors) {
  LogCapture logs;
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    std::vector<double> progress;
  };
  // Progress adds up over the chunks: 100, 200 and 400 of 400 give 0.25, 0.5 and 1.0. An unknown
  // length gives no progress at all, and a length of 0 gives 0.0.
  const std::vector<Case> cases{
      {"with a length", {{100, 400}, {100, 400}, {200, 400}}, {0.25, 0.5, 1.0}},
      {"without a length", {{100, std::nullopt}, {300, std::nullopt}}, {}},
      {"an empty package", {{0, 0}}, {0.0}},
  };
  // The install has to fail for these cases to end: an apply that succeeds never answers, and
  // waiting for its result would not return.
  updater->installed = fail("E-SYS-003", "start the update helper: no such file");
  for (const auto& c : cases) {
    state.emitter->clear();
    updater->chunks = c.chunks;
    updater->checked = std::optional<LauncherUpdate>{update_of("0.2.0")};
    ASSERT_TRUE(check());
    // Drops the "available" event of the check, leaving only what the apply sends.
    state.emitter->clear();
    auto failed = apply();
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error(), AppError::make("E-TRAY-002", "start the update helper: no such file"));
    std::vector<double> progress;
    std::vector<std::string> states;
    for (const auto& e : events()) {
      states.push_back(e["state"]);
      if (e["state"] == "downloading") progress.push_back(e["progress"]);
    }
    EXPECT_EQ(progress, c.progress) << c.name;
    EXPECT_EQ(states.back(), "error") << c.name;
    // The package was downloaded before the install failed, so "ready" comes just before the
    // error. Counting back from the end works however many progress events came first.
    EXPECT_EQ(states[states.size() - 2], "ready") << c.name;
    EXPECT_EQ(events().back(), (json{{"state", "error"}, {"version", "0.2.0"}, {"errorCode", "E-TRAY-002"}}));
  }

  // A download or signature failure: a warn line, the error event, nothing installed.
  updater->installs = 0;
  // Without chunks there are no progress events, and the error can be expected as the only one.
  updater->chunks.clear();
  updater->checked = std::optional<LauncherUpdate>{update_of("0.3.0")};
  updater->downloaded = fail("E-UPD-002", "update signature: signed with key AB, which is not trusted");
  ASSERT_TRUE(check());
  state.emitter->clear();
  auto failed = apply();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E-TRAY-002");
  EXPECT_THAT(events(), ElementsAre(json{{"state", "error"}, {"version", "0.3.0"}, {"errorCode", "E-TRAY-002"}}));
  EXPECT_EQ(updater->installs, 0);
  // Exactly one line: the failure is logged once on its way from the download to the answer.
  EXPECT_THAT(logs.matching("E-TRAY-002: update signature: signed with key AB"), ::testing::SizeIs(1));
}

TEST_F(LauncherUpdateTest, ALauncherThatCannotInstallRefusesBeforeDownloadingOrTellingTheApps) {
  LogCapture logs;
  auto link = std::make_shared<RecordingLink>();
  {
    auto l = state->ipc_server.lock();
    **l = link;
  }
  updater->can_install = fail("E-SYS-003", "the launcher is not installed per user");
  updater->chunks = {{100, 400}, {300, 400}};
  updater->checked = std::optional<LauncherUpdate>{update_of("0.2.0")};
  ASSERT_TRUE(check());
  state.emitter->clear();

  auto refused = apply();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::make("E-TRAY-002", "the launcher is not installed per user"));
  // Only the error: no progress, no "ready", no word to the applications, nothing downloaded.
  EXPECT_THAT(events(), ElementsAre(json{{"state", "error"}, {"version", "0.2.0"}, {"errorCode", "E-TRAY-002"}}));
  EXPECT_EQ(updater->downloads, 0);
  EXPECT_EQ(updater->installs, 0);
  EXPECT_EQ(updater->restarts, 0);
  {
    std::lock_guard lk(link->mu);
    EXPECT_THAT(link->sent, IsEmpty());
  }
  EXPECT_THAT(logs.matching("E-TRAY-002: the launcher is not installed per user"), ::testing::SizeIs(1));
  // Jobs may install again at once.
  EXPECT_TRUE(job_service(*state)->install_lock().try_lock());
}

// Follows an apply to the point where the process would end, then looks at what it holds while it
// waits.
TEST_F(LauncherUpdateTest, ASuccessfulApplyTellsTheAppsRestartsAndKeepsTheInstallLock) {
  auto link = std::make_shared<RecordingLink>();
  {
    // The link is set in a block of its own, so the lock is free again when the apply takes it to
    // broadcast.
    auto l = state->ipc_server.lock();
    **l = link;
  }
  updater->checked = std::optional<LauncherUpdate>{update_of("0.2.0")};
  ASSERT_TRUE(check());
  // Spawned and not run to its end, because this task sleeps on after the restart and gives no
  // result.
  auto handle = state.runtime->spawn(platform_apply_launcher_update(*state));
  // The restart is the last call the apply makes, so once it is counted the install, the events
  // and the broadcast have all happened.
  orvane::testing::eventually([&] { return updater->restarts != 0; });
  EXPECT_EQ(updater->installs, 1);
  EXPECT_EQ(updater->restarts, 1);
  EXPECT_EQ(events().back(), (json{{"state", "ready"}, {"version", "0.2.0"}, {"progress", 1.0}}));
  {
    std::lock_guard lk(link->mu);
    EXPECT_THAT(link->sent, ElementsAre(R"(launcher.shutdown {"reason":"update","restartInSec":10})"));
  }
  // No job can start its install step before the process ends, and a second apply finds
  // nothing to apply.
  EXPECT_FALSE(job_service(*state)->install_lock().try_lock());
  // The first apply holds the lock and has taken the update. With no job installing and nothing
  // pending, the second is told to check first rather than that an app is installing.
  auto second = apply();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "no launcher update is available; check first");
}

}  // namespace
}  // namespace orvane::jobs
