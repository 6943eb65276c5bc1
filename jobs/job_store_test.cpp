/*
 * Checks the job store from both sides: what save_jobs writes, and what restore_jobs makes of a
 * file prepared by the test. Most restore tests write "jobs.json" first, run the restore on a
 * fresh service, then look at the snapshots, the started runners, the log lines and any file
 * renamed aside. The bundle test goes further and runs the real job runner on an install folder,
 * with its marker, manifest and history. Runners and finishing work go on after restore_jobs
 * returns, so the tests wait before they check the results.
 */
#include "jobs/job_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "apps/manifest.h"
#include "apps/staging.h"
#include "core/files.h"
#include "jobs/history.h"
#include "jobs/install_folder.h"
#include "jobs/job_service.h"
#include "jobs/jobs_test_support.h"
#include "jobs/runner.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using testing::break_table_lock;
using testing::cause_text;
using testing::LogCapture;
using testing::make_record;
using testing::ServiceFixture;
using testing::slurp;

// The assertion ends only this helper; a failed write is reported, but the calling test goes on.
void write(const fs::path& p, std::string_view text) { ASSERT_TRUE(write_file_atomic(p, text)); }

// Builds the text with the same record and print functions as save_jobs, so a test can prepare a
// saved file without a service.
std::string stored(std::vector<JobRecord> records) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& r : records) a.push_back(job_record_json(r));
  return *to_pretty_json(a);
}

std::vector<fs::path> set_aside_files(const fs::path& state_dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(state_dir)) {
    // Matches the prefix only, because a time and sometimes a number follow it. The folder must
    // exist, or the iterator throws.
    if (e.path().filename().string().starts_with("jobs.json.corrupt-")) out.push_back(e.path());
  }
  return out;
}

// The smallest bundle that passes the restore checks: one file, named by the exe too, with a total
// equal to its 3 bytes, a digest of 64 lower-case digits and an https address. Tests spoil one
// property at a time to see it refused.
Bundle small_bundle(std::string product) {
  Bundle b;
  b.product = std::move(product);
  b.channel = "stable";
  b.os = "linux";
  b.arch = "x86_64";
  b.version = "1.1.0";
  b.exe = "bin/app";
  b.files = {{"bin/app", 3, std::string(64, 'a'), "https://h/bin/app"}};
  b.totalSize = 3;
  return b;
}

TEST(SaveJobs, WritesThePrettyArrayInTableOrder) {
  ServiceFixture f;
  JobService& s = *f.service;
  // An empty table still writes a file, with an empty array in it.
  save_jobs(s);
  EXPECT_EQ(slurp(jobs_file_path(f.local())), "[]");

  auto later = make_record("job_2_1", "b", "queued");
  auto earlier = make_record("job_1_1", "a", "failed", "uninstall");
  earlier.snap.errorCode = "E-INST-020";
  // The higher id goes in first, yet the file lists job_1_1 before job_2_1: the order comes from
  // the table and not from the time of insertion.
  ASSERT_TRUE(insert_job(s, later));
  ASSERT_TRUE(insert_job(s, earlier));
  // Read without a save_jobs call, since insert_job has saved. In the expected text an unset
  // snapshot member such as the error code is left out, while unset members outside the snapshot
  // are written as null.
  EXPECT_EQ(slurp(jobs_file_path(f.local())),
            R"([
  {
    "snap": {
      "jobId": "job_1_1",
      "targetId": "a",
      "kind": "uninstall",
      "state": "failed",
      "bytesDone": 0,
      "bytesTotal": 0,
      "errorCode": "E-INST-020",
      "startedAt": "2025-03-01T09:00:00Z",
      "updatedAt": "2025-03-01T09:00:00Z"
    },
    "release": null,
    "bundle": null,
    "options": {
      "version": null,
      "channel": null,
      "installDir": null,
      "automatic": null
    },
    "fromVersion": null
  },
  {
    "snap": {
      "jobId": "job_2_1",
      "targetId": "b",
      "kind": "install",
      "state": "queued",
      "bytesDone": 0,
      "bytesTotal": 0,
      "startedAt": "2025-03-01T09:00:00Z",
      "updatedAt": "2025-03-01T09:00:00Z"
    },
    "release": null,
    "bundle": null,
    "options": {
      "version": null,
      "channel": null,
      "installDir": null,
      "automatic": null
    },
    "fromVersion": null
  }
])");
}

