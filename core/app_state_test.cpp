/*
 * Tests how AppState::make builds the launcher's state: what it writes to disk, how it settles the
 * API base, cache folder and signing keys, and what it hands to the job service. Most tests go
 * through a TestState, whose options set the environment, files to put in place beforehand and the
 * job service factory. The two tests that expect failure call AppState::make directly. A capturing
 * factory keeps the settings and the state's address, so a test can compare them with the finished
 * state and call the callbacks after construction.
 */
#include "core/app_state.h"

#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/device_id.h"
#include "core/files.h"
#include "core/test_files.h"
#include "core/test_log_capture.h"
#include "core/test_state.h"
#include "core/trust.h"

namespace orvane {
namespace {

using orvane::testing::put;

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::LogCapture;
using orvane::testing::TempDir;
using orvane::testing::TestState;

// Keeps what make hands to the job service factory.
struct Captured {
  // Stays empty until the factory runs, so a test can assert that make really called it before
  // reading the settings.
  std::optional<JobServiceSettings> settings;
  // Not owned; it is valid only while the TestState that was built with this capture lives.
  AppState* state = nullptr;
};

// The lambda holds its own reference to `captured`, because the factory is moved into the
// TestState with the options while the test goes on reading the same object.
TestState::Options capturing(std::shared_ptr<Captured> captured) {
  TestState::Options o;
  o.make_jobs = [captured](JobServiceSettings s, AppState& state) -> Result<std::shared_ptr<JobServiceBase>> {
    captured->settings = std::move(s);
    captured->state = &state;
    return state.jobs;  // the built-in service without jobs will do
  };
  return o;
}

// The order of the checks matters: the folder must be absent before make, empty after it, and hold
// the device file only once the id has been asked for.
TEST(AppStateTest, MakeCreatesTheDataFolderAndNothingElseAndTheDeviceIdOnItsFirstUse) {
  TestState::Options options;
  // Runs before the state is built, so a folder found afterwards must have been created during
  // construction.
  options.prepare = [](const DataDirs& dirs) { EXPECT_FALSE(fs::exists(dirs.local)); };
  TestState t(std::move(options));
  auto made = [&t] {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(t.dirs.local))
      files.push_back(fs::relative(e.path(), t.dirs.local));
    // Directory iteration has no fixed order, so the names are sorted to compare equal to a
    // literal list.
    std::sort(files.begin(), files.end());
    return files;
  };

  EXPECT_TRUE(fs::is_directory(t.dirs.local));
  // This must come before the first `get()`, which writes the file and would hide an id made too
  // early.
  EXPECT_EQ(made(), std::vector<std::string>{});
  const std::string id = t->device_id.get();
  // The prefix and 26 lowercase hex digits make 30 characters in all.
  EXPECT_TRUE(std::regex_match(id, std::regex("dev_[0-9a-f]{26}")));
  EXPECT_EQ(made(), (std::vector<std::string>{"state", "state/device.json"}));
  // The file is what it came from, and later uses answer the same id.
  EXPECT_EQ(id, load_or_create_device_file(device_file_path(t.dirs.local), platform::fake::FakeMachineId("other"),
                                           *std::make_shared<platform::fake::SequenceUuid>()));
  EXPECT_EQ(t->device_id.get(), id);

  EXPECT_EQ(t->store.settings_file, t.dirs.local / "settings.json");
  EXPECT_EQ(t->store.store_dir, t.dirs.local / "store");
  EXPECT_EQ(t->report_draft_path, t.dirs.local / "cache" / "report-draft.json");
  EXPECT_EQ(t->report_outbox_dir, t.dirs.local / "outbox" / "reports");
  EXPECT_EQ(t->cache_dir, t.dirs.local / "cache");
  EXPECT_EQ(t->api_base, "https://api.orvane.app/api");
  EXPECT_EQ(t->app_identifier, "app.orvane.launcher");
  EXPECT_EQ(t->network.load(), (NetworkState{.online = true, .metered = false}));
  EXPECT_EQ(t->tray_state.load(), TrayStateInput{});
  EXPECT_FALSE(t->stopping.load());
  EXPECT_FALSE(t->jobs->any_job_installing());
}

TEST(AppStateTest, MakeFailsWhenTheDataFolderCannotBeCreated) {
  TempDir tmp;
  // A regular file in the middle of the path makes folder creation fail whatever rights the user
  // running the tests has.
  put(tmp / "blocker", "a file where a folder belongs");
  AppStateDeps deps;
  deps.machine_id = std::make_shared<platform::fake::FakeMachineId>("m");
  auto made = AppState::make(DataDirs{tmp / "blocker" / "orvane", tmp / "pd"}, deps);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "E-SYS-001");
  // The message names the whole folder that was asked for, not the file that blocks it, and ends
  // with the system's text and number for ENOTDIR.
  EXPECT_EQ(made.error().message,
            "create " + (tmp / "blocker" / "orvane").string() + ": Not a directory (os error 20)");
}

