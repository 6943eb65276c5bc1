/*
 * Drives the job table through a service fixture: records go in with insert_job, and the result is
 * read back as snapshots, as raw entries under the table lock, or as files below the fixture's
 * local folder. The insertion tests cover pruning, replacement, fresh entry flags and a table lock
 * that cannot be taken. The rest cover the installing checks, the two network passes over the
 * pause flags, runner start, progress events, the factory and the retry delays. A test that edits
 * entries itself does so in a block, so that the lock is free again before the next service call.
 */
#include "jobs/job_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

using testing::break_table_lock;
using testing::make_record;
using testing::ServiceFixture;

// Keeps the order of list_job_snapshots, so the tests can compare table order and not just
// membership.
std::vector<std::string> ids_of(JobService& service) {
  std::vector<std::string> out;
  for (const auto& s : list_job_snapshots(service)) out.push_back(s.jobId);
  return out;
}

TEST(InsertJob, PrunesFinishedJobsOfTheTargetAndKeepsTheNewest30) {
  ServiceFixture f;
  JobService& s = *f.service;
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "failed")));
  ASSERT_TRUE(insert_job(s, make_record("job_1_2", "a", "downloading")));
  ASSERT_TRUE(insert_job(s, make_record("job_1_3", "b", "installed")));
  // The target and the state both matter here: of the two earlier "a" jobs only the failed one may
  // go, and the installed job of "b" shows that being finished is not enough.
  ASSERT_TRUE(insert_job(s, make_record("job_1_4", "a", "queued")));
  // The finished job of "a" is gone, the running one stays; "b" is untouched.
  EXPECT_EQ(ids_of(s), (std::vector<std::string>{"job_1_2", "job_1_3", "job_1_4"}));

  // A record with an id already in the table replaces that entry.
  auto replaced = make_record("job_1_3", "b", "cancelled");
  // The id stays while the state changes from installed to cancelled, so the count of 3 shows that
  // pruning "b" does not lose the record being put in.
  ASSERT_TRUE(insert_job(s, replaced));
  EXPECT_EQ(list_job_snapshots(s).size(), 3u);
  EXPECT_EQ(job_snapshot(s, "job_1_3")->state, JobState::cancelled);
}

TEST(InsertJob, KeepsAtMost31FinishedJobsRemovingTheFirstInTableOrder) {
  // The two rounds sit on either side of the limit: 30 finished plus the new job make 31, and 31
  // finished less one plus the new job make 31 again. The size is equal in both, so only the front
  // id tells them apart.
  for (const int finished : {30, 31}) {
    ServiceFixture f;
    JobService& s = *f.service;
    for (int i = 0; i < finished; ++i) {
      // Each job has a target of its own, so pruning by target never applies and only the overall
      // limit is tested. The two-digit number makes text order equal to number order.
      ASSERT_TRUE(insert_job(s, make_record(fmt::format("job_1000_{:02}", i), fmt::format("t{}", i), "installed")));
    }
    ASSERT_TRUE(insert_job(s, make_record("job_2000_1", "new", "queued")));
    const auto ids = ids_of(s);
    EXPECT_EQ(ids.size(), 31u) << finished;
    // With 30 finished nothing goes; with 31 the first in table order goes.
    EXPECT_EQ(ids.front(), finished == 30 ? "job_1000_00" : "job_1000_01") << finished;
  }
}

TEST(InsertJob, FreshEntryAndSave) {
  ServiceFixture f;
  JobService& s = *f.service;
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "queued")));
  {
    // The lock is held only in this block, because the next insert_job saves the table and the
    // save takes the same lock.
    auto table = s.lock_table();
    ASSERT_TRUE(table);
    auto* e = find_job_mut(**table, "job_1_1");
    ASSERT_NE(e, nullptr);
    // Both flags are moved off their initial value, so the false results below can only come from
    // a new entry, not from a new record inside the old one.
    e->control->pause = true;
    e->allow_metered = true;
  }
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "queued")));
  auto table = s.lock_table();
  const auto* e = find_job(**table, "job_1_1");
  EXPECT_FALSE(e->control->pause);
  EXPECT_FALSE(e->allow_metered);
  EXPECT_TRUE(e->speed_samples.empty());
  EXPECT_FALSE(e->last_progress_emit);
  // Nothing here calls save_jobs, so the file exists only because insert_job saves.
  EXPECT_TRUE(std::filesystem::exists(f.local() / "state" / "jobs.json"));
}

