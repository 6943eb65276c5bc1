/*
 * Checks the settings functions against real files in temporary folders, comparing returned
 * values, the exact file content and the captured log lines. StoreFixture serves the plain
 * functions, while TestState supplies a whole application state on which the commands are run.
 * Fixed clocks make the names of set-aside files and the end of a pause predictable, and HookClock
 * slips a competing write into the middle of a pause check. Log captures are created before the
 * call they watch, one for each table case, so that counts do not add up across cases.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_files.h"
#include "core/test_log_capture.h"
#include "core/test_state.h"
#include "core/time_text.h"
#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::LogCapture;
using orvane::testing::TempDir;
using orvane::testing::TestState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A store record over a settings file in a temporary folder.
struct StoreFixture {
  TempDir tmp;
  SettingsStore store;
  // Sets the paths without creating the settings file, so a test starts in the "no file yet" state
  // until it writes one.
  StoreFixture() {
    store.store_dir = tmp / "store";
    store.settings_file = tmp / "settings.json";
  }
};

// Leaves the mutex poisoned: the exception unwinds through the scope that holds the guard, and
// later lock() calls are expected to fail. The exception is caught here so that the calling test
// goes on.
void poison(PoisonMutex& mutex) {
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(SettingsTest, WithoutAFileTheCommandAnswersExactlyTheDefaults) {
  TestState t;
  auto all = t.run(platform_settings_get(*t));
  ASSERT_TRUE(all);
  // Comparing with default_settings() shows that nothing is added or lost on the way, but it would
  // also pass after a mistaken edit of a default. The literal text below pins the keys and values
  // themselves.
  EXPECT_EQ(*all, default_settings());
  EXPECT_EQ(all->size(), 22u);
  // The JSON library keeps object keys sorted, so this text is in byte order whatever the order of
  // entries in default_settings(). A new or changed default has to be entered here and in the
  // count above.
  EXPECT_EQ(
      all->dump(),
      R"({"crash.attach_logs":false,"crash.mode":"ask","firstrun.done":false,"general.autostart":true,)"
      R"("general.language":"vi","notify.billing":true,"notify.news":true,"notify.pause_until":null,)"
      R"("notify.promo":true,"notify.updates":true,"notify.urgent":true,"notify.windows":true,)"
      R"("plugins.allow_third_party":false,"quick.hotkey":"Ctrl+Alt+Space","quick.search_unpinned":true,)"
      R"("quick.web_open_mode":"window","storage.cache_dir":null,"storage.install_dir":"/opt/orvane",)"
      R"("tray.hintShown":false,"update.auto_office_plugins":true,"update.channel":"stable","update.mode":"ask"})");
}

TEST(SettingsTest, FileMembersReplaceDefaultsWhateverTheirTypeAndUnknownKeysStay) {
  StoreFixture f;
  put(f.store.settings_file,
      R"({"notify.news": null, "general.language": 7, "zz.custom": [1, "a"], "update.channel": "beta"})");
  json all = load_settings(f.store);
  // Three of the four file members replace defaults and "zz.custom" is new, so 22 + 1 = 23.
  EXPECT_EQ(all.size(), 23u);
  EXPECT_EQ(all["notify.news"], nullptr);
  EXPECT_EQ(all["general.language"], 7);
  EXPECT_EQ(all["zz.custom"], json::parse(R"([1, "a"])"));
  EXPECT_EQ(get_setting(f.store, "update.channel"), "beta");
  EXPECT_EQ(get_setting(f.store, "no.such_key"), nullptr);
  EXPECT_EQ(get_setting_string(f.store, "update.channel"), "beta");
  // Five ways of having no text: a number, a null, an array, an absent key and a boolean that
  // comes from the defaults.
  for (const char* key : {"general.language", "notify.news", "zz.custom", "no.such_key", "notify.urgent"}) {
    EXPECT_EQ(get_setting_string(f.store, key), std::nullopt) << key;
  }
}

TEST(SettingsTest, FilesWithoutAnObjectGiveDefaultsWithAWarning) {
  struct Case {
    const char* content;  // nullptr: a folder at the file's place
    bool unreadable;      // else: JSON, but no object
  };
  // The word null is valid JSON and so lands in the "no object" group, while an empty file is a
  // parse failure because strict JSON needs a value. The nullptr case fails earlier, while
  // reading.
  const Case cases[] = {
      {"[1, 2]", false}, {"42", false}, {"null", false}, {"{\"a\": ", true}, {"", true}, {nullptr, true},
  };
  for (const auto& c : cases) {
    // The null content is replaced by a label, since it marks the folder case and is no text to
    // print.
    SCOPED_TRACE(c.content ? c.content : "<folder>");
    StoreFixture f;
    LogCapture logs;
    if (c.content) {
      put(f.store.settings_file, c.content);
    } else {
      fs::create_directories(f.store.settings_file);
    }
    EXPECT_EQ(load_settings(f.store), default_settings());
    auto warnings = logs.matching("settings.json unreadable, using defaults: ");
    if (c.unreadable) {
      ASSERT_THAT(warnings, SizeIs(1));
      EXPECT_THAT(warnings[0],
                  ::testing::StartsWith("[warn] core: settings.json unreadable, using defaults: E-SYS-001: "));
    } else {
      // Compares all captured lines, which also shows that the "unreadable" warning was not logged
      // in addition.
      EXPECT_THAT(logs.lines(), ElementsAre("[warn] core: settings.json holds no JSON object, using defaults"));
    }
  }
}

TEST(SettingsTest, SetKeepsOtherMembersAndWritesOnlyWhatWasSet) {
  StoreFixture f;
  ASSERT_TRUE(set_setting(f.store, "zz.unknown", json{{"nested", true}}));
  // The exact text shows that a first change writes its own key and none of the 22 defaults, so
  // later changes to the defaults still reach this user. It also pins the two-space indentation
  // and the missing final newline.
  EXPECT_EQ(slurp(f.store.settings_file), "{\n  \"zz.unknown\": {\n    \"nested\": true\n  }\n}");

  // A stored null is a value of its own: it hides the default "Ctrl+Alt+Space" and does not bring
  // it back, as the reads further down confirm.
  ASSERT_TRUE(set_setting(f.store, "quick.hotkey", nullptr));
  ASSERT_TRUE(set_setting(f.store, "general.language", "en"));
  // Setting the same key twice leaves one member with the later value.
  ASSERT_TRUE(set_setting(f.store, "general.language", "de"));
  EXPECT_EQ(json::parse(slurp(f.store.settings_file)),
            json::parse(R"({"general.language": "de", "quick.hotkey": null, "zz.unknown": {"nested": true}})"));
  EXPECT_EQ(get_setting(f.store, "quick.hotkey"), nullptr);
  EXPECT_EQ(get_setting_string(f.store, "quick.hotkey"), std::nullopt);
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the comma inside the braces.
  EXPECT_EQ(load_settings(f.store)["zz.unknown"], (json{{"nested", true}}));
}

TEST(SettingsTest, RefusedKeysLeaveTheFileAlone) {
  struct Case {
    std::string key;
    json value;
    std::string message;
  };
  // The always-on keys are refused for false, null and even true, their default. The two length
  // cases lie just outside the range: 0 bytes and 129 bytes.
  const std::vector<Case> cases = {
      {"general.autostart", false, "setting general.autostart is always on and cannot be changed"},
      {"general.autostart", true, "setting general.autostart is always on and cannot be changed"},
      {"notify.urgent", nullptr, "setting notify.urgent is always on and cannot be changed"},
      {"", 1, "invalid settings key"},
      {std::string(129, 'k'), 1, "invalid settings key"},
  };
  StoreFixture f;
  // Written without line breaks on purpose: a rewrite, even of the same member, would come out
  // indented and fail the text comparison below.
  put(f.store.settings_file, R"({"a": 1})");
  for (const auto& c : cases) {
    auto r = set_setting(f.store, c.key, c.value);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error(), AppError::make("E-SYS-002", c.message));
    EXPECT_EQ(slurp(f.store.settings_file), R"({"a": 1})");
  }
  // The longest accepted key, one byte shorter than the refused one, so the limit is tested from
  // both sides.
  EXPECT_TRUE(set_setting(f.store, std::string(128, 'k'), 1));
}

// The install folder is never set to one other local users can write; other texts are kept.
TEST(SettingsTest, AnInstallFolderOtherUsersCanWriteIsRefused) {
  TestState t;
  const fs::path shared = t.dir / "shared";
  fs::create_directories(shared / "apps");
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  for (const fs::path& folder : {shared, shared / "apps", shared / "new"}) {
    auto refused = t.run(platform_settings_set(*t, "storage.install_dir", folder.string()));
    ASSERT_FALSE(refused) << folder;
    EXPECT_EQ(refused.error().code, "E-SYS-002");
    EXPECT_EQ(refused.error().message,
              "install folder refused: " + shared.string() + " can be written by other users (mode 0777)");
  }
  EXPECT_FALSE(fs::exists(t->store.settings_file));
  for (const std::string& kept : {(t.dir / "mine").string(), std::string("relative/apps")}) {
    ASSERT_TRUE(t.run(platform_settings_set(*t, "storage.install_dir", kept))) << kept;
    EXPECT_EQ(get_setting_string(t->store, "storage.install_dir"), kept);
  }
}

TEST(SettingsTest, AFileThatCannotBeReadNowIsNeitherOverwrittenNorChanged) {
  StoreFixture f;
  // A link to itself: the system refuses to open it, as it refuses a file without permission.
  fs::create_symlink(f.store.settings_file.filename(), f.store.settings_file);
  // The read fails with something other than "no such file", so update_settings stops before it
  // edits, renames or writes.
  auto r = set_setting(f.store, "general.language", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-SET-010");
  // The code is that of a failed settings write, but the message is still the one of the read,
  // which names the real cause.
  EXPECT_THAT(r.error().message, ::testing::StartsWith("read " + f.store.settings_file.string() + ": "));
  // is_symlink looks at the link itself. Following it would fail, because it leads back to itself.
  EXPECT_TRUE(fs::is_symlink(f.store.settings_file));
  // One entry in the folder means that neither a set-aside copy nor a temporary file was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.tmp.path()), fs::directory_iterator()), 1);
}

// Something in the settings file's place that can never be read (a folder, a pipe, a file
// larger than any settings file may be) must not lock the settings: it is kept aside and the
// change is written.
TEST(SettingsTest, WhatCanNeverBeReadIsKeptAsideAndTheChangeWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "not a regular file"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"oversized file",
       [](const fs::path& p) {
         put(p, "{}");
         fs::resize_file(p, kMaxStoredFileBytes + 1);
       },
       "larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    LogCapture logs;
    auto clock = platform::fake::FakeClock(*parse_rfc3339("2024-03-04T05:06:07Z"));
    c.plant(f.store.settings_file);
    EXPECT_EQ(load_settings(f.store), default_settings());
    EXPECT_THAT(logs.matching("[warn] core: settings.json unreadable, using defaults: E-SYS-001: read "),
                ElementsAre(::testing::HasSubstr(c.reason)));

    ASSERT_TRUE(set_setting(f.store, "update.channel", "beta", clock));
    EXPECT_EQ(get_setting_string(f.store, "update.channel"), "beta");
    EXPECT_TRUE(fs::exists(f.tmp / "settings.json.corrupt-20240304T050607Z"));
    EXPECT_THAT(logs.matching("[warn] core: settings.json: held no settings (E-SYS-001: read "),
                ElementsAre(::testing::HasSubstr("; kept as settings.json.corrupt-20240304T050607Z")));
  }
}

// Values that would make the file larger than any reader takes are refused with the limit,
// and the settings stay as they were: readable and writable.
TEST(SettingsTest, AWriteThatWouldOutgrowTheReadLimitIsRefused) {
  StoreFixture f;
  // One such value fits and two do not: 2 * (33554432 + 1024) = 67110912 bytes, which is 2048 over
  // the limit of 67108864 even before keys and punctuation.
  const std::size_t half = kMaxStoredFileBytes / 2 + 1024;
  // Already in the layout the writer produces, so that the text can be compared again after a
  // later successful change.
  const std::string before = "{\n  \"big.one\": \"" + std::string(half, 'v') + "\"\n}";
  put(f.store.settings_file, before);

  auto r = set_setting(f.store, "big.two", std::string(half, 'w'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-SET-010");
  EXPECT_THAT(r.error().message, ::testing::MatchesRegex("write .*settings.json: [0-9]+ bytes, more than the "
                                                         "67108864 bytes a stored file may hold"));
  EXPECT_EQ(slurp(f.store.settings_file), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(f.tmp.path()), fs::directory_iterator()), 1) << "nothing kept aside";

  // A small change still goes through, which shows that the refused one left a file that can be
  // read and rewritten.
  ASSERT_TRUE(set_setting(f.store, "general.language", "en"));
  const std::string after = slurp(f.store.settings_file);
  // Dropping the last two characters, the newline and the closing brace, leaves the point where
  // the next member is appended. "general.language" sorts after "big.one", so it must follow
  // there.
  EXPECT_TRUE(after.starts_with(before.substr(0, before.size() - 2) + ",\n  \"general.language\": \"en\""))
      << "both kept";
}

TEST(SettingsTest, AFileWithoutSettingsIsKeptAsideBeforeTheWrite) {
  // One text for each branch that leads to a set-aside: the first is cut off and does not parse,
  // the second parses but is an array.
  for (const char* content : {"{\"general.language\": \"en\",", "[\"not\", \"an\", \"object\"]"}) {
    SCOPED_TRACE(content);
    StoreFixture f;
    LogCapture logs;
    // The fixed time decides the name of the copy: 2024-03-04T05:06:07Z becomes the suffix
    // 20240304T050607Z.
    auto clock = platform::fake::FakeClock(*parse_rfc3339("2024-03-04T05:06:07Z"));
    put(f.store.settings_file, content);

    ASSERT_TRUE(set_setting(f.store, "update.channel", "beta", clock));
    const fs::path aside = f.tmp / "settings.json.corrupt-20240304T050607Z";
    EXPECT_EQ(slurp(aside), content);
    // Nothing is salvaged from the broken text: the language it mentions is not in the new file,
    // which holds just the changed key.
    EXPECT_EQ(json::parse(slurp(f.store.settings_file)), json::parse(R"({"update.channel": "beta"})"));
    auto warnings = logs.matching("[warn] core: settings.json: held no settings");
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("; kept as settings.json.corrupt-20240304T050607Z"));

    // A second broken file in the same second does not replace the first copy.
    put(f.store.settings_file, "garbage");
    // The clock has not moved, so the same name is wanted again. The copy gets "-2" appended and
    // the first one keeps its content.
    ASSERT_TRUE(set_setting(f.store, "update.channel", "dev", clock));
    EXPECT_EQ(slurp(aside), content);
    EXPECT_EQ(slurp(f.tmp / "settings.json.corrupt-20240304T050607Z-2"), "garbage");
  }
}

TEST(SettingsTest, AFailedWriteIsASettingsWriteError) {
  StoreFixture f;
  // The folder of the file is a dangling link: reading finds no file, creating it fails.
  fs::create_symlink(f.tmp / "gone", f.tmp / "dir");
  f.store.settings_file = f.tmp / "dir" / "settings.json";
  // The read counts as "no file", which is no error, so the change is accepted and the failure
  // comes from the write step.
  auto r = set_setting(f.store, "general.language", "en");
  ASSERT_FALSE(r);
  // The link itself occupies the name "dir", so creating a folder there reports that it exists,
  // although its target does not.
  EXPECT_EQ(r.error(),
            AppError::make("E-SET-010", "create " + (f.tmp / "dir").string() + ": File exists (os error 17)"));
}

TEST(SettingsTest, ABrokenLockRefusesWrites) {
  StoreFixture f;
  poison(f.store.write_lock);
  // The lock is asked for before the file is touched, so the refusal comes without a read and no
  // file appears.
  auto r = set_setting(f.store, "general.language", "en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::make("E-SYS-001", "settings lock poisoned"));
  EXPECT_FALSE(fs::exists(f.store.settings_file));
}

// Guards the lock around the whole read-modify-write. If it covered just the write, a thread could
// write back members it had read earlier and drop a key that another thread had added in between.
TEST(SettingsTest, ConcurrentChangesOfDifferentKeysAreAllKept) {
  StoreFixture f;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&f, t] {
      for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(set_setting(f.store, "k." + std::to_string(t), i));
    });
  }
  for (auto& t : threads) t.join();
  json file = json::parse(slurp(f.store.settings_file));
  // Each thread writes 0 to 9 in order to its own key, so every key must end at 9. A missing key
  // would show up as null and fail the comparison.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(file["k." + std::to_string(t)], kRounds - 1);
}

TEST(SettingsTest, FolderSettingsCountOnlyAsAbsolutePaths) {
  struct Case {
    json value;
    std::string install_dir;
    bool warns;
  };
  // The number is reported by get_setting_string, and the empty and relative texts by
  // get_folder_setting; both messages begin with the same words, so one pattern finds them. Null
  // means "not set" and is silent.
  const std::vector<Case> cases = {
      {"/srv/apps", "/srv/apps", false}, {42, "/opt/orvane", true},  // the wrong type is named
      {nullptr, "/opt/orvane", false},   {"", "/opt/orvane", true}, {"relative/apps", "/opt/orvane", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    StoreFixture f;
    LogCapture logs;
    ASSERT_TRUE(set_setting(f.store, "storage.install_dir", c.value));
    EXPECT_EQ(configured_install_dir(f.store.settings_file), c.install_dir);
    EXPECT_THAT(logs.matching("[warn] core: setting storage.install_dir ignored"), SizeIs(c.warns ? 1 : 0));
  }
  // With no file at all the path comes from the merged defaults, not from the fallback that served
  // the refused values above.
  StoreFixture f;
  EXPECT_EQ(configured_install_dir(f.store.settings_file), "/opt/orvane");
}

TEST(SettingsTest, ChannelFallsBackToStable) {
  StoreFixture f;
  EXPECT_EQ(configured_channel(f.store.settings_file), "stable");
  put(f.store.settings_file, R"({"update.channel": "beta"})");
  EXPECT_EQ(configured_channel(f.store.settings_file), "beta");
  // A null in the file hides the default of this key, so "stable" now comes from the fallback in
  // configured_channel. With no file it came from the merged defaults.
  put(f.store.settings_file, R"({"update.channel": null})");
  EXPECT_EQ(configured_channel(f.store.settings_file), "stable");
}

TEST(SettingsTest, LanguageIsTheTextSettingElseVi) {
  TestState t;
  EXPECT_EQ(ui_language(*t), "vi");
  // set_setting does not check the type of a value, so a number can be stored here, and the reader
  // has to cope with it.
  ASSERT_TRUE(set_setting(t->store, "general.language", 5));
  // Started after the change, so the single expected line can be matched against everything
  // captured during the read.
  LogCapture logs;
  EXPECT_EQ(ui_language(*t), "vi");
  EXPECT_THAT(logs.lines(), ElementsAre("[warn] core: setting general.language ignored: expected text, found number"));
  ASSERT_TRUE(set_setting(t->store, "general.language", "en"));
  EXPECT_EQ(ui_language(*t), "en");
}

TEST(SettingsTest, NotificationPauseAnswersOnlyAFutureTimeAndClearsAPastOne) {
  TestState t;  // now: 2024-05-06T07:00:00Z
  EXPECT_EQ(notification_pause_until(*t), std::nullopt);

  const std::string future = "2024-05-06T07:01:00Z";
  ASSERT_TRUE(set_setting(t->store, "notify.pause_until", future));
  EXPECT_EQ(notification_pause_until(*t), future);

  // Half past the first minute with an offset of two hours: 09:00:30.5+02:00 is 07:00:30.5 UTC,
  // 30.5 seconds ahead of the clock. The answer must be the stored text and not a normalized form
  // of it.
  const std::string offset_form = "2024-05-06 09:00:30.5+02:00";  // 07:00:30 UTC
  ASSERT_TRUE(set_setting(t->store, "notify.pause_until", offset_form));
  EXPECT_EQ(notification_pause_until(*t), offset_form);

  ASSERT_TRUE(set_setting(t->store, "notify.pause_until", "2024-05-06T06:59:00Z"));
  EXPECT_EQ(notification_pause_until(*t), std::nullopt);
  // The expired time becomes an explicit null; the member is not removed from the file.
  EXPECT_EQ(json::parse(slurp(t->store.settings_file)), json::parse(R"({"notify.pause_until": null})"));

  // A text that does not parse gives no answer and returns before the clearing step, so it is
  // still in the file afterwards.
  ASSERT_TRUE(set_setting(t->store, "notify.pause_until", "tomorrow"));
  EXPECT_EQ(notification_pause_until(*t), std::nullopt);
  EXPECT_EQ(get_setting(t->store, "notify.pause_until"), "tomorrow");
}

// A clock that lets a test act between the pause check's read of the setting and its write.
class HookClock final : public platform::Clock {
 public:
  HookClock(std::chrono::system_clock::time_point now, std::function<void()> on_read)
      : now_(now), on_read_(std::move(on_read)) {}
  std::chrono::system_clock::time_point now_utc() const override {
    // Takes the hook out before calling it, so it runs on the first reading alone and a clock
    // reading inside the hook would not start it again.
    if (on_read_) std::exchange(on_read_, nullptr)();
    return now_;
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }

 private:
  std::chrono::system_clock::time_point now_;
  // Mutable because now_utc is const in the interface, yet has to use up the hook.
  mutable std::function<void()> on_read_;
};

TEST(SettingsTest, AnExpiredPauseIsNotClearedOnceANewOneWasStored) {
  TempDir tmp;
  const std::string expired = "2024-05-06T06:00:00Z";
  const std::string renewed = "2024-05-06T09:00:00Z";
  AppStateDeps deps;
  DataDirs dirs{tmp / "local", tmp / "pd"};
  // The interface stores a new pause while the check is deciding that the old one is over.
  deps.clock = std::make_shared<HookClock>(*parse_rfc3339("2024-05-06T07:00:00Z"), [&] {
    // Writes the file directly, as a competing change would leave it. At this point the pause
    // check has read the old text but has not yet taken the write lock.
    ASSERT_TRUE(write_json_pretty(dirs.settings_file(), json{{"notify.pause_until", renewed}}));
  });
  AppState state(dirs, deps);
  ASSERT_TRUE(write_json_pretty(dirs.settings_file(), json{{"notify.pause_until", expired}}));

  // The check read 06:00, which is over at 07:00, so it answers nothing. Under the lock it then
  // finds the text for 09:00 in place of the one it read and declines to write. The new pause
  // counts from the next call on.
  EXPECT_EQ(notification_pause_until(state), std::nullopt);
  EXPECT_EQ(get_setting_string(state.store, "notify.pause_until"), renewed);
}

TEST(SettingsTest, CommandRunsShellHooksOnlyAfterASuccessfulChange) {
  // The counter and the list are declared ahead of the state whose hooks refer to them, so they
  // outlive it.
  int tray_refreshes = 0;
  std::vector<std::string> hotkeys;
  TestState::Options options;
  options.shell_hooks.refresh_tray = [&] { ++tray_refreshes; };
  options.shell_hooks.register_quick_hotkey = [&](const std::string& combo) {
    hotkeys.push_back(combo);
    return std::pair{false, true};  // a conflict does not change the answer
  };
  TestState t(std::move(options));

  struct Step {
    std::string key;
    json value;
    int refreshes;
    std::vector<std::string> hotkeys;
  };
  // The expected refreshes and hotkeys are running totals, not counts for one step. "notify.news"
  // adds nothing, and the null hotkey is stored without a registration because it is not a text.
  const std::vector<Step> steps = {
      {"general.language", "en", 1, {}},
      {"notify.pause_until", "2030-01-01T00:00:00Z", 2, {}},
      {"notify.news", false, 2, {}},
      {"quick.hotkey", "Ctrl+Shift+K", 2, {"Ctrl+Shift+K"}},
      {"quick.hotkey", nullptr, 2, {"Ctrl+Shift+K"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.key + "=" + s.value.dump());
    auto r = t.run(platform_settings_set(*t, s.key, s.value));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(get_setting(t->store, s.key), s.value);
    EXPECT_EQ(tray_refreshes, s.refreshes);
    EXPECT_EQ(hotkeys, s.hotkeys);
  }

  auto refused = t.run(platform_settings_set(*t, "notify.urgent", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "E-SYS-002: setting notify.urgent is always on and cannot be changed");
  // A refused "notify.urgent" would not refresh the tray in any case. The language change behind a
  // broken lock is the telling one: it would refresh if it succeeded, and the total below must
  // still be 2.
  poison(t->store.write_lock);
  refused = t.run(platform_settings_set(*t, "general.language", "fr"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "E-SYS-001: settings lock poisoned");
  EXPECT_EQ(tray_refreshes, 2);
}

// Covers the checks for an unset hook: one key that would refresh the tray and one that would
// register a hotkey are both stored when there is nothing to call.
TEST(SettingsTest, CommandWorksWithoutShellHooks) {
  TestState t;
  EXPECT_TRUE(t.run(platform_settings_set(*t, "general.language", "en")));
  EXPECT_TRUE(t.run(platform_settings_set(*t, "quick.hotkey", "Alt+Q")));
  auto all = t.run(platform_settings_get(*t));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["quick.hotkey"], "Alt+Q");
}

}  // namespace
}  // namespace orvane
