/*
 * Checks the tray's behaviour in four groups: the pause end across time zones, the menu entries,
 * the stop confirmation and clicks on the icon. The fixtures drive the handlers directly and then
 * read what the test shell, the emitter, the log and the settings recorded. A settable clock makes
 * the pause ends and the 300 ms guard exact. Stops go through exit effects that only record. Work
 * that the handlers put on threads of their own is awaited with `eventually`.
 */
#include "shell/tray_actions.h"

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/test_eventually.h"
#include "core/test_log_capture.h"
#include "jobs/job_service.h"
#include "shell/quick_panel.h"
#include "shell/test_tray.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::ScopedTimeZone;
using orvane::testing::TrayTest;

// Builds the instant from calendar days in UTC, so the zone that a test sets has no influence on
// its inputs.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return std::chrono::sys_days(std::chrono::year{y} / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

TEST(PauseUntilTomorrow, NextMorningAtEightLocalAcrossZonesAndClockChanges) {
  // `now` and `expected` are both in UTC; only the calculation between them depends on `zone`. For
  // the first case 16:59Z is 23:59 on the 15th, and 08:00 on the 16th is 01:00Z.
  struct Case {
    const char* what;
    const char* zone;
    SystemTime now;
    std::string expected;
  };
  // "XST-7" is seven hours east of UTC. "ABC3DEF,M3.2.0/8,M11.1.0/8": clocks go forward at
  // 08:00 (08:00 never happens that day) and back at 08:00 daylight time. "GHI3JKL,M3.2.0,M11.1.0/9":
  // back at 09:00 daylight time, so 08:00 happens twice.
  const Case cases[] = {
      {"23:59 local", "XST-7", utc(2026, 12, 15, 16, 59, 0), "2026-12-16T01:00:00Z"},
      {"04:59:59 local: the same morning", "XST-7", utc(2026, 12, 15, 21, 59, 59), "2026-12-16T01:00:00Z"},
      {"05:00:00 local: the next morning", "XST-7", utc(2026, 12, 15, 22, 0, 0), "2026-12-17T01:00:00Z"},
      {"01:30 local", "XST-7", utc(2026, 12, 15, 18, 30, 0), "2026-12-16T01:00:00Z"},
      {"across a month end", "UTC0", utc(2026, 12, 31, 12, 0, 0), "2027-01-01T08:00:00Z"},
      // 8 Mar 2026 is the second Sunday of March.
      {"08:00 does not exist: ten hours on", "ABC3DEF,M3.2.0/8,M11.1.0/8", utc(2026, 3, 7, 23, 0, 0),
       "2026-03-08T09:00:00Z"},
      {"the day after the change", "ABC3DEF,M3.2.0/8,M11.1.0/8", utc(2026, 3, 8, 23, 0, 0), "2026-03-09T10:00:00Z"},
      // 1 Nov 2026 is the first Sunday of November: the earlier 08:00 is still daylight time.
      {"08:00 happens twice: the earlier", "GHI3JKL,M3.2.0,M11.1.0/9", utc(2026, 10, 31, 23, 0, 0),
       "2026-11-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, since localtime_r and mktime take the zone from the process and not
    // from an argument.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_rfc3339_utc(pause_until_tomorrow(c.now)), c.expected) << c.what;
  }
}

struct TrayMenuTest : ::testing::Test {
  TrayTest t;
  // The payloads in the order of sending, so back() is the event of the latest call.
  std::vector<json> actions() { return t.state.emitter->payloads("platform://tray-action"); }
};

TEST_F(TrayMenuTest, EntriesOpenTheMainWindowAtTheirRoutesAndReportTheAction) {
  struct Case {
    std::string id;
    std::string hash;  // the main window's hash afterwards ("" when not navigated)
    json action;
  };
  // "open" passes no route, so the window's hash stays empty and the event has no "route" key.
  // Only cloud, credit and notifications repeat their route in the event.
  const Case cases[] = {
      {"open", "", {{"action", "open-launcher"}}},
      {"quick", "#/palette", {{"action", "open-palette"}}},
      {"cloud", "#/cloud", {{"action", "open-launcher"}, {"route", "/cloud"}}},
      {"credit", "#/credit", {{"action", "open-launcher"}, {"route", "/credit"}}},
      {"notifications", "#/notifications", {{"action", "open-launcher"}, {"route", "/notifications"}}},
      {"settings", "#/settings", {{"action", "open-settings"}}},
      {"report", "#/report", {{"action", "open-report"}}},
  };
  for (const auto& c : cases) {
    t.shell->add_window({.label = "main"});
    handle_tray_menu(*t.state, c.id);
    EXPECT_EQ(t.shell->window("main")->hash, c.hash) << c.id;
    EXPECT_TRUE(t.shell->window("main")->visible) << c.id;
    EXPECT_EQ(actions().back(), c.action) << c.id;
  }
  // Ids that no branch handles must fall through without an event, so the count is compared and
  // not the last payload.
  const auto before = actions().size();
  handle_tray_menu(*t.state, "pause");  // the submenu's own title has no meaning
  handle_tray_menu(*t.state, "quit");
  EXPECT_EQ(actions().size(), before);
}

TEST_F(TrayMenuTest, PauseEntriesStoreUtcSecondsLogAndRefreshAndResumeClears) {
  orvane::testing::LogCapture logs;
  // The extra half second shows that the stored end has whole seconds: 18:00:00.5 plus one hour is
  // written as 19:00:00Z.
  t.state.clock->set_utc(utc(2026, 12, 15, 18, 0, 0) + 500ms);
  handle_tray_menu(*t.state, "pause-1h");
  EXPECT_EQ(actions().back(), (json{{"action", "pause-set"}, {"until", "2026-12-15T19:00:00Z"}}));
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), "2026-12-15T19:00:00Z");
  EXPECT_EQ(logs.matching("pause.set"),
            std::vector<std::string>{"[info] tray: pause.set {until: 2026-12-15T19:00:00Z}"});
  // Index 5 is the pause submenu, after open, quick, notifications, cloud and credit. Its first
  // entry shows whether the menu was rebuilt: "resume" during a pause, "pause-1h" without one.
  EXPECT_EQ(t.tray().menu[5].submenu.front().id, "resume");

  // The clock stands still, so each pause counts from 15 December 18:00 and replaces the one
  // before; the ends do not add up.
  handle_tray_menu(*t.state, "pause-3d");
  EXPECT_EQ(actions().back()["until"], "2026-12-18T18:00:00Z");
  handle_tray_menu(*t.state, "pause-7d");
  EXPECT_EQ(actions().back()["until"], "2026-12-22T18:00:00Z");
  {
    // 18:00Z is 01:00 on the 16th in this zone. That is before 05:00, so the pause ends the same
    // morning at 08:00 local, which is 01:00Z.
    ScopedTimeZone zone("XST-7");
    handle_tray_menu(*t.state, "pause-tomorrow");
    EXPECT_EQ(actions().back()["until"], "2026-12-16T01:00:00Z");
  }

  handle_tray_menu(*t.state, "resume");
  EXPECT_EQ(actions().back(), (json{{"action", "pause-clear"}}));
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), nullptr);
  EXPECT_EQ(logs.matching("pause.set").back(), "[info] tray: pause.set {until: null}");
  EXPECT_EQ(t.tray().menu[5].submenu.front().id, "pause-1h");

  // A settings file that cannot be written: no event, nothing else.
  const auto count = actions().size();
  // A directory in the file's place makes the write fail. Both the pause and the resume must then
  // return before their event.
  std::filesystem::remove(t.state->store.settings_file);
  std::filesystem::create_directory(t.state->store.settings_file);
  handle_tray_menu(*t.state, "pause-1h");
  handle_tray_menu(*t.state, "resume");
  EXPECT_EQ(actions().size(), count);
}

