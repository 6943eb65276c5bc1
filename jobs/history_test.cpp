/*
 * Checks job state steps, throttled download progress and the install history, using a clock that
 * the tests move by hand so that time stamps, speeds and event limits come out as exact values. A
 * test sets up a service, puts a job in its table or a history file on disk, calls the functions,
 * and compares the returned snapshot, the recorded events, the log lines or the file text. Steps
 * inside a test build on one another, so changing one clock advance alters the figures expected
 * after it.
 */
#include "jobs/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"
#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::break_table_lock;
using testing::LogCapture;
using testing::make_record;
using testing::ServiceFixture;
using testing::slurp;

// Records, for every event, what the store and the log held at that moment.
class OrderProbe final : public EventEmitter {
 public:
  OrderProbe(fs::path jobs_file, const LogCapture& logs) : jobs_file_(std::move(jobs_file)), logs_(logs) {}
  // Reads the store file while the event is being delivered. A save made after the event would
  // leave the old text here, and a later log line would be missing from the count.
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    seen.push_back({payload.value("state", ""), slurp(jobs_file_), logs_.lines().size()});
  }
  struct Seen {
    std::string state;
    std::string store;
    std::size_t log_lines;
  };
  std::vector<Seen> seen;

 private:
  fs::path jobs_file_;
  // Only a reference, so the capture must outlive the probe; the test declares it first and it is
  // therefore destroyed last.
  const LogCapture& logs_;
};

TEST(SetJobState, LogsSavesThenEmits) {
  LogCapture logs;
  ServiceFixture f;
  // The second service shares the fixture's folders, clock and runtime but emits to the probe, so
  // f.clock still drives its time stamps.
  auto probe = std::make_shared<OrderProbe>(jobs_file_path(f.local()), logs);
  JobServiceParts parts;
  parts.settings.dirs = f.service->dirs;
  parts.emitter = probe;
  parts.clock = f.clock;
  parts.runtime = f.runtime;
  JobService s(std::move(parts));
  ASSERT_TRUE(insert_job(s, make_record("job_1700000000000_3", "kestro", "installing", "update")));

  // Counted after the insert, so the one extra line expected below belongs to the state step
  // alone.
  const auto before = logs.lines().size();
  f.clock->advance(65s);
  auto snap = set_job_failed(s, "job_1700000000000_3", "E-UPD-030");
  ASSERT_TRUE(snap);
  // The clock starts at 09:30:00, and 65 s more make 09:31:05.
  EXPECT_EQ(snap->updatedAt, "2025-03-01T09:31:05Z");
  // Exactly one event also shows that insert_job sent none to the probe. The check is an ASSERT
  // because the next lines index the first element.
  ASSERT_EQ(probe->seen.size(), 1u);
  EXPECT_EQ(probe->seen[0].state, "failed");
  EXPECT_NE(probe->seen[0].store.find("\"E-UPD-030\""), std::string::npos);
  EXPECT_EQ(probe->seen[0].log_lines, before + 1);
  const auto line = logs.lines().back();
  EXPECT_TRUE(line.ends_with("[info] jobs: job_1700000000000_3 update kestro -> failed E-UPD-030")) << line;

  set_job_state(s, "job_1700000000000_3", JobState::installing);
  // The code stays unless given or cleared.
  EXPECT_TRUE(logs.lines().back().ends_with("-> installing E-UPD-030")) << logs.lines().back();
  // The code is cleared before the line is logged, so the line ends at the state.
  set_job_installed(s, "job_1700000000000_3");
  EXPECT_TRUE(logs.lines().back().ends_with("kestro -> installed")) << logs.lines().back();
  EXPECT_FALSE(job_snapshot(s, "job_1700000000000_3")->errorCode);
}

TEST(SetJobState, FieldRules) {
  ServiceFixture f;
  JobService& s = *f.service;
  // Starts with cause, speed and code all set, so the steps below can show which of them each
  // state keeps.
  auto r = make_record("job_1_1", "a", "paused");
  r.snap.pauseCause = PauseCause::user;
  r.snap.speedBps = 1000;
  r.snap.errorCode = "E-UPD-020";
  ASSERT_TRUE(insert_job(s, r));

  auto snap = set_job_state(s, "job_1_1", JobState::downloading);
  EXPECT_FALSE(snap->pauseCause);
  EXPECT_EQ(snap->speedBps, 1000u);
  EXPECT_EQ(snap->errorCode, "E-UPD-020");
  snap = set_job_state(s, "job_1_1", JobState::paused, PauseCause::offline);
  EXPECT_EQ(snap->pauseCause, PauseCause::offline);
  EXPECT_FALSE(snap->speedBps);
  snap = set_job_verifying(s, "job_1_1");
  EXPECT_FALSE(snap->pauseCause);
  // The general form is used because set_job_cancelled has no parameter for a code.
  snap = set_job_state(s, "job_1_1", JobState::cancelled, std::nullopt, "E-UPD-040");
  EXPECT_EQ(snap->errorCode, "E-UPD-040");
  EXPECT_EQ(snap->state, JobState::cancelled);

  // Unknown job or broken lock: nothing changes, nothing is emitted.
  const auto events = f.progress_events().size();
  EXPECT_FALSE(set_job_finalizing(s, "job_9_9"));
  // Has to come last, since state steps on this service return nothing from here on. The job is
  // still in the table, so the empty result comes from the lock and not from an unknown id.
  break_table_lock(s);
  EXPECT_FALSE(set_job_cancelled(s, "job_1_1"));
  EXPECT_EQ(f.progress_events().size(), events);
}