TEST(SaveJobs, BrokenLockWritesNothingAndWriteFailuresAreLogged) {
  // One capture spans both blocks, so the single line counted at the end also shows that the
  // broken lock logs no such failure.
  LogCapture logs;
  {
    ServiceFixture f;
    ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "a", "queued")));
    // The insert has already written the file, so it is removed to make a later write visible.
    fs::remove(jobs_file_path(f.local()));
    break_table_lock(*f.service);
    save_jobs(*f.service);
    EXPECT_FALSE(fs::exists(jobs_file_path(f.local())));
  }
  {
    ServiceFixture f;
    // A file where the "state" folder should be.
    write(f.local() / "state", "x");
    // The insert succeeds although its save cannot write: the table is what counts while the
    // program runs, and a failed save is only logged.
    ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "a", "queued")));
    EXPECT_EQ(list_job_snapshots(*f.service).size(), 1u);
    const auto lines = logs.matching("[warn] core: jobs.json: E-SYS-001: ");
    EXPECT_EQ(lines.size(), 1u);
  }
}

TEST(RestoreJobs, MarksInterruptedJobsAndStartsTheirRunners) {
  ServiceFixture f;
  // One stored state and what must become of it: state, pause cause and error code after the
  // restore, and whether a runner starts.
  struct Case {
    const char* state;
    const char* restored;
    std::optional<std::string> cause;
    std::optional<std::string> code;
    bool runner;
  };
  // None of these records has a bundle, so "installing" and "finalizing" cannot count as swapped
  // in and end as failed. "unpacking" is no state name and ends the same way.
  const Case cases[] = {
      {"queued", "paused", "launcherClosed", std::nullopt, true},
      {"paused", "paused", "launcherClosed", std::nullopt, true},
      {"downloading", "paused", "launcherClosed", std::nullopt, true},
      {"verifying", "paused", "launcherClosed", std::nullopt, true},
      {"waitingClose", "paused", "launcherClosed", "E-UPD-020", true},
      {"installing", "failed", std::nullopt, "E-UPD-030", false},
      {"finalizing", "failed", std::nullopt, "E-UPD-030", false},
      {"rollingBack", "failed", "user", "E-UPD-030", false},
      {"unpacking", "failed", std::nullopt, "E-UPD-030", false},
      {"installed", "installed", std::nullopt, std::nullopt, false},
      {"failed", "failed", std::nullopt, "E-UPD-021", false},
      {"cancelled", "cancelled", std::nullopt, std::nullopt, false},
  };
  std::vector<JobRecord> records;
  int n = 0;
  for (const auto& c : cases) {
    // Every job has its own target, so the inserts prune none of the finished ones. Two digits in
    // the id keep text order equal to case order, which the sorted comparison of runners needs.
    auto r = make_record(fmt::format("job_1_{:02}", n), fmt::format("app{}", n), c.state);
    ++n;
    // These values show what is replaced and what is kept: the user's cause on the paused job
    // becomes "launcherClosed", while the one on the "rollingBack" job stays, as do both error
    // codes.
    if (std::string_view(c.state) == "paused") r.snap.pauseCause = PauseCause::user;
    if (std::string_view(c.state) == "waitingClose") r.snap.errorCode = "E-UPD-020";
    if (std::string_view(c.state) == "rollingBack") r.snap.pauseCause = PauseCause::user;
    if (std::string_view(c.state) == "failed") r.snap.errorCode = "E-UPD-021";
    // Unusual numbers, so that a count reset to zero would be noticed.
    r.snap.bytesDone = 7;
    r.snap.speedBps = 9;
    records.push_back(r);
  }
  write(jobs_file_path(f.local()), stored(records));

  restore_jobs(*f.service);

  // Counts from zero again to rebuild the same ids.
  n = 0;
  std::vector<std::string> expected_runners;
  for (const auto& c : cases) {
    const std::string id = fmt::format("job_1_{:02}", n++);
    const auto snap = job_snapshot(*f.service, id);
    ASSERT_TRUE(snap) << c.state;
    EXPECT_EQ(to_text(snap->state), c.restored) << c.state;
    EXPECT_EQ(cause_text(snap->pauseCause), c.cause) << c.state;
    EXPECT_EQ(snap->errorCode, c.code) << c.state;
    // Nothing else changes.
    EXPECT_EQ(snap->updatedAt, "2025-03-01T09:00:00Z");
    EXPECT_EQ(snap->bytesDone, 7u);
    EXPECT_EQ(snap->speedBps, 9u);
    if (c.runner) expected_runners.push_back(id);
  }
  // Five runners are expected, job_1_00 to job_1_04. They may start in any order, hence the wait
  // and the sort before comparing.
  ASSERT_TRUE(f.wait_for_runners(expected_runners.size()));
  auto started = f.runners->ids();
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, expected_runners);
  // The restore changes states silently; a listener has to ask for the snapshots.
  EXPECT_TRUE(f.progress_events().empty());
  // The file now holds the restored states.
  auto again = slurp(jobs_file_path(f.local()));
  // The prepared text had no such cause, so the file must have been rewritten by the saves in
  // insert_job.
  EXPECT_NE(again.find("\"launcherClosed\""), std::string::npos);
}

