/*
 * Drives the job commands through their coroutines against a fixture service and checks the
 * answers, the control flags, the wake-ups and the emitted events. CommandFixture puts the
 * fixture's service into an application state, runs each coroutine to its end on the runtime, and
 * reads or edits table entries under the lock. Jobs are put straight into the table in the state a
 * case needs, so no real download or installation has to bring them there.
 */
#include "jobs/job_commands.h"

#include <gtest/gtest.h>

#include "jobs/job_service.h"
#include "jobs/job_store.h"
#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

using namespace std::chrono_literals;
using testing::break_table_lock;
using testing::make_record;
using testing::ServiceFixture;
using testing::slurp;

AppStateDeps deps_with(std::shared_ptr<EventEmitter> emitter, std::shared_ptr<Runtime> runtime) {
  AppStateDeps deps;
  deps.emitter = std::move(emitter);
  deps.runtime = std::move(runtime);
  return deps;
}

// A state whose job service is the fixture's.
struct CommandFixture : ServiceFixture {
  // Base classes are built before members, so dir, emitter and runtime from ServiceFixture are
  // ready when this initializer uses them.
  AppState state{DataDirs{dir / "local", dir / "machine"}, deps_with(emitter, runtime)};
  CommandFixture() { state.jobs = service; }
  ~CommandFixture() { state.jobs.reset(); }

  using Body = asio::awaitable<Result<nlohmann::json>> (*)(AppState&, std::string);
  Result<nlohmann::json> call(Body body, std::string id) { return runtime->block_on(body(state, std::move(id))); }

  // Returns a copy taken under the lock. The record in it is frozen at that moment, while control
  // and wake are shared pointers and still show later changes to the same objects. The id must be
  // in the table, because the result of the lookup is dereferenced unchecked.
  JobEntry entry(std::string_view id) {
    auto table = service->lock_table();
    return *find_job(**table, id);
  }
  void edit(std::string_view id, const std::function<void(JobEntry&)>& change) {
    auto table = service->lock_table();
    change(*find_job_mut(**table, id));
  }
  // A zero timeout turns the wait into a question: true when a notification is pending, false
  // otherwise, without blocking. The signal is passed as a parameter and not captured, so the
  // coroutine's own frame keeps it alive.
  bool wake_pending(std::string_view id) {
    auto wake = entry(id).wake;
    return runtime->block_on([](std::shared_ptr<WakeSignal> w) -> asio::awaitable<bool> {
      co_return co_await w->wait_for(std::chrono::nanoseconds(0));
    }(wake));
  }
};