TEST(ProgressCallback, ThrottlesEventsAndKeepsCounts) {
  ServiceFixture f;
  JobService& s = *f.service;
  ASSERT_TRUE(insert_job(s, make_record("job_1_1", "a", "downloading")));
  f.emitter->clear();

  job_progress_callback(s, "job_1_1", 100, 1000);  // first report: emitted
  f.clock->advance(100ms);
  job_progress_callback(s, "job_1_1", 200, 0);  // 100 ms later: held back
  ASSERT_EQ(f.progress_events().size(), 1u);
  EXPECT_EQ(f.progress_events()[0]["bytesDone"], 100);
  // The held-back counts are in memory, and a total of 0 keeps the known total.
  EXPECT_EQ(job_snapshot(s, "job_1_1")->bytesDone, 200u);
  EXPECT_EQ(job_snapshot(s, "job_1_1")->bytesTotal, 1000u);
  // Samples spanning less than 0.5 s give no speed yet.
  EXPECT_FALSE(job_snapshot(s, "job_1_1")->speedBps);

  f.clock->advance(150ms);
  // Now 100 + 150 = 250 ms after the first event, which is just enough. The limit runs from the
  // last event sent, not from the report held back at 100 ms.
  job_progress_callback(s, "job_1_1", 300, 1000);
  ASSERT_EQ(f.progress_events().size(), 2u);
  f.clock->advance(250ms);
  // The samples now span 500 ms, the shortest span that gives a speed.
  job_progress_callback(s, "job_1_1", 600, 1000);
  // 500 bytes over 0.5 s.
  EXPECT_EQ(job_snapshot(s, "job_1_1")->speedBps, 1000u);
  EXPECT_EQ(f.progress_events().size(), 3u);

  // Samples older than 10 s drop out of the window.
  f.clock->advance(20s);
  // Becomes the oldest sample of a new window, so the next report gives (900 - 700) / 1 s = 200.
  // Had the very first sample stayed, it would be 800 bytes over 21.5 s, about 37.
  job_progress_callback(s, "job_1_1", 700, 1000);
  f.clock->advance(1s);
  job_progress_callback(s, "job_1_1", 900, 1000);
  EXPECT_EQ(job_snapshot(s, "job_1_1")->speedBps, 200u);

  // A state step holds progress events back for 250 ms.
  set_job_verifying(s, "job_1_1");
  // Counted after the step, because the step emits a snapshot itself.
  const auto after_step = f.progress_events().size();
  f.clock->advance(249ms);
  job_progress_callback(s, "job_1_1", 950, 1000);
  EXPECT_EQ(f.progress_events().size(), after_step);
  f.clock->advance(1ms);
  job_progress_callback(s, "job_1_1", 960, 1000);
  EXPECT_EQ(f.progress_events().size(), after_step + 1);
}

// The versions are built from n, so entry(1) goes from 1.1 to 1.2 and entries with different
// numbers compare unequal.
HistoryEntry entry(int n) {
  return {"app", "update", fmt::format("1.{}", n), fmt::format("1.{}", n + 1), "2025-03-01T09:30:00Z"};
}

TEST(History, NewestFirstAtMost100) {
  ServiceFixture f;
  std::vector<HistoryEntry> hundred;
  // Counts down because the file is newest first. Entry 101 then pushes out entry(1), which leaves
  // entry(2) at the end.
  for (int i = 100; i >= 1; --i) hundred.push_back(entry(i));
  ASSERT_TRUE(write_history(history_path(f.local()), hundred));
  add_history_entry(*f.service, entry(101));
  const auto read = read_history(f.local());
  ASSERT_EQ(read.size(), 100u);
  EXPECT_EQ(read.front(), entry(101));
  EXPECT_EQ(read.back(), entry(2));
}

TEST(History, WrittenFormWithNulls) {
  ServiceFixture f;
  add_history_entry(*f.service, {"app", "uninstall", "1.2.0", std::nullopt, "2025-03-01T09:30:00Z"});
  // Compared as whole text, so the key order, the two-space indent and the absence of a final
  // newline are part of the format.
  EXPECT_EQ(slurp(history_path(f.local())), R"([
  {
    "id": "app",
    "kind": "uninstall",
    "from": "1.2.0",
    "to": null,
    "at": "2025-03-01T09:30:00Z"
  }
])");
  EXPECT_EQ(read_history(f.local()).front().to, std::nullopt);
}

TEST(History, UnusableFileIsKeptAsideBeforeTheNextEntry) {
  LogCapture logs;
  const std::string bad_files[] = {
      R"([{"id":"a","kind":"install","to":"1","from":null}])",  // no "at"
      R"([{"id":"a","id":"b","kind":"install","at":"t"}])",     // a key twice
      R"({"id":"a"})",                                          // not an array
      "not json",
  };
  for (const auto& text : bad_files) {
    ServiceFixture f;
    const auto path = history_path(f.local());
    ASSERT_TRUE(write_file_atomic(path, text));
    EXPECT_TRUE(read_history(f.local()).empty()) << text;
    add_history_entry(*f.service, entry(1));
    EXPECT_EQ(read_history(f.local()), std::vector<HistoryEntry>{entry(1)}) << text;
    // The suffix is the clock's time, still 09:30:00 here, and the set-aside text must equal the
    // old one exactly.
    EXPECT_EQ(slurp(path.parent_path() / "history.json.corrupt-20250301T093000Z"), text);
    EXPECT_FALSE(logs.matching("[warn] core: history.json: cannot be read").empty());
  }
}

}  // namespace
}  // namespace orvane::jobs
