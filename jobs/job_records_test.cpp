/*
 * Checks the job texts, the JSON forms and their reading rules through the public functions. The
 * writing tests compare whole strings, so key order, null handling and white space are all fixed
 * by them, and a change to the stored form makes them fail. The reading tests parse literal JSON
 * and look at what is accepted, what falls back to `unknown` and what is refused. The tests share
 * no state and can run in any order.
 */
#include "jobs/job_records.h"

#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"

namespace orvane::jobs {
namespace {

using nlohmann::json;

JobSnapshot minimal_snapshot() {
  JobSnapshot s;
  s.jobId = "job_1700000000000_1";
  s.targetId = "kestro";
  s.kind = JobKind::install;
  s.state = JobState::queued;
  s.bytesDone = 0;
  s.bytesTotal = 10;
  s.startedAt = "2025-03-01T09:30:00Z";
  s.updatedAt = "2025-03-01T09:30:00Z";
  return s;
}

// A bad text is recorded as a test failure and null is returned, so the test goes on. A typo in a
// test's JSON therefore cannot pass for a rejected record.
json parse(std::string_view text) {
  auto v = parse_json_strict(text);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : json();
}

TEST(JobStates, TerminalOnlyForTheThreeEndStates) {
  for (const auto s : {"installed", "failed", "cancelled"}) EXPECT_TRUE(job_is_terminal(job_state_from_text(s))) << s;
  // The last three are not state texts; they read as `unknown`, which is not terminal.
  for (const auto s : {"queued", "paused", "rollingBack", "installing", "Installed", "", "done"}) {
    EXPECT_FALSE(job_is_terminal(job_state_from_text(s))) << s;
  }
  EXPECT_TRUE(is_job_state("waitingClose"));
  EXPECT_FALSE(is_job_state("waitingclose"));
  EXPECT_FALSE(is_job_state("unknown"));
  EXPECT_TRUE(is_job_kind("uninstall"));
  EXPECT_FALSE(is_job_kind("Install"));
}

TEST(JobStates, TextsRoundTripAndOthersReadAsUnknown) {
  const std::pair<JobState, const char*> states[] = {{JobState::queued, "queued"},
                                                     {JobState::downloading, "downloading"},
                                                     {JobState::verifying, "verifying"},
                                                     {JobState::paused, "paused"},
                                                     {JobState::waiting_close, "waitingClose"},
                                                     {JobState::installing, "installing"},
                                                     {JobState::finalizing, "finalizing"},
                                                     {JobState::rolling_back, "rollingBack"},
                                                     {JobState::installed, "installed"},
                                                     {JobState::failed, "failed"},
                                                     {JobState::cancelled, "cancelled"}};
  // Both directions are checked against literal texts, so swapping two table entries fails here,
  // even though a round trip through the table alone would still succeed.
  for (const auto& [value, text] : states) {
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(job_state_from_text(text), value) << text;
  }
  const std::pair<JobKind, const char*> kinds[] = {{JobKind::install, "install"},
                                                   {JobKind::update, "update"},
                                                   {JobKind::repair, "repair"},
                                                   {JobKind::uninstall, "uninstall"}};
  for (const auto& [value, text] : kinds) {
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(job_kind_from_text(text), value) << text;
  }
  const std::pair<PauseCause, const char*> causes[] = {{PauseCause::user, "user"},
                                                       {PauseCause::offline, "offline"},
                                                       {PauseCause::metered, "metered"},
                                                       {PauseCause::launcher_closed, "launcherClosed"}};
  for (const auto& [value, text] : causes) {
    EXPECT_EQ(to_text(value), text);
    EXPECT_EQ(pause_cause_from_text(text), value) << text;
  }
  // "rolling_back" and "launcher_closed" are enumerator spellings, not wire texts, and "paused "
  // has a trailing space. No entry names a known value of any of the three enums, so one list
  // serves them all.
  for (const auto* other : {"", "Queued", "rolling_back", "launcher_closed", "unknown", "paused "}) {
    EXPECT_EQ(job_state_from_text(other), JobState::unknown) << other;
    EXPECT_EQ(job_kind_from_text(other), JobKind::unknown) << other;
    EXPECT_EQ(pause_cause_from_text(other), PauseCause::unknown) << other;
  }
}

TEST(JobSnapshotJson, CompactFormKeepsFieldOrderAndLeavesUnsetOut) {
  JobSnapshot s = minimal_snapshot();
  EXPECT_EQ(write_job_snapshot(s),
            R"({"jobId":"job_1700000000000_1","targetId":"kestro","kind":"install","state":"queued",)"
            R"("bytesDone":0,"bytesTotal":10,"startedAt":"2025-03-01T09:30:00Z","updatedAt":"2025-03-01T09:30:00Z"})");
  // Twelve members less the four optional ones, which are unset here.
  EXPECT_EQ(job_snapshot_json(s).size(), 8u);

  // Once set, the optional members must appear at their field positions, for example "version"
  // between "state" and "bytesDone", and not at the end.
  s.version = "1.2.0";
  s.speedBps = 5;
  s.pauseCause = PauseCause::user;
  s.errorCode = "E-UPD-020";
  EXPECT_EQ(write_job_snapshot(s),
            R"({"jobId":"job_1700000000000_1","targetId":"kestro","kind":"install","state":"queued",)"
            R"("version":"1.2.0","bytesDone":0,"bytesTotal":10,"speedBps":5,"pauseCause":"user",)"
            R"("errorCode":"E-UPD-020","startedAt":"2025-03-01T09:30:00Z","updatedAt":"2025-03-01T09:30:00Z"})");

  // The event payload holds the same members, keys in byte order.
  EXPECT_EQ(job_progress_payload(s).dump(),
            R"({"bytesDone":0,"bytesTotal":10,"errorCode":"E-UPD-020","jobId":"job_1700000000000_1",)"
            R"("kind":"install","pauseCause":"user","speedBps":5,"startedAt":"2025-03-01T09:30:00Z",)"
            R"("state":"queued","targetId":"kestro","updatedAt":"2025-03-01T09:30:00Z","version":"1.2.0"})");
}

TEST(JobRecordJson, RoundTripWritesEveryKey) {
  JobRecord r;
  r.snap = minimal_snapshot();
  Release rel;
  rel.version = "2.1.0";
  rel.installer.url = "https://cdn.example/kestro-2.1.0.exe";
  rel.installer.sha256 = std::string(64, 'a');
  rel.installer.size = 100;
  rel.requiresClose = true;
  r.release = rel;
  r.options.channel = "beta";
  // False must come back as false; it is distinct from an unset option, which is written as null.
  r.options.automatic = false;
  r.fromVersion = "2.0.0";

  // `bundle` is left unset, so the expected text shows null for it, while the unset snapshot
  // members do not appear at all.
  const auto written = job_record_json(r);
  EXPECT_EQ(written.dump(),
            R"({"snap":{"jobId":"job_1700000000000_1","targetId":"kestro","kind":"install","state":"queued",)"
            R"("bytesDone":0,"bytesTotal":10,"startedAt":"2025-03-01T09:30:00Z","updatedAt":"2025-03-01T09:30:00Z"},)"
            R"("release":{"version":"2.1.0","date":null,"channel":null,"notes":null,"installer":{"url":)"
            R"("https://cdn.example/kestro-2.1.0.exe","sha256":")" +
                std::string(64, 'a') +
                R"(","size":100,"installedSize":null,"silentArgs":null,"repairArgs":null},"requiresClose":true,)"
                R"("minLauncher":null,"revoked":null,"securityFix":null},"bundle":null,"options":{"version":null,)"
                R"("channel":"beta","installDir":null,"automatic":false},"fromVersion":"2.0.0"})");