TEST(AppStateTest, ApiBaseComesFromTheEnvironmentWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> variable;
    std::string base;
  };
  // Unset, empty and non-UTF-8 values (the lone \xff byte) give the built-in address. For the
  // others every trailing slash goes, so "api//" ends as "api".
  const Case cases[] = {
      {std::nullopt, "https://api.orvane.app/api"},
      {"", "https://api.orvane.app/api"},
      {"http://127.0.0.1:8787/api", "http://127.0.0.1:8787/api"},
      {"http://127.0.0.1:8787/api/", "http://127.0.0.1:8787/api"},
      {"http://127.0.0.1:8787/api//", "http://127.0.0.1:8787/api"},
      {"http://x/\xff", "https://api.orvane.app/api"},
  };
  for (const auto& c : cases) {
    platform::fake::FakeEnvironment env;
    // An absent value leaves the variable unset, which is a different case from setting it to the
    // empty text.
    if (c.variable) env.set("ORVANE_API_BASE", *c.variable);
    EXPECT_EQ(api_base_from(env), c.base) << c.variable.value_or("<unset>");
  }

  // The same trimming has to reach both the state and the job service's settings, so one value
  // with a trailing slash is sent through make.
  auto captured = std::make_shared<Captured>();
  auto options = capturing(captured);
  options.environment = {{"ORVANE_API_BASE", "http://127.0.0.1:1/api/"}};
  TestState t(std::move(options));
  EXPECT_EQ(t->api_base, "http://127.0.0.1:1/api");
  EXPECT_EQ(captured->settings->api_base, "http://127.0.0.1:1/api");
}