std::string error_text(const Result<nlohmann::json>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(ListJobs, ArrayInTableOrderAndEmptyWhenUnavailable) {
  CommandFixture f;
  auto empty = f.runtime->block_on(platform_list_jobs(f.state));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  // job_2_1 goes in first, yet the list below starts with job_1_1: table order follows the ids and
  // not the order of insertion.
  ASSERT_TRUE(insert_job(*f.service, make_record("job_2_1", "b", "queued")));
  auto r = make_record("job_1_1", "a", "failed");
  r.snap.errorCode = "E-UPD-021";
  ASSERT_TRUE(insert_job(*f.service, r));
  auto list = f.runtime->block_on(platform_list_jobs(f.state));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The snapshots in field order (the job-progress event alone has its keys in byte order).
  EXPECT_EQ((*list)[0].dump(), write_job_snapshot(r.snap));
  EXPECT_EQ((*list)[1]["jobId"], "job_2_1");
  EXPECT_FALSE((*list)[1].contains("errorCode"));
  break_table_lock(*f.service);
  EXPECT_EQ(f.runtime->block_on(platform_list_jobs(f.state))->dump(), "[]");
}

// Each row gets a fresh fixture and three calls with the same command: on the prepared job, on an
// id that is not in the table, and on the prepared job after the lock is broken. The last call
// shows that the lock error wins over the row's own result, even where that was "ok". Breaking the
// lock comes last because the earlier calls need a working table.
TEST(JobCommands, StateRules) {
  struct Case {
    CommandFixture::Body body;
    const char* name;
    const char* state;
    const char* kind;
    bool pause_flag;
    const char* expected;
  };
  // Some rows differ from a refused one in a single field. Pausing a downloading job that already
  // has the flag is still "ok", and resuming a queued job works only because its flag is set. A
  // failed install without a release is refused, while a cancelled uninstall, which has none
  // either, may be retried.
  const Case cases[] = {
      {platform_pause_job, "pause", "queued", "install", false, "ok"},
      {platform_pause_job, "pause", "downloading", "update", true, "ok"},
      {platform_pause_job, "pause", "verifying", "install", false,
       "E-UPD-051: job is not in a state that allows this (verifying)"},
      {platform_pause_job, "pause", "queued", "uninstall", false,
       "E-UPD-051: job is not in a state that allows this (uninstall)"},
      {platform_resume_job, "resume", "paused", "install", false, "ok"},
      {platform_resume_job, "resume", "queued", "install", true, "ok"},
      {platform_resume_job, "resume", "downloading", "install", false,
       "E-UPD-051: job is not in a state that allows this (downloading)"},
      {platform_cancel_job, "cancel", "waitingClose", "install", false, "ok"},
      {platform_cancel_job, "cancel", "paused", "install", false, "ok"},
      {platform_cancel_job, "cancel", "installing", "install", false,
       "E-UPD-051: job is not in a state that allows this (installing)"},
      {platform_cancel_job, "cancel", "rollingBack", "install", false,
       "E-UPD-051: job is not in a state that allows this (rollingBack)"},
      {platform_retry_job, "retry", "installed", "uninstall", false,
       "E-UPD-051: job is not in a state that allows this (installed)"},
      {platform_retry_job, "retry", "failed", "install", false,
       "E-UPD-051: job is not in a state that allows this (no release)"},
      {platform_retry_job, "retry", "cancelled", "uninstall", false, "ok"},
  };
  for (const auto& c : cases) {
    CommandFixture f;
    ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "a", c.state, c.kind)));
    f.edit("job_1_1", [&](JobEntry& e) { e.control->pause = c.pause_flag; });
    EXPECT_EQ(error_text(f.call(c.body, "job_1_1")), c.expected) << c.name << " " << c.state << " " << c.kind;
    EXPECT_EQ(error_text(f.call(c.body, "job_9_9")), "E-SYS-002: unknown job") << c.name;
    break_table_lock(*f.service);
    EXPECT_EQ(error_text(f.call(c.body, "job_1_1")), "E-UPD-051: job is not in a state that allows this (lock)")
        << c.name;
  }
}

TEST(JobCommands, PauseAndResumeOnlyTouchFlags) {
  CommandFixture f;
  ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "a", "queued")));
  // Drops what the insert may have emitted, so the later check for no progress events covers the
  // commands alone.
  f.emitter->clear();
  ASSERT_TRUE(f.call(platform_pause_job, "job_1_1"));
  EXPECT_TRUE(f.entry("job_1_1").control->pause);
  EXPECT_FALSE(f.wake_pending("job_1_1"));
  // Taken back before the runner acted: the state is still "queued".
  ASSERT_TRUE(f.call(platform_resume_job, "job_1_1"));
  EXPECT_FALSE(f.entry("job_1_1").control->pause);
  EXPECT_TRUE(f.wake_pending("job_1_1"));
  EXPECT_EQ(f.entry("job_1_1").record.snap.state, JobState::queued);
  EXPECT_FALSE(f.entry("job_1_1").allow_metered);
  EXPECT_TRUE(f.progress_events().empty());
  // Metered comes first and user second, so the final check also proves that resuming after a user
  // pause does not take the metered permission away.
  for (const auto cause : {PauseCause::metered, PauseCause::user}) {
    f.edit("job_1_1", [&](JobEntry& e) {
      e.record.snap.state = JobState::paused;
      e.record.snap.pauseCause = cause;
    });
    ASSERT_TRUE(f.call(platform_resume_job, "job_1_1"));
  }
  EXPECT_TRUE(f.entry("job_1_1").allow_metered);

  // The loop left the job "paused", one of the states in which a cancel is accepted.
  ASSERT_TRUE(f.call(platform_cancel_job, "job_1_1"));
  EXPECT_TRUE(f.entry("job_1_1").control->cancel);
  EXPECT_TRUE(f.wake_pending("job_1_1"));
}