  // Reads back from the written text, so the comparison covers writing, parsing and reading
  // together.
  auto back = read_job_record(parse(written.dump()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(JobRecordJson, ReadingRules) {
  // A valid snapshot despite its oddities: the null version, the extra key and the unfamiliar
  // state are all accepted. The bad cases that reuse it must therefore fail through the part added
  // after it.
  const std::string snap =
      R"({"jobId":"j","targetId":"a","kind":"install","state":"whatever","bytesDone":1,"bytesTotal":2,)"
      R"("startedAt":"s","updatedAt":"u","version":null,"extra":[1]})";
  // Options absent: all unset; unknown keys skipped; a state this version does not know reads as unknown.
  auto r = read_job_record(parse(R"({"snap":)" + snap + R"(,"future":true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->options, StartJobOptions{});
  EXPECT_EQ(r->snap.state, JobState::unknown);
  EXPECT_FALSE(r->snap.version);
  EXPECT_FALSE(r->release);

  struct Case {
    const char* name;
    std::string text;
  };
  // In the second and third entries the kind "k" and state "s" are not the cause, since unfamiliar
  // texts read as `unknown`. The missing "updatedAt" and the -1 given for an unsigned count are
  // what must be refused.
  const Case bad[] = {
      {"no snap", R"({"release":null})"},
      {"snap without updatedAt",
       R"({"snap":{"jobId":"j","targetId":"a","kind":"k","state":"s","bytesDone":1,"bytesTotal":2,"startedAt":"s"}})"},
      {"negative bytes",
       R"({"snap":{"jobId":"j","targetId":"a","kind":"k","state":"s","bytesDone":-1,"bytesTotal":2,"startedAt":"s","updatedAt":"u"}})"},
      {"automatic as text", R"({"snap":)" + snap + R"(,"options":{"automatic":"yes"}})"},
      {"installer size null",
       R"({"snap":)" + snap + R"(,"release":{"version":"1","installer":{"url":"u","sha256":"s","size":null}}})"},
      {"bundle notes null",
       R"({"snap":)" + snap +
           R"(,"bundle":{"product":"a","channel":"c","os":"o","arch":"x","version":"1","notes":null,"exe":"a","totalSize":0,"files":[]}})"},
  };
  for (const auto& c : bad) EXPECT_FALSE(read_job_record(parse(c.text))) << c.name;
}

TEST(StartJobOptionsDecoding, NullObjectArrayAndWrongTypes) {
  // Null takes the early return in `from_json`, which resets the options without calling the
  // record reader.
  EXPECT_EQ(json(nullptr).get<StartJobOptions>(), StartJobOptions{});
  const auto o = parse(R"({"installDir":"/opt/x","automatic":true,"other":1})").get<StartJobOptions>();
  EXPECT_EQ(o.installDir, "/opt/x");
  EXPECT_EQ(o.automatic, true);
  // An array fills the options by position in the reader's key list, and leaving out the last two
  // is no error.
  const auto a = parse(R"(["1.0.0","beta"])").get<StartJobOptions>();
  EXPECT_EQ(a.version, "1.0.0");
  EXPECT_EQ(a.channel, "beta");
  // A bare string is refused by the type check in `from_json`. The object in the next line passes
  // that check and fails in the reader, whose error is rethrown as the same exception type.
  EXPECT_THROW(parse(R"("x")").get<StartJobOptions>(), json::type_error);
  EXPECT_THROW(parse(R"({"channel":3})").get<StartJobOptions>(), json::type_error);
  // Writing goes through `to_json`: sorted keys, null for the unset options, and the unknown key
  // "other" gone.
  EXPECT_EQ(json(o).dump(), R"({"automatic":true,"channel":null,"installDir":"/opt/x","version":null})");
}

}  // namespace
}  // namespace orvane::jobs