TEST(RestoreJobs, BundleUpdateStoppedAfterItsSwapIsFinished) {
  // A stop at one point of a bundle update, described by the stored state, the marker in the
  // install folder and whether the history entry was already there.
  struct Case {
    const char* name;
    const char* state;           // the job's state in the store
    const char* marker_version;  // what the install folder's marker said at the stop
    const char* marker_job;
    bool history_written;  // the stop came after the history entry
    const char* restored;
    std::optional<std::string> code;
  };
  // The marker decides, by version and job together. In the last row it names version 1.1.0, the
  // one this job wanted, but job_0_1 wrote it, so job_1_1 must still fail.
  const Case cases[] = {
      {"swapped, manifests not written", "finalizing", "1.1.0", "job_1_1", false, "installed", std::nullopt},
      {"swapped, state not saved yet", "installing", "1.1.0", "job_1_1", false, "installed", std::nullopt},
      {"swapped, history written", "finalizing", "1.1.0", "job_1_1", true, "installed", std::nullopt},
      {"not swapped yet", "installing", "1.0.0", "job_0_1", false, "failed", "E-UPD-030"},
      {"the version put there by another job", "installing", "1.1.0", "job_0_1", false, "failed", "E-UPD-030"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // Uses the real job runner, because the uninstall at the end has to do its work.
    ServiceFixture f(job_runner());
    const fs::path apps = f.local() / "apps";
    const fs::path install = apps / "notes";
    const fs::path stage = sibling_path(install, "stage");
    write(install / "bin" / "app", "app");
    ASSERT_TRUE(write_install_marker(install, InstallMarker{"notes", c.marker_version, {"bin/app"}, c.marker_job}));
    // What a swap leaves behind: the stage folder beside the install folder, which the finishing
    // work has to remove.
    write(stage / "bin" / "app", "the other version");
    ASSERT_TRUE(
        write_manifest(manifest_path(apps, "notes"), testing::installed_bundle("notes", "1.0.0", install, "bin/app")));
    const HistoryEntry update{"notes", "update", "1.0.0", "1.1.0", "2025-03-01T09:00:00Z"};
    if (c.history_written) {
      // With the entry already present, the later count of one shows that finishing does not add
      // it a second time.
      ASSERT_TRUE(write_history(history_path(f.local()), {update}));
    }
    auto record = make_record("job_1_1", "notes", c.state, "update");
    record.bundle = small_bundle("notes");
    record.snap.version = "1.1.0";
    record.fromVersion = "1.0.0";
    write(jobs_file_path(f.local()), stored({record}));

    restore_jobs(*f.service);

    // A swapped job shows "finalizing" until its records are written off the start-up thread.
    const auto restored = job_snapshot(*f.service, "job_1_1");
    ASSERT_TRUE(restored) << c.name;
    // The finishing work runs detached, so this snapshot may be taken before or after it ends. A
    // job that was not swapped is failed at once.
    EXPECT_TRUE(restored->state == JobState::failed || restored->state == JobState::finalizing ||
                restored->state == JobState::installed)
        << c.name << " " << to_text(restored->state);
    const auto snap = f.wait_for_end("job_1_1");
    ASSERT_TRUE(snap) << c.name;
    EXPECT_EQ(to_text(snap->state), c.restored) << c.name;
    EXPECT_EQ(snap->errorCode, c.code) << c.name;
    const auto manifest = read_app_manifest(apps, "notes");
    // Two layers: the read must succeed, and there must be a manifest.
    ASSERT_TRUE(manifest && *manifest) << c.name;
    const auto history = read_history(f.local());
    if (std::string_view(c.restored) == "failed") {
      // Not this job's swap: nothing is touched; a retry does the job again.
      EXPECT_EQ((*manifest)->version, "1.0.0") << c.name;
      EXPECT_TRUE(fs::exists(stage)) << c.name;
      EXPECT_TRUE(history.empty()) << c.name;
      continue;
    }
    // The stored record said 09:00, and 09:30 is the time of the fixture's clock, so the finishing
    // work set a new time.
    EXPECT_EQ(snap->updatedAt, "2025-03-01T09:30:00Z") << c.name;
    EXPECT_EQ((*manifest)->version, "1.1.0") << c.name;
    EXPECT_EQ((*manifest)->installDir, install.string()) << c.name;
    EXPECT_FALSE(fs::exists(stage)) << c.name;
    ASSERT_EQ(history.size(), 1u) << c.name;
    EXPECT_EQ(history[0].to, "1.1.0") << c.name;
    EXPECT_EQ(history[0].from, "1.0.0") << c.name;
    // The capture is created anew in each round, so one line is the exact count for this case.
    EXPECT_EQ(logs.matching("job_1_1 update notes: in place before the stop, its records follow").size(), 1u) << c.name;

    // An uninstall after the restart removes the new version and records it.
    ASSERT_TRUE(insert_job(*f.service, make_record("job_2_1", "notes", "queued", "uninstall")));
    spawn_job_runner(*f.service, "job_2_1");
    const auto removed = f.wait_for_end("job_2_1");
    ASSERT_TRUE(removed) << c.name;
    // "installed" is also the state in which a successful uninstall ends.
    EXPECT_EQ(to_text(removed->state), "installed") << c.name << " " << removed->errorCode.value_or("");
    EXPECT_FALSE(fs::exists(install)) << c.name;
    const auto after = read_history(f.local());
    ASSERT_FALSE(after.empty()) << c.name;
    // The newest entry comes first. It starts from 1.1.0, so the uninstall saw the finished update
    // and not the old manifest.
    EXPECT_EQ(after[0].kind, "uninstall") << c.name;
    EXPECT_EQ(after[0].from, "1.1.0") << c.name;
  }
}

TEST(RestoreJobs, NoFileAndEmptyFileWriteNothing) {
  ServiceFixture f;
  // With no record there is no insert, and without an insert nothing is saved.
  restore_jobs(*f.service);
  EXPECT_FALSE(fs::exists(jobs_file_path(f.local())));
  // The spaces and the line end are there on purpose: a save would turn the text into a bare "[]".
  write(jobs_file_path(f.local()), " [] \n");
  restore_jobs(*f.service);
  EXPECT_EQ(slurp(jobs_file_path(f.local())), " [] \n");
  EXPECT_TRUE(list_job_snapshots(*f.service).empty());
}

TEST(RestoreJobs, UnreadableFileRestoresNothingAndIsKeptAside) {
  LogCapture logs;
  // Valid by itself, so in the cases built from it the added text is the only reason for refusal.
  const auto good = stored({make_record("job_1_1", "a", "queued")});
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  // The first two cases check the exact reason; the others check only that the strict parser
  // refused the text. Repeated keys and a byte order mark are refused as well.
  const Case cases[] = {
      {"snap without updatedAt",
       R"([{"snap":{"jobId":"j","targetId":"a","kind":"install","state":"queued","bytesDone":0,"bytesTotal":0,"startedAt":"s"}}])",
       "missing field \"updatedAt\""},
      {"not an array", R"({"snap":1})", "not an array"},
      {"trailing text", good + " x", "cannot be read"},
      {"key twice", R"([{"snap":{},"snap":{}}])", "cannot be read"},
      {"byte order mark", "\xEF\xBB\xBF" + good, "cannot be read"},
  };
  for (const auto& c : cases) {
    ServiceFixture f;
    const auto path = jobs_file_path(f.local());
    write(path, c.text);
    restore_jobs(*f.service);
    EXPECT_TRUE(list_job_snapshots(*f.service).empty()) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    const auto aside = set_aside_files(path.parent_path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // The suffix is the time of the fixture's clock, 2025-03-01 09:30:00 in UTC, which makes the
    // name predictable.
    EXPECT_EQ(aside[0].filename(), "jobs.json.corrupt-20250301T093000Z") << c.name;
    EXPECT_EQ(slurp(aside[0]), c.text) << c.name;
    const auto lines = logs.matching("[warn] core: jobs.json: cannot be read");
    ASSERT_FALSE(lines.empty()) << c.name;
    // The capture is shared by all cases, so the last line is the one of this round.
    EXPECT_NE(lines.back().find(c.reason), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("kept as jobs.json.corrupt-20250301T093000Z"), std::string::npos) << lines.back();
    // The next save starts a new file; the old one stays aside.
    ASSERT_TRUE(insert_job(*f.service, make_record("job_9_9", "z", "queued")));
    EXPECT_EQ(slurp(aside[0]), c.text) << c.name;
  }
}

TEST(RestoreJobs, AFolderAtThePathIsKeptAsideToo) {
  ServiceFixture f;
  const auto path = jobs_file_path(f.local());
  // Reading a folder as a file fails, and not in a way that counts as passing, so it is renamed
  // like a damaged file, with its contents.
  fs::create_directories(path / "inner");
  // A name already taken gets a number.
  write(path.parent_path() / "jobs.json.corrupt-20250301T093000Z", "older");
  // The plain name is taken, so the folder gets "-2" at the end and the older file is not
  // replaced.
  restore_jobs(*f.service);
  EXPECT_TRUE(fs::is_directory(path.parent_path() / "jobs.json.corrupt-20250301T093000Z-2" / "inner"));
  EXPECT_EQ(slurp(path.parent_path() / "jobs.json.corrupt-20250301T093000Z"), "older");
}

TEST(RestoreJobs, RecordsFailingTheNewJobChecksAreLeftOut) {
  LogCapture logs;
  ServiceFixture f;
  // The record that passes, with a bundle, so that the bundle checks are seen to accept as well as
  // refuse.
  auto ok = make_record("job_1_1", "notes", "queued");
  ok.bundle = small_bundle("notes");
  auto bad_id = make_record("job_1_2", "../x", "queued");
  // Kind names are compared with case, so "Install" is unknown.
  auto bad_kind = make_record("job_1_3", "b", "queued", "Install");
  auto http_file = make_record("job_1_4", "c", "paused");
  http_file.bundle = small_bundle("c");
  http_file.bundle->files[0].url = "http://h/bin/app";
  auto unsafe_path = make_record("job_1_5", "d", "failed");
  unsafe_path.bundle = small_bundle("d");
  // The exe is changed along with the path, so the two still agree and the path itself has to be
  // the reason for refusal.
  unsafe_path.bundle->files[0].path = "../../etc/x";
  unsafe_path.bundle->exe = "../../etc/x";
  auto bad_digest = make_record("job_1_6", "e", "failed");
  bad_digest.bundle = small_bundle("e");
  // The right length but in upper case, which the digest check does not accept.
  bad_digest.bundle->files[0].sha256 = std::string(64, 'A');
  auto http_installer = make_record("job_1_7", "f", "failed");
  http_installer.release = Release{};
  http_installer.release->version = "1.0.0";
  http_installer.release->installer.url = "http://cdn/f-1.0.0.exe";
  // The same release with another address. It is kept, so the scheme is what made the one before
  // fail.
  auto https_installer = make_record("job_1_8", "g", "failed");
  https_installer.release = http_installer.release;
  https_installer.release->installer.url = "https://cdn/g-1.0.0.exe";
  const auto text = stored({ok, bad_id, bad_kind, http_file, unsafe_path, bad_digest, http_installer, https_installer});
  const auto path = jobs_file_path(f.local());
  write(path, text);

  restore_jobs(*f.service);

  std::vector<std::string> ids;
  for (const auto& s : list_job_snapshots(*f.service)) ids.push_back(s.jobId);
  // Finished jobs are checked too: four of the six refused records are failed jobs that would
  // never run again.
  EXPECT_EQ(ids, (std::vector<std::string>{"job_1_1", "job_1_8"}));
  ASSERT_TRUE(f.wait_for_runners(1));
  // job_1_8 is restored as well, but it is finished and needs no runner.
  EXPECT_EQ(f.runners->ids(), std::vector<std::string>{"job_1_1"});
  for (const auto* id : {"job_1_2", "job_1_3", "job_1_4", "job_1_5", "job_1_6", "job_1_7"}) {
    EXPECT_EQ(logs.matching(fmt::format("jobs.json: job {} left out: ", id)).size(), 1u) << id;
  }
  EXPECT_EQ(logs.matching("left out: E-SYS-002: invalid target id \"../x\"").size(), 1u);
  // The bundle message names the file within the bundle, here the one of job_1_4 with the plain
  // http address.
  EXPECT_EQ(logs.matching("left out: E-UPD-002: bin/app: only https addresses are installed from").size(), 1u);
  // Nothing is lost: the whole file is kept aside before the new one is written.
  const auto aside = set_aside_files(path.parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), text);
  // Of the eight records two were kept; the count covers refused records only, not those pruned
  // later by insertion.
  EXPECT_EQ(logs.matching("jobs.json: 6 of 8 jobs left out; kept as jobs.json.corrupt-").size(), 1u);
}

TEST(RestoreJobs, AnUnknownKindOrPauseCauseLeavesTheRecordOutAndTheFileAside) {
  LogCapture logs;
  ServiceFixture f;
  const auto path = jobs_file_path(f.local());
  // Written by hand so that the unknown words stand in the file exactly as the messages must quote
  // them. The times "s" and "u" show that reading does not require real dates.
  const std::string text =
      R"([{"snap":{"jobId":"job_1_1","targetId":"a","kind":"install","state":"failed","bytesDone":0,"bytesTotal":0,)"
      R"("pauseCause":"later","startedAt":"s","updatedAt":"u"}},)"
      R"({"snap":{"jobId":"job_1_2","targetId":"b","kind":"install","state":"failed","bytesDone":0,"bytesTotal":0,)"
      R"("startedAt":"s","updatedAt":"u"}},)"
      R"({"snap":{"jobId":"job_1_3","targetId":"c","kind":"Install","state":"failed","bytesDone":0,"bytesTotal":0,)"
      R"("startedAt":"s","updatedAt":"u"}}])";
  write(path, text);
  restore_jobs(*f.service);
  std::vector<std::string> ids;
  for (const auto& s : list_job_snapshots(*f.service)) ids.push_back(s.jobId);
  // An unknown cause or kind costs the record its place, whereas an unknown state is restored as
  // failed.
  EXPECT_EQ(ids, std::vector<std::string>{"job_1_2"});
  EXPECT_EQ(logs.matching("jobs.json: job job_1_1 left out: E-SYS-002: invalid pause cause \"later\"").size(), 1u);
  EXPECT_EQ(logs.matching("jobs.json: job job_1_3 left out: E-SYS-002: invalid job kind \"Install\"").size(), 1u);
  const auto aside = set_aside_files(path.parent_path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(slurp(aside[0]), text);
}

TEST(RestoreJobs, PrunesLikeInsertion) {
  ServiceFixture f;
  std::vector<JobRecord> records = {make_record("job_1_1", "a", "failed"), make_record("job_1_2", "a", "installed")};
  // Together with the two above this makes 42 finished records, all passed through insert_job one
  // by one.
  for (int i = 0; i < 40; ++i)
    records.push_back(make_record(fmt::format("job_2_{:02}", i), fmt::format("t{}", i), "installed"));
  write(jobs_file_path(f.local()), stored(records));
  restore_jobs(*f.service);
  const auto snaps = list_job_snapshots(*f.service);
  ASSERT_EQ(snaps.size(), 31u);
  // Each insert leaves at most 30 finished jobs beside the new one, so 31 remain. Counting back
  // from job_2_39 the first of them is job_2_09, and both jobs of "a" are gone.
  EXPECT_EQ(snaps.front().jobId, "job_2_09");
  EXPECT_EQ(snaps.back().jobId, "job_2_39");
}

TEST(RestoreJobs, RoundTripKeepsRecordsAndFillsAbsentOptions) {
  ServiceFixture f;
  const auto path = jobs_file_path(f.local());
  // A record without "options" and a release without "date".
  write(path, R"([{"snap":{"jobId":"job_1_1","targetId":"a","kind":"update","state":"failed","bytesDone":1,)"
              R"("bytesTotal":2,"startedAt":"s","updatedAt":"u"},"release":{"version":"2.0.0","installer":)"
              R"({"url":"https://cdn/a.exe","sha256":"ab"}},"fromVersion":"1.0.0"}])");
  // The job is already failed, so its state and times pass through the restore unchanged.
  restore_jobs(*f.service);
  save_jobs(*f.service);
  const auto text = slurp(path);
  // Absent options come back as four null members, so a saved file has the same shape whether or
  // not its source had them.
  EXPECT_NE(text.find(R"("options": {
      "version": null,
      "channel": null,
      "installDir": null,
      "automatic": null
    })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("date": null)"), std::string::npos);
  // A size that was absent is written as 0, not as null.
  EXPECT_NE(text.find(R"("size": 0)"), std::string::npos);

  // A second service reads the text the first one wrote, which closes the circle from file to
  // table to file to table.
  ServiceFixture g;
  write(jobs_file_path(g.local()), text);
  restore_jobs(*g.service);
  // The locks belong to two separate services, so both can be held at once.
  auto a = f.service->lock_table();
  auto b = g.service->lock_table();
  // Compares the records alone; the pause flag and the other run-time parts of an entry are not
  // stored.
  EXPECT_EQ(find_job(**a, "job_1_1")->record, find_job(**b, "job_1_1")->record);
}

}  // namespace
}  // namespace orvane::jobs