TEST(AppStateTest, TheCacheFolderIsDecidedOnceFromTheSetting) {
  struct Case {
    std::string file;
    bool moved;
    bool warns;
  };
  // Only an absolute path moves the cache. Null counts as not set and stays silent, while a
  // number, an empty text and a relative path each keep the default folder and log one warning.
  const Case cases[] = {
      {R"({"storage.cache_dir": "@abs"})", true, false},   {R"({"storage.cache_dir": null})", false, false},
      {R"({"storage.cache_dir": 3})", false, true},        {R"({"storage.cache_dir": ""})", false, true},
      {R"({"storage.cache_dir": "cache2"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Created before the state, because the warning is logged while the state is being built.
    LogCapture logs;
    auto captured = std::make_shared<Captured>();
    auto options = capturing(captured);
    // Filled in by `prepare` during the TestState's construction, so it may be read only after
    // that.
    fs::path moved_to;
    options.prepare = [&](const DataDirs& dirs) {
      moved_to = dirs.local.parent_path() / "elsewhere" / "cache";
      std::string text = c.file;
      // The absolute path depends on the temporary folder and is unknown when the table is
      // written, so the four characters of "@abs" are replaced here.
      if (auto at = text.find("@abs"); at != std::string::npos) text.replace(at, 4, moved_to.string());
      put(dirs.settings_file(), text);
    };
    TestState t(std::move(options));
    const fs::path expected = c.moved ? moved_to : t.dirs.local / "cache";
    EXPECT_EQ(t->cache_dir, expected);
    EXPECT_EQ(captured->settings->cache_dir, expected);
    // The report draft does not follow the setting: it stays under the data folder even when the
    // cache moves elsewhere.
    EXPECT_EQ(t->report_draft_path, t.dirs.local / "cache" / "report-draft.json");
    // Deciding on the folder must not create it.
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_THAT(logs.matching("[warn] core: setting storage.cache_dir ignored"), ::testing::SizeIs(c.warns ? 1 : 0));
    // Only the row with the number 3 contains ": 3", so the message about the wrong type is
    // expected there and nowhere else.
    EXPECT_THAT(logs.matching("storage.cache_dir ignored: expected text, found number"),
                ::testing::SizeIs(c.file.find(": 3") != std::string::npos ? 1 : 0));

    // Changing the setting later does not move the cache of this run.
    ASSERT_TRUE(write_json_pretty(t->store.settings_file, json{{"storage.cache_dir", "/tmp/other"}}));
    EXPECT_EQ(t->cache_dir, expected);
  }
}

// A development build checks the stand-in service's documents with the key given at run time,
// after the built-in ones; the job service gets the same keys.
TEST(AppStateTest, TheSigningKeysIncludeTheDevelopmentKeyOfTheEnvironment) {
  auto captured = std::make_shared<Captured>();
  auto options = capturing(captured);
  // The text before the colon is the key's id, which is expected below as "dev-1".
  options.environment = {{"ORVANE_DEV_SIGNING_KEY", "dev-1:jFUbgsZOYLl5Z3J95zFTO3RjjOJol4Hqckck3GFxZ/c="}};
  TestState t(std::move(options));
  std::vector<std::string> ids;
  for (const auto& k : t->signing_keys) ids.push_back(k.id);
  // The expected list follows the build: "dev-1" is added only where development trust is enabled,
  // so the test holds either way. Comparing whole lists also checks that it comes last.
  std::vector<std::string> expected;
  for (const auto& k : load_signing_keys()) expected.push_back(k.id);
  if (development_trust_enabled()) expected.push_back("dev-1");
  EXPECT_EQ(ids, expected);
  ASSERT_TRUE(captured->settings);
  EXPECT_EQ(captured->settings->keys.size(), t->signing_keys.size());
}

TEST(AppStateTest, TheJobServiceGetsItsSettingsAndLiveCallbacks) {
  auto captured = std::make_shared<Captured>();
  auto options = capturing(captured);
  options.process_running = [](ProcessTable& table, const fs::path& exe) {
    // The table stays locked until this function returns, so the list cannot change during the
    // search.
    auto entries = table.entries.lock();
    for (const auto& e : **entries) {
      if (e.exe == exe) return true;
    }
    return false;
  };
  TestState t(std::move(options));
  ASSERT_TRUE(captured->settings);
  const JobServiceSettings& s = *captured->settings;
  // The factory must see the very object that make returns, since a job service may keep the
  // reference.
  EXPECT_EQ(captured->state, t.state.get());
  EXPECT_EQ(s.dirs, t.dirs);
  EXPECT_EQ(s.keys.size(), t->signing_keys.size());
  // Each wait doubles the one before, 62 seconds in all. These values and the three below are the
  // defaults of JobServiceSettings, which make must leave alone.
  EXPECT_EQ(s.download_retry_delays, (std::vector<std::chrono::milliseconds>{
                                         std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
                                         std::chrono::seconds(16), std::chrono::seconds(32)}));
  EXPECT_EQ(s.close_wait_timeout, std::chrono::seconds(600));
  EXPECT_EQ(s.close_wait_interval, std::chrono::seconds(1));
  EXPECT_EQ(s.installer_timeout, std::chrono::seconds(1800));

  // The settings callbacks read the file on every call.
  EXPECT_EQ(s.configured_channel(), "stable");
  EXPECT_EQ(s.configured_install_dir(), "/opt/orvane");
  put(t->store.settings_file, R"({"update.channel": "beta", "storage.install_dir": "/srv/apps"})");
  EXPECT_EQ(s.configured_channel(), "beta");
  EXPECT_EQ(s.configured_install_dir(), "/srv/apps");
  // This replaces the whole file: the channel is now missing and the folder has the wrong type,
  // and both fall back to their defaults.
  put(t->store.settings_file, R"({"storage.install_dir": 5})");
  EXPECT_EQ(s.configured_channel(), "stable");
  EXPECT_EQ(s.configured_install_dir(), "/opt/orvane");

  // Neither of the last two folders exists, yet the free space must be known before anything is
  // installed there.
  auto space = s.disk_free(t.dirs.local / "not" / "made");
  ASSERT_TRUE(space);
  EXPECT_GT(space->total_bytes, 0u);

  EXPECT_FALSE(s.is_process_running("/opt/orvane/app/app"));
  // The callback was captured before this entry was stored, so a changed answer shows that it
  // reads the state's live table and not a copy.
  t->process_table->entries.store({ProcessEntry{.pid = 42, .exe = "/opt/orvane/app/app"}});
  EXPECT_TRUE(s.is_process_running("/opt/orvane/app/app"));
}

TEST(AppStateTest, AFailingJobServiceFailsMakeBeforeTheDeviceIdIsWritten) {
  TempDir tmp;
  AppStateDeps deps;
  deps.machine_id = std::make_shared<platform::fake::FakeMachineId>("m");
  deps.make_jobs = [](JobServiceSettings, AppState&) -> Result<std::shared_ptr<JobServiceBase>> {
    return fail("E-UPD-001", "http client: out of memory");
  };
  const DataDirs dirs{tmp / "local", tmp / "pd"};
  auto made = AppState::make(dirs, deps);
  ASSERT_FALSE(made);
  // Code and message must come through make unchanged.
  EXPECT_EQ(made.error(), AppError::make("E-UPD-001", "http client: out of memory"));
  EXPECT_FALSE(fs::exists(dirs.device_file()));
}

}  // namespace
}  // namespace orvane