TEST(InsertJob, BrokenLockRefusesAndReadsGiveNothing) {
  ServiceFixture f;
  JobService& s = *f.service;
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "queued")));
  // The first insert wrote this file. With it removed, a file found at the end would mean that
  // something was saved after the lock broke.
  std::filesystem::remove(f.local() / "state" / "jobs.json");
  break_table_lock(s);

  auto r = insert_job(s, make_record("job_1_2", "b", "queued"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), job_state_error("lock"));
  EXPECT_EQ(r.error().display(), "E-UPD-051: job is not in a state that allows this (lock)");
  // The reads have no way to report an error, so a table that cannot be locked looks like an empty
  // one, although job_1_1 was inserted before.
  EXPECT_FALSE(job_snapshot(s, "job_1_1"));
  EXPECT_TRUE(list_job_snapshots(s).empty());
  EXPECT_FALSE(std::filesystem::exists(f.local() / "state" / "jobs.json"));
  EXPECT_FALSE(s.is_app_installing("a"));
  EXPECT_FALSE(s.any_job_installing());
}

// The two checks differ in width: the one for an app also counts "rollingBack" and "finalizing",
// the one over the whole table does not.
TEST(JobService, InstallingChecks) {
  ServiceFixture f;
  JobService& s = *f.service;
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "rollingBack")));
  ASSERT_TRUE(insert_job(s, make_record("job_1_2", "b", "finalizing")));
  EXPECT_TRUE(s.is_app_installing("a"));
  EXPECT_TRUE(s.is_app_installing("b"));
  // Target ids are compared with case, so "A" does not match the job of "a".
  EXPECT_FALSE(s.is_app_installing("A"));
  // Only "installing" blocks the launcher's own update.
  EXPECT_FALSE(s.any_job_installing());
  ASSERT_TRUE(insert_job(s, make_record("job_1_3", "c", "installing")));
  EXPECT_TRUE(s.any_job_installing());
}

TEST(JobService, NetworkPasses) {
  ServiceFixture f;
  JobService& s = *f.service;
  // Three paused jobs that differ only in their cause: the online pass may release the offline one
  // and must leave the other two paused.
  auto offline = make_record("job_1_1", "a", "paused");
  offline.snap.pauseCause = PauseCause::offline;
  auto user = make_record("job_1_2", "b", "paused");
  user.snap.pauseCause = PauseCause::user;
  auto closed = make_record("job_1_3", "c", "paused");
  closed.snap.pauseCause = PauseCause::launcher_closed;
  // The metered pass pauses a job that is automatic, downloading and not allowed on metered
  // networks. This job meets all three; each of the next three misses exactly one.
  auto automatic = make_record("job_1_4", "d", "downloading");
  automatic.options.automatic = true;
  auto manual = make_record("job_1_5", "e", "downloading");
  manual.options.automatic = false;
  auto allowed = make_record("job_1_6", "f", "downloading");
  allowed.options.automatic = true;
  auto queued_auto = make_record("job_1_7", "g", "queued");
  queued_auto.options.automatic = true;
  for (auto* r : {&offline, &user, &closed, &automatic, &manual, &allowed, &queued_auto})
    ASSERT_TRUE(insert_job(s, *r));
  {
    auto table = s.lock_table();
    // The pause flag belongs to the entry and not to the record, so it is set by hand here.
    // Without this the online pass would have nothing to clear.
    for (auto& [id, e] : **table) e.control->pause = e.record.snap.state == JobState::paused;
    find_job_mut(**table, "job_1_6")->allow_metered = true;
  }

  s.on_network_online();
  s.on_network_metered();

  auto table = s.lock_table();
  // Both lambdas read through the held lock and must not be called once the table is reset.
  auto flag = [&](const char* id) { return find_job(**table, id)->control->pause.load(); };
  auto cause = [&](const char* id) { return find_job(**table, id)->record.snap.pauseCause; };
  EXPECT_FALSE(flag("job_1_1"));
  EXPECT_EQ(cause("job_1_1"), PauseCause::offline);  // the runner changes the state and cause
  EXPECT_TRUE(flag("job_1_2"));
  EXPECT_TRUE(flag("job_1_3"));
  EXPECT_TRUE(flag("job_1_4"));
  EXPECT_EQ(cause("job_1_4"), PauseCause::metered);
  EXPECT_EQ(find_job(**table, "job_1_4")->record.snap.state, JobState::downloading);
  EXPECT_FALSE(flag("job_1_5"));
  EXPECT_FALSE(flag("job_1_6"));
  EXPECT_FALSE(flag("job_1_7"));
  // The offline job's runner was woken: its wake is pending; the metered one's is not.
  auto wake1 = find_job(**table, "job_1_1")->wake;
  // The shared pointers are copied while the table is locked, so the signals can be used after the
  // lock is given up.
  auto wake4 = find_job(**table, "job_1_4")->wake;
  table.reset();
  auto pending = [&](std::shared_ptr<WakeSignal> w) {
    // A wait of zero only asks whether a wake is already there. The signal is passed as a
    // parameter because that is kept in the coroutine frame, while a capture would live in the
    // lambda object.
    return f.runtime->block_on([](std::shared_ptr<WakeSignal> w) -> asio::awaitable<bool> {
      co_return co_await w->wait_for(std::chrono::nanoseconds(0));
    }(std::move(w)));
  };
  EXPECT_TRUE(pending(wake1));
  EXPECT_FALSE(pending(wake4));
}

