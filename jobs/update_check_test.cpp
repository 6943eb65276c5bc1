// The update check against the stand-in service: which installed applications are listed, with
// which fields, on which channel, and how failed requests and listings end the check.
#include "jobs/update_check.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/test_service_fixture.h"
#include "core/crypto.h"
#include "core/files.h"
#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::slurp;

// Builds a real JobService over temporary folders and points it at the test service, so each test
// runs the whole command. The channel and install folder are given as callbacks on the fixture,
// and the clock is a fake one. Tests install manifests, publish catalogues or faults, then call
// run().
class UpdateCheckTest : public orvane::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    JobServiceParts parts;
    parts.settings.dirs = DataDirs{home_ / "local", home_ / "machine"};
    parts.settings.cache_dir = home_ / "local" / "cache";
    parts.settings.api_base = service_->base();
    // The service's signing key is the one key the job service is given, so the signed answers can
    // be verified against it.
    auto key = parse_signing_key(service_->key_id(), service_->public_key());
    ASSERT_TRUE(key);
    parts.settings.keys = {*key};
    // A callback rather than a value: a test can assign channel_ between two runs and the same
    // JobService sees the new setting.
    parts.settings.configured_channel = [this] { return channel_; };
    parts.settings.configured_install_dir = [this] { return home_ / "opt"; };
    parts.http = service_->client();
    parts.runtime = runtime_;
    parts.clock = clock_;
    jobs_ = std::make_shared<JobService>(std::move(parts));
  }
  void TearDown() override {
    // The fixture lets go of the job service before the runtime it was built with is shut down.
    jobs_.reset();
    runtime_->shutdown();
  }

  // A per-user manifest whose program exists.
  void install(const std::string& id, std::optional<std::string> version, bool bundle) {
    // The manifest lies beside the application's folder as "<id>.json", while the program is at
    // "<id>/bin/<id>". The install folder is therefore two levels above the program.
    const fs::path exe = home_ / "local" / "apps" / id / "bin" / id;
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n";
    json m{{"id", id}, {"exe", exe.string()}, {"installDir", exe.parent_path().parent_path().string()}};
    // A key is left out rather than written as null or false, so the manifest has the optional
    // field truly absent.
    if (version) m["version"] = *version;
    if (bundle) m["bundle"] = true;
    std::ofstream(home_ / "local" / "apps" / (id + ".json")) << m.dump();
  }
  static void publish_releases(const std::string& id, json releases) {
    service_->publish({{"path", "/apps/" + id + "/releases.json"},
                       {"json", {{"app", id}, {"releases", std::move(releases)}}},
                       {"sign", true}});
  }
  // One catalogue entry with the required fields alone. Keys in `extra` are merged last, so they
  // add to or replace the defaults; without them the channel and both flags are absent and the
  // check must supply its own values.
  static json release(const std::string& version, json extra = json::object()) {
    json r{{"version", version},
           {"installer", {{"url", "https://127.0.0.1/x.exe"}, {"sha256", std::string(64, 'a')}, {"size", 777}}}};
    r.update(extra);
    return r;
  }
  static void fail_with(const std::string& path, int status) {
    service_->fault({{"path", path}, {"statuses", json::array({status, status, status})}});
  }

  // The command's answer as the bridge hands it to the page.
  Result<nlohmann::ordered_json> run() {
    // Each call gets a fresh AppState, but jobs_ is shared, so settings and service faults carry
    // over from one run to the next.
    AppStateDeps deps;
    deps.runtime = runtime_;
    deps.clock = clock_;
    AppState state(DataDirs{home_ / "local", home_ / "machine"}, deps);
    state.jobs = jobs_;
    return runtime_->block_on(platform_check_updates(state));
  }
  fs::path updates_file() const { return home_ / "local" / "state" / "updates.json"; }

  orvane::testing::TempDir home_;
  std::string channel_ = "stable";
  // The fake clock starts at 09:00 UTC on 1 March 2025, the time the first test expects in
  // "updates.json".
  std::shared_ptr<platform::fake::FakeClock> clock_ = std::make_shared<platform::fake::FakeClock>(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9));
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<JobService> jobs_;
};