// The plain ServiceFixture leaves state.jobs unset. The list then answers an empty array, and a
// command fails in answer before any table lookup, with the same text as for a broken lock.
TEST(JobCommands, NoJobServiceCountsAsUnavailable) {
  ServiceFixture f;
  AppState state(DataDirs{f.dir / "l", f.dir / "m"}, deps_with(f.emitter, f.runtime));
  EXPECT_EQ(f.runtime->block_on(platform_list_jobs(state))->dump(), "[]");
  auto r = f.runtime->block_on(platform_cancel_job(state, "job_1_1"));
  EXPECT_EQ(error_text(r), "E-UPD-051: job is not in a state that allows this (lock)");
}

TEST(JobCommands, RetryRequeuesWithFreshControlAndANewRunner) {
  CommandFixture f;
  auto r = make_record("job_1_1", "a", "failed", "update");
  r.snap.errorCode = "E-UPD-021";
  r.snap.pauseCause = PauseCause::offline;
  r.snap.bytesDone = 40;
  r.snap.bytesTotal = 100;
  // Without a release this update job would be refused with "no release".
  r.release = Release{};
  r.release->version = "2.0.0";
  r.release->installer.url = "https://cdn/a.exe";
  r.fromVersion = "1.0.0";
  ASSERT_TRUE(insert_job(*f.service, r));
  f.edit("job_1_1", [](JobEntry& e) {
    e.control->cancel = true;
    e.allow_metered = true;
  });
  // This copy shares ownership of the old control and wake objects, so they outlive the retry and
  // can be compared with the new ones.
  const auto old = f.entry("job_1_1");
  f.emitter->clear();
  // The clock moves from 09:30:00 to 09:31:30, so the new updatedAt can be told apart from the
  // insert time, while startedAt must stay at 09:00:00.
  f.clock->advance(90s);

  ASSERT_TRUE(f.call(platform_retry_job, "job_1_1"));

  const auto now = f.entry("job_1_1");
  EXPECT_NE(now.control, old.control);
  EXPECT_NE(now.wake, old.wake);
  EXPECT_FALSE(now.control->cancel);
  EXPECT_TRUE(old.control->cancel);
  // The retry resets only part of the entry: the metered permission, the byte count of 40, the
  // release and the previous version all carry over.
  EXPECT_TRUE(now.allow_metered);
  const auto& snap = now.record.snap;
  EXPECT_EQ(snap.state, JobState::queued);
  EXPECT_FALSE(snap.errorCode);
  EXPECT_FALSE(snap.pauseCause);
  EXPECT_EQ(snap.startedAt, "2025-03-01T09:00:00Z");
  EXPECT_EQ(snap.updatedAt, "2025-03-01T09:31:30Z");
  EXPECT_EQ(snap.bytesDone, 40u);
  EXPECT_EQ(now.record.release, r.release);
  EXPECT_EQ(now.record.fromVersion, "1.0.0");
  ASSERT_EQ(f.progress_events().size(), 1u);
  EXPECT_EQ(f.progress_events()[0], job_progress_payload(snap));
  EXPECT_NE(slurp(jobs_file_path(f.local())).find("\"queued\""), std::string::npos);
  // The runner is started apart from the command's answer, so the test waits for it before reading
  // the recorded ids.
  ASSERT_TRUE(f.wait_for_runners(1));
  EXPECT_EQ(f.runners->ids(), std::vector<std::string>{"job_1_1"});
}

}  // namespace
}  // namespace orvane::jobs
