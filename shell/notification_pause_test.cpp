#include "shell/notification_pause.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/test_log_capture.h"
#include "shell/test_tray.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orvane::testing::TrayTest;

TEST(NotificationPause, StoresRfc3339TextAsGivenAndExpiresByItself) {
  TrayTest t;  // now: 2024-05-06T07:00:00Z
  orvane::testing::LogCapture logs;
  for (const char* text : {"2024-05-06T07:01:00Z", "2024-05-06T09:30:00.123+02:00", "2024-05-06t06:00:00-03:30"}) {
    ASSERT_EQ(platform_set_notification_pause(*t.state, text), json(nullptr)) << text;
    EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), text);
    EXPECT_EQ(platform_get_notification_pause(*t.state), text);
  }
  EXPECT_EQ(t.tray().menu[5].submenu.front().id, "resume");
  EXPECT_EQ(logs.matching("pause.set").back(), "[info] tray: pause.set {until: 2024-05-06t06:00:00-03:30}");

  // One minute ahead, read two minutes later: gone, and the file says so.
  ASSERT_TRUE(platform_set_notification_pause(*t.state, "2024-05-06T07:01:00Z"));
  t.state.clock->advance(2min);
  EXPECT_EQ(platform_get_notification_pause(*t.state), nullptr);
  EXPECT_EQ(read_settings_file(t.state->store.settings_file)["notify.pause_until"], nullptr);

  // A time already past is accepted and reads as no pause.
  ASSERT_TRUE(platform_set_notification_pause(*t.state, "2000-01-01T00:00:00Z"));
  EXPECT_EQ(platform_get_notification_pause(*t.state), nullptr);

  ASSERT_TRUE(platform_set_notification_pause(*t.state, "2030-01-01T00:00:00Z"));
  ASSERT_TRUE(platform_set_notification_pause(*t.state, std::nullopt));
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), nullptr);
  EXPECT_EQ(logs.matching("pause.set").back(), "[info] tray: pause.set {until: null}");
  EXPECT_EQ(t.tray().menu[5].submenu.front().id, "pause-1h");
}

TEST(NotificationPause, RefusesTextThatIsNoTimeAndReportsWriteFailures) {
  TrayTest t;
  for (const char* bad : {"", "tomorrow", "2024-05-06", "2024-02-30T10:00:00Z", "2024-05-06T10:00:00"}) {
    auto answer = platform_set_notification_pause(*t.state, bad);
    ASSERT_FALSE(answer) << bad;
    EXPECT_EQ(answer.error(), AppError::make("E-SYS-002", "until must be an ISO 8601 time")) << bad;
  }
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), nullptr);

  // Written directly through the settings, an unreadable value counts as no pause and stays.
  t.set("notify.pause_until", "whenever");
  EXPECT_EQ(platform_get_notification_pause(*t.state), nullptr);
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), "whenever");

  // Its folder a dangling link: the file reads as missing and cannot be created.
  auto& settings_file = t.state->store.settings_file;
  const auto unwritable = settings_file.parent_path() / "unwritable";
  std::filesystem::create_symlink(settings_file.parent_path() / "gone", unwritable);
  settings_file = unwritable / "settings.json";
  t.shell->clear_calls();
  auto failed = platform_set_notification_pause(*t.state, "2030-01-01T00:00:00Z");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E-SET-010");
  EXPECT_EQ(t.shell->posted_count(), 0u);  // the tray keeps its look
}

}  // namespace
}  // namespace orvane::shell
