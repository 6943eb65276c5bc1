/*
 * Tests the gate alone with hand-made limits, conditions and instants, then the whole path with a
 * fake shell and a clock moved by hand. The gate tests need no application state, as all that the
 * decision depends on is passed in. In the path tests each step inherits the window, limiter and
 * notices left by the steps before it, so their order cannot be changed freely.
 */
#include "shell/os_notification.h"

#include <gtest/gtest.h>

#include "core/test_log_capture.h"
#include "shell/test_tray.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock::time_point;
using orvane::testing::TrayTest;

// A braced list is evaluated from left to right, so the id is built before kind is moved away:
// "update" gives the id "n-update".
OsNotification notice(std::string kind, bool important = false) {
  return OsNotification{"n-" + kind, std::move(kind), "Title", "Body", std::nullopt, important};
}

TEST(NoticeGate, KindsSettingsWindowAndPause) {
  struct Case {
    const char* what;
    OsNotification n;
    NoticeConditions c;
    bool shown;
  };
  const NoticeConditions open{};
  // The urgent row fills the conditions by position: window in view, paused, and all three
  // switches off. The other rows change one condition and keep the defaults for the rest.
  const Case cases[] = {
      {"update, nothing against it", notice("update"), open, true},
      {"new-app, nothing against it", notice("new-app"), open, true},
      {"unknown kind", notice("promo"), open, false},
      {"urgent with everything against it", notice("urgent"), {true, true, false, false, false}, true},
      {"main window in view", notice("update"), {.main_in_view = true}, false},
      {"main window in view, important", notice("new-app", true), {.main_in_view = true}, false},
      {"toasts off", notice("update", true), {.allow_all = false}, false},
      {"updates off", notice("update"), {.allow_updates = false}, false},
      {"updates off, important", notice("update", true), {.allow_updates = false}, true},
      {"news off, important", notice("new-app", true), {.allow_news = false}, false},
      {"paused", notice("update"), {.paused = true}, false},
      {"paused, important update", notice("update", true), {.paused = true}, true},
      {"paused, important new-app", notice("new-app", true), {.paused = true}, true},
  };
  for (const auto& c : cases) {
    // Fresh limits for each row, or an earlier row of the same kind would hold back the later one.
    ToastLimits limits;
    EXPECT_EQ(admit_notice(limits, c.n, c.c, Steady{} + 10h), c.shown) << c.what;
    EXPECT_EQ(limits.last_by_key.size(), c.shown ? 1u : 0u) << c.what;  // only shown ones count
  }
}

TEST(NoticeGate, OnePerKindEveryTenMinutesAndThreeAnHour) {
  // Shared by the calls below, whose conditions are all defaults, so only the recorded instants
  // decide.
  ToastLimits limits;
  const Steady t0 = Steady{} + 10h;
  EXPECT_TRUE(admit_notice(limits, notice("update"), {}, t0));
  EXPECT_FALSE(admit_notice(limits, notice("update"), {}, t0 + 5min));
  EXPECT_TRUE(admit_notice(limits, notice("new-app"), {}, t0 + 5min));  // its own kind
  // Ten minutes exactly is enough. It also shows that the refusal at five minutes left no trace,
  // as otherwise only five minutes would have passed.
  EXPECT_TRUE(admit_notice(limits, notice("update"), {}, t0 + 10min));
  // Three in the hour now: a fourth is held back, an urgent one still shows and is not counted.
  EXPECT_FALSE(admit_notice(limits, notice("new-app"), {}, t0 + 20min));
  EXPECT_TRUE(admit_notice(limits, notice("urgent"), {}, t0 + 20min));
  // A second urgent notice at the same instant passes, so no interval applies to that kind.
  EXPECT_TRUE(admit_notice(limits, notice("urgent"), {}, t0 + 20min));
  EXPECT_EQ(limits.recent.size(), 3u);
  // An hour after the first, it leaves the window.
  EXPECT_FALSE(admit_notice(limits, notice("new-app"), {}, t0 + 59min));
  // The notice from t0 drops out, those from minutes 5 and 10 stay, and this one makes three
  // again.
  EXPECT_TRUE(admit_notice(limits, notice("new-app"), {}, t0 + 60min));
  EXPECT_EQ(limits.recent.size(), 3u);
  // A last instant in the future (clock oddities) holds the kind back.
  ToastLimits odd;
  // Now lies an hour before the recorded instant, so the notice is refused although none was shown
  // in the past ten minutes.
  odd.last_by_key["update"] = t0 + 1h;
  EXPECT_FALSE(admit_notice(odd, notice("update"), {}, t0));
}