// Six applications give three rows. "current" has nothing newer, "no-bundle" has no offer and
// "z-down" fails, yet the answer is still a success because other updates were found.
TEST_F(UpdateCheckTest, ListsNewerBundlesAndReleasesInIdOrderAndRecordsTheTime) {
  LogCapture logs;
  install("orvane-demo-notes", "1.0.0", true);         // bundle 1.1.0 on offer
  install("orvane-demo-sketch", std::nullopt, false);  // no version: older than anything
  install("plain", "1.0.0", false);                    // a release without channel and flags
  install("current", "2.0.0", false);                  // already the newest
  install("no-bundle", "1.0.0", true);                 // the service has no bundle for it
  install("z-down", "1.0.0", false);                   // its catalogue fails
  publish_releases("plain", json::array({release("1.5.0")}));
  publish_releases("current", json::array({release("2.0.0"), release("1.9.0")}));
  // The id sorts last, so this failure comes after the updates have been collected.
  fail_with("/apps/z-down/releases.json", 503);

  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 3u) << answer->dump();
  EXPECT_EQ((*answer)[0]["targetId"], "orvane-demo-notes");
  EXPECT_EQ((*answer)[0]["installedVersion"], "1.0.0");
  EXPECT_EQ((*answer)[0]["latestVersion"], "1.1.0");
  EXPECT_EQ((*answer)[0]["channel"], "stable");
  EXPECT_GT((*answer)[0]["sizeBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*answer)[0]["securityFix"], false);
  EXPECT_EQ((*answer)[0]["requiresClose"], true);
  EXPECT_EQ((*answer)[1]["targetId"], "orvane-demo-sketch");
  // A manifest without a version is reported with an empty string, not with a null or a missing
  // key.
  EXPECT_EQ((*answer)[1]["installedVersion"], "");
  EXPECT_EQ((*answer)[1]["latestVersion"], "1.1.0");
  // The rows in field order, as the page receives them.
  EXPECT_EQ((*answer)[2].dump(),
            R"({"targetId":"plain","installedVersion":"1.0.0","latestVersion":"1.5.0","channel":"stable",)"
            R"("sizeBytes":777,"securityFix":false,"requiresClose":true})");

  // Comparing the whole object also proves that the file holds no other key.
  EXPECT_EQ(json::parse(slurp(updates_file())), json({{"lastCheckedAt", "2025-03-01T09:00:00Z"}}));
  // Exactly one warning is expected: a bundle that does not exist is an ordinary answer for
  // "no-bundle", so it must not be logged as a failure.
  int warns = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("updates_check") == std::string::npos) continue;
    ++warns;
    EXPECT_THAT(line, HasSubstr("updates_check z-down: E-UPD-003: "));
  }
  EXPECT_EQ(warns, 1);
}

TEST_F(UpdateCheckTest, OnlyExactlyBetaChecksTheBetaChannel) {
  install("plain", "1.0.0", false);
  // The two entries differ in channel, version and both flags, so the row shows which entry was
  // taken. With "beta" it must be 3.0.0 with its own flags; with the other settings it is 2.0.0
  // with the default ones.
  publish_releases(
      "plain", json::array({release("2.0.0", {{"channel", "stable"}}),
                            release("3.0.0", {{"channel", "beta"}, {"securityFix", true}, {"requiresClose", false}})}));
  for (const auto& [setting, latest] : std::vector<std::pair<std::string, std::string>>{
           {"stable", "2.0.0"}, {"Beta", "2.0.0"}, {"alpha", "2.0.0"}, {"beta", "3.0.0"}}) {
    channel_ = setting;
    auto answer = run();
    ASSERT_TRUE(answer) << setting << ": " << answer.error();
    ASSERT_EQ(answer->size(), 1u) << setting;
    EXPECT_EQ((*answer)[0]["latestVersion"], latest) << setting;
    EXPECT_EQ((*answer)[0]["securityFix"], latest == "3.0.0") << setting;
    EXPECT_EQ((*answer)[0]["requiresClose"], latest != "3.0.0") << setting;
  }
}

// Goes through three endings in turn: no applications, every request failing, and a listing that
// fails. The time file is removed between them, so its presence afterwards belongs to the latest
// run.
TEST_F(UpdateCheckTest, FailsWithTheFirstErrorOnlyWhenNothingWasFound) {
  // No application at all: an empty list, and the time is written.
  auto empty = run();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), "[]");
  EXPECT_TRUE(fs::exists(updates_file()));
  fs::remove(updates_file());

  LogCapture logs;
  // One application goes through the catalogue and the other through the bundle, so both kinds of
  // request are seen to fail. "a-first" is asked first, and its error must be the one returned.
  install("a-first", "1.0.0", false);
  install("b-second", "1.0.0", true);
  fail_with("/apps/a-first/releases.json", 503);
  fail_with("/apps/b-second/bundle", 500);
  auto both = run();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().code, "E-UPD-003");
  EXPECT_THAT(both.error().message, HasSubstr("a-first"));
  EXPECT_TRUE(fs::exists(updates_file()));
  int warns = 0;
  // The comparison yields 0 or 1, so the sum counts matching lines: both failures are logged
  // although one is returned.
  for (const auto& line : logs.lines()) warns += line.find("updates_check ") != std::string::npos;
  EXPECT_EQ(warns, 2);

  // Applications that cannot be listed end the check before anything is asked or written.
  fs::remove(updates_file());
  fs::create_directories(home_ / "machine");
  // A plain file where the machine apps folder belongs makes the scan itself fail, which gives an
  // installation error code instead of an update one.
  std::ofstream(home_ / "machine" / "apps") << "not a folder";
  auto unlisted = run();
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().code, "E-INST-001");
  EXPECT_FALSE(fs::exists(updates_file()));
}

}  // namespace
}  // namespace orvane::jobs