// Exit effects that only record, so that a stop does not end the test.
struct RecordedExit {
  // Shared, because ExitDeps is copied into threads and callbacks; every copy counts in the same
  // place.
  std::shared_ptr<std::atomic<int>> threads = std::make_shared<std::atomic<int>>(0);
  ExitDeps deps() const {
    ExitDeps d;
    d.sleep = [](std::chrono::milliseconds) {};
    d.end_process = [](int) {};
    // Reports success without running the function it is given, so a test sees that the shutdown
    // asked for a thread while none of that work happens.
    d.start_thread = [threads = threads](std::function<void()>) {
      ++*threads;
      return true;
    };
    return d;
  }
};

// A link with a fixed list of connected applications that keeps each broadcast as its name, a
// blank and the JSON text. The mutex guards the events because a broadcast may come from another
// thread than the test's.
class NamedLink final : public AppLink {
 public:
  explicit NamedLink(std::vector<std::string> apps) : apps_(std::move(apps)) {}
  std::string name() const override { return "test"; }
  void send_app_close(std::string_view, const json&) override {}
  void broadcast_event(std::string_view name, const json& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> connected_app_names() override { return apps_; }
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::vector<std::string> apps_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

struct StopTest : ::testing::Test {
  static orvane::testing::TestState::Options with_jobs() {
    orvane::testing::TestState::Options o;
    // unfinished_jobs counts only in a real JobService, so the state needs one. Its work coroutine
    // ends at once, and the jobs keep the state that the test gave them.
    o.make_jobs = jobs::job_service_factory(
        [](std::shared_ptr<jobs::JobService>, std::string) -> asio::awaitable<void> { co_return; });
    return o;
  }
  TrayTest t{with_jobs()};
  RecordedExit exit;

  // The link is returned as well as stored, so that a test can read the broadcasts after the stop.
  std::shared_ptr<NamedLink> connect(std::vector<std::string> apps) {
    auto link = std::make_shared<NamedLink>(std::move(apps));
    (void)t.state->ipc_server.store(link);
    return link;
  }
  // Puts a record straight into the job table under its lock. The state is given as text, for
  // example "queued", and nothing is downloaded or installed.
  void add_job(const std::string& id, const std::string& state) {
    auto* service = dynamic_cast<jobs::JobService*>(t.state->jobs.get());
    ASSERT_NE(service, nullptr);
    jobs::JobRecord record;
    record.snap.jobId = id;
    record.snap.targetId = "app-" + id;
    record.snap.kind = jobs::JobKind::install;
    record.snap.state = jobs::job_state_from_text(state);
    auto table = service->lock_table();
    jobs::insert_into_table(**table, std::move(record));
  }
  // Without a name the manifest is still written but lacks the "name" key, which is the case where
  // the display name falls back to the id.
  void write_machine_manifest(const std::string& id, std::optional<std::string> name) {
    json m{{"id", id}, {"exe", "/opt/" + id + "/run"}};
    if (name) m["name"] = *name;
    std::filesystem::create_directories(t.state->dirs.machine_apps_dir());
    ASSERT_TRUE(write_file_atomic(t.state->dirs.machine_apps_dir() / (id + ".json"), m.dump()));
  }
};

// Finished jobs, whether they succeeded or failed, must not hold up a stop: there is no dialog and
// no event, and exactly one thread is asked for.
TEST_F(StopTest, NothingConnectedAndNothingUnfinishedStopsAtOnce) {
  add_job("a", "installed");
  add_job("b", "failed");
  stop_confirmation(*t.state, exit.deps());
  EXPECT_TRUE(t.state->stopping.load());
  EXPECT_EQ(*exit.threads, 1);
  EXPECT_TRUE(t.shell->dialogs().empty());
  EXPECT_TRUE(t.state.emitter->payloads("platform://tray-action").empty());
}

TEST_F(StopTest, TheDialogNamesTheApplicationsAndTheDownloadsAndAConfirmationStops) {
  t.set("general.language", "en");
  write_machine_manifest("kestro", "Kestro Studio");
  write_machine_manifest("vantel", std::nullopt);
  const std::string long_name(100, 'x');
  // The first name is no valid application id, so no manifest is looked up for it and its text is
  // shown as it came, apart from the line feed and the length.
  auto link = connect({"../<b>bold</b>\nname" + long_name, "kestro", "vantel"});
  add_job("a", "downloading");
  add_job("b", "queued");
  add_job("c", "installed");
  stop_confirmation(*t.state, exit.deps());

  ASSERT_EQ(t.shell->dialogs().size(), 1u);
  const auto dialog = t.shell->dialogs().front();
  EXPECT_EQ(dialog.title, "Stop orvane for now?");
  EXPECT_EQ(dialog.confirm_label, "Stop for now");
  EXPECT_EQ(dialog.cancel_label, "Cancel");
  // The part before the filler has 19 characters, with the line feed now a blank. That leaves 45
  // of the 64 for the filler, and the ellipsis follows as an extra character.
  const std::string shown_odd = "../<b>bold</b> name" + std::string(64 - 19, 'x') + "\xE2\x80\xA6";
  // The message says two downloads because the installed job is finished; "vantel" appears by its
  // id, as its manifest has no name.
  EXPECT_EQ(dialog.message, "These apps need orvane: " + shown_odd + ", Kestro Studio, vantel" +
                                ". If you stop now they switch to offline use, and Cloud, Credit AI and plugins are "
                                "off until orvane runs again.\n\n2 downloads will pause.\n\norvane starts again when "
                                "you open an app or next sign in to your computer.");
  // The event is already out while the question is open, yet nothing is stopping until the answer
  // arrives.
  EXPECT_EQ(t.state.emitter->payloads("platform://tray-action"), (std::vector<json>{{{"action", "quit-temporarily"}}}));
  EXPECT_FALSE(t.state->stopping.load());

  ASSERT_TRUE(t.shell->answer_dialog(true));
  EXPECT_TRUE(t.state->stopping.load());
  EXPECT_EQ(link->events(), std::vector<std::string>{R"(launcher.shutdown {"reason":"pause"})"});
}

// A paused job counts as unfinished, hence two. With no application line the message starts
// directly with the downloads, and without a language setting the texts are expected in
// Vietnamese.
TEST_F(StopTest, DownloadsAloneStartTheMessageAndACancelKeepsRunning) {
  add_job("a", "downloading");
  add_job("b", "paused");
  stop_confirmation(*t.state, exit.deps());
  ASSERT_EQ(t.shell->dialogs().size(), 1u);
  EXPECT_EQ(
      t.shell->dialogs().front().message,
      "Đang tải 2 mục sẽ tạm dừng.\n\norvane tự chạy lại khi bạn mở một ứng dụng hoặc đăng nhập máy tính lần sau.");
  EXPECT_EQ(t.shell->dialogs().front().confirm_label, "Dừng tạm thời");
  ASSERT_TRUE(t.shell->answer_dialog(false));
  EXPECT_FALSE(t.state->stopping.load());

  // The menu entry does the same on a thread of its own.
  handle_tray_menu(*t.state, "stop", exit.deps());
  // The entry's thread is detached and cannot be joined, so the test waits for its dialog. The
  // count is two because the answered dialog stays in the list.
  ASSERT_TRUE(orvane::testing::eventually([&] { return t.shell->dialogs().size() == 2; }));
}

struct TrayClickTest : ::testing::Test {
  TrayTest t;
  // The click handler takes the shared pointer, unlike the menu handler, which takes a reference.
  std::shared_ptr<AppState> state() { return t.state.state; }
  void panel(bool visible) { t.shell->add_window({.label = "quick-panel", .visible = visible}); }
};

TEST_F(TrayClickTest, LeftClickTogglesThePanelExceptRightAfterItHidItself) {
  panel(true);
  // The rectangle is x, y, width and height in that order; the checks on the first and the last
  // value would catch a shifted index.
  platform::TrayIconEvent left{platform::TrayClick::left, std::array<double, 4>{1500, 1040, 24, 40}};
  handle_tray_icon_event(state(), left);
  EXPECT_FALSE(t.shell->window("quick-panel")->visible);
  const auto rect = t.state->tray_icon_rect.load().value_or(std::nullopt);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->x, 1500);
  EXPECT_EQ(rect->height, 40);

  // The panel hid itself on losing the focus: a click within 300 ms leaves it hidden.
  set_panel_hidden_at(t.state.clock->now_steady());
  t.state.clock->advance(299ms);
  handle_tray_icon_event(state(), left);
  EXPECT_FALSE(t.shell->window("quick-panel")->visible);
  // One more millisecond makes exactly 300, which is no longer inside the guard, so the same click
  // now shows the panel.
  t.state.clock->advance(1ms);
  handle_tray_icon_event(state(), left);
  EXPECT_TRUE(t.shell->window("quick-panel")->visible);

  // Other buttons do nothing; a double click opens the main window.
  for (auto click : {platform::TrayClick::right, platform::TrayClick::middle}) {
    handle_tray_icon_event(state(), {click, std::nullopt});
  }
  EXPECT_TRUE(t.shell->window("quick-panel")->visible);
  EXPECT_FALSE(t.shell->window("main")->visible);
  // Opening the main window also leaves the quick panel hidden, which is why both windows are
  // checked.
  handle_tray_icon_event(state(), {platform::TrayClick::double_left, std::nullopt});
  EXPECT_TRUE(t.shell->window("main")->visible);
  EXPECT_FALSE(t.shell->window("quick-panel")->visible);
  EXPECT_EQ(t.state.emitter->payloads("platform://tray-action").back(), (json{{"action", "open-launcher"}}));
}

// The moment of the last hide is read without the state object, so one set by another test could
// still apply here; the clock is moved on first. The panel is created on a thread, hence the wait.
TEST_F(TrayClickTest, WithoutAPanelALeftClickCreatesIt) {
  t.state.clock->advance(1s);  // well past any earlier hide
  handle_tray_icon_event(state(), {platform::TrayClick::left, std::nullopt});
  ASSERT_TRUE(orvane::testing::eventually([&] {
    auto p = t.shell->window("quick-panel");
    return p && p->visible;
  }));
}

}  // namespace
}  // namespace orvane::shell