TEST(JobService, SpawnStartsTheRunnerWithItsId) {
  ServiceFixture f;
  // No such job was inserted: the id is handed to the runner without needing a table entry.
  spawn_job_runner(*f.service, "job_1_7");
  ASSERT_TRUE(f.wait_for_runners(1));
  EXPECT_EQ(f.runners->ids(), std::vector<std::string>{"job_1_7"});
}

TEST(JobService, EmitsProgressWithSortedKeys) {
  ServiceFixture f;
  auto r = make_record("job_1_1", "a", "queued");
  // The snapshot comes straight from the caller; the record is not in the table.
  emit_job_progress(*f.service, r.snap);
  const auto events = f.emitter->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "platform://job-progress");
  EXPECT_EQ(events[0].payload, job_progress_payload(r.snap));
}

TEST(JobServiceFactory, BuildsFromTheStateAndReportsClientFailures) {
  orvane::testing::TempDir dir;
  AppStateDeps deps;
  deps.emitter = std::make_shared<RecordingEmitter>();
  deps.runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  AppState state(DataDirs{dir / "l", dir / "m"}, deps);
  JobServiceSettings settings;
  settings.dirs = state.dirs;
  settings.cache_dir = dir / "cache";
  // One delay of 1 ms cannot be mistaken for the five default delays, so the check below proves
  // that the settings reach the service.
  settings.download_retry_delays = {std::chrono::milliseconds(1)};

  auto made = job_service_factory({})(settings, state);
  ASSERT_TRUE(made) << made.error();
  state.jobs = *made;
  auto service = job_service(state);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->cache_dir, dir / "cache");
  EXPECT_EQ(service->timings().retry_delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1)});
  EXPECT_EQ(service->emitter, deps.emitter);
  EXPECT_EQ(service->http->config().user_agent, "orvane-launcher/0.1.9");
  EXPECT_EQ(service->http->config().connect_timeout, std::chrono::seconds(8));
  // 21600 seconds are six hours, for the whole request, against 8 seconds for connecting.
  EXPECT_EQ(service->http->config().request_timeout, std::chrono::seconds(21600));
  EXPECT_EQ(service->download_permits().available(), 2u);
  EXPECT_EQ(service->next_job_number(), 1u);

  // A certificate file that does not exist makes building the client fail, and the factory returns
  // that as an error value with its own code and prefix.
  settings.ca_file = dir / "missing.pem";
  auto bad = job_service_factory({})(settings, state);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "E-UPD-001");
  EXPECT_TRUE(bad.error().message.starts_with("http client: ")) << bad.error().message;
  service.reset();
  state.jobs.reset();
  deps.runtime->shutdown();
}

TEST(JobService, DownloadRetryDelays) {
  using std::chrono::seconds;
  // Each delay doubles the one before, from 2 to 32 seconds, which adds up to 62 seconds of
  // waiting over five retries.
  EXPECT_EQ(download_retry_delays(),
            (std::vector<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)}));
}

}  // namespace
}  // namespace orvane::jobs