TEST(OsNotificationPath, ShowsUnderTheIdentifierAndAClickLeadsToTheTarget) {
  TrayTest t;
  orvane::testing::LogCapture logs;
  OsNotification n{"42", "update", "A & B <i>", "x < y", "/settings", false};
  EXPECT_TRUE(show_os_notification(*t.state, n));
  ASSERT_EQ(t.shell->notices().size(), 1u);
  EXPECT_EQ(t.shell->notices()[0].app_id, "app.orvane.launcher");
  EXPECT_EQ(t.shell->notices()[0].title, "A & B <i>");  // plain text; the shell escapes for markup servers
  EXPECT_EQ(t.shell->notices()[0].body, "x < y");

  // The click also makes the main window visible, which the next refusal relies on.
  ASSERT_TRUE(t.shell->click_notice(0));
  EXPECT_EQ(t.shell->window("main")->hash, "#/settings");
  EXPECT_TRUE(t.shell->window("main")->visible);
  EXPECT_EQ(t.state.emitter->payloads("platform://notification-clicked"),
            (std::vector<json>{{{"id", "42"}, {"target", "/settings"}}}));

  // Now the main window is in view: an update is held back; urgent shows. Its target is no
  // route: the window opens as it is, and the event carries the target as given.
  EXPECT_FALSE(show_os_notification(*t.state, notice("update")));
  // Visible but minimised counts as out of view; with the clock eleven minutes on, the update's
  // own interval is over as well.
  t.shell->add_window({.label = "main", .visible = true, .minimized = true});
  t.state.clock->advance(11min);
  EXPECT_TRUE(show_os_notification(*t.state, notice("update")));
  OsNotification urgent{"u", "urgent", "T", "B", "settings", false};
  EXPECT_TRUE(show_os_notification(*t.state, urgent));
  // Index 2 is the urgent notice: the two updates came before it, and the refused one never
  // reached the shell.
  ASSERT_TRUE(t.shell->click_notice(2));
  EXPECT_EQ(t.shell->window("main")->hash, "");
  EXPECT_EQ(t.state.emitter->payloads("platform://notification-clicked").back(),
            (json{{"id", "u"}, {"target", "settings"}}));

  // A pause holds back what is not important.
  t.set("notify.pause_until", "2030-01-01T00:00:00Z");
  // Puts the main window out of view, so that the pause alone decides the next two calls.
  t.shell->add_window({.label = "main"});
  t.state.clock->advance(11min);
  EXPECT_FALSE(show_os_notification(*t.state, notice("new-app")));
  // Passes at the same instant as the refusal above because a refused notice is not recorded.
  EXPECT_TRUE(show_os_notification(*t.state, notice("new-app", true)));

  // The service fails: a warning, false, and the limit still counts it.
  t.shell->fail(platform::fake::FakeShell::Op::show_notification, "no notification service");
  // Two updates and one new-app have filled the hour; an urgent notice skips that limit, so the
  // false must come from the service.
  EXPECT_FALSE(show_os_notification(*t.state, notice("urgent")));
  EXPECT_EQ(logs.matching("toast failed").back(), "[warn] core: toast failed: no notification service");
}

TEST(OsNotificationPath, TheCommandDecodesItsRecordAndAPoisonedLimiterShowsNothing) {
  TrayTest t;
  // The conversion runs from_json: the extra key is ignored, the absent target stays empty and
  // important becomes false.
  OsNotification decoded = json{{"id", "1"}, {"kind", "urgent"}, {"title", "t"}, {"body", "b"}, {"extra", 1}};
  EXPECT_EQ(decoded, (OsNotification{"1", "urgent", "t", "b", std::nullopt, false}));
  // Here "body" is missing; in the next check "id" is a number, which is not turned into text.
  EXPECT_THROW((void)json({{"id", "1"}, {"kind", "urgent"}, {"title", "t"}}).get<OsNotification>(), json::exception);
  EXPECT_THROW((void)json({{"id", 1}, {"kind", "urgent"}, {"title", "t"}, {"body", "b"}}).get<OsNotification>(),
               json::exception);
  EXPECT_EQ(t.state.run(platform_show_os_notification(*t.state, decoded)), json(true));

  try {
    // The exception leaves the block while the guard is held, and that poisons the limiter for
    // later callers.
    auto held = t.state->toast_limits.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  // The same urgent record was answered with true before, so only the lock can be what refuses it
  // now.
  EXPECT_EQ(t.state.run(platform_show_os_notification(*t.state, decoded)), json(false));
}

}  // namespace
}  // namespace orvane::shell
