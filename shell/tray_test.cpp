/*
 * Checks the tray from its parts up to the whole. The first tests call the text lookup, the JSON
 * decoding, the tooltip, the icon choice and the menu builder directly with fixed inputs. The
 * refresh tests then store a state through platform_set_tray_state and read back what the fake
 * shell was given, so they cover how those parts are joined with the settings, the clock and the
 * pause. Expected texts are spelled out in full, so a change of wording in the text table has to
 * be made here too.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "shell/test_tray.h"
#include "shell/tray_text.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using orvane::testing::ScopedTimeZone;
using orvane::testing::TrayTest;

TEST(TrayText, EnglishOnlyForExactlyEnAndPlaceholdersFilled) {
  EXPECT_EQ(tray_text("en", "tray.menu.settings"), "Settings");
  // Near misses such as "EN" and "en-US" get Vietnamese just as an unrelated language does, since
  // the comparison is exact.
  for (const char* other : {"vi", "EN", "en-US", "", "fr"}) {
    EXPECT_EQ(tray_text(other, "tray.menu.settings"), "Cài đặt") << other;
  }
  EXPECT_EQ(tray_text("en", "tray.menu.quick"), "Quick open\tCtrl Alt Space");
  EXPECT_EQ(tray_text("vi", "tray.menu.report"), "Báo cáo sự cố\xE2\x80\xA6");
  // tray_text hands back the template with {n} still in it; putting the number in is a separate
  // step.
  EXPECT_EQ(tray_text("vi", "tray.tooltip.unread"), "orvane \xE2\x80\x94 {n} thông báo chưa đọc");
  // An unknown key gives an empty string, not an error.
  EXPECT_EQ(tray_text("en", "tray.nothing"), "");
}

TEST(TrayText, EnglishCountsOfOneTakeTheSingular) {
  struct Case {
    const char* language;
    const char* key;
    // The count picks singular or plural while `shown` is what gets printed. They differ once the
    // number is capped: 12 is printed as "9+" and still takes the plural.
    std::uint64_t count;
    const char* shown;
    std::string expected;
  };
  const std::string dash = " \xE2\x80\x94 ";
  const Case cases[] = {
      {"en", "tray.tooltip.unread", 1, "1", "orvane" + dash + "1 unread notification"},
      {"en", "tray.tooltip.unread", 2, "2", "orvane" + dash + "2 unread notifications"},
      {"en", "tray.tooltip.unread", 12, "9+", "orvane" + dash + "9+ unread notifications"},
      {"en", "tray.tooltip.update", 1, "1", "orvane" + dash + "1 update available"},
      {"en", "tray.tooltip.update", 0, "0", "orvane" + dash + "0 updates available"},
      {"en", "tray.stop.tasks", 1, "1", "1 download will pause."},
      {"en", "tray.stop.tasks", 3, "3", "3 downloads will pause."},
      {"vi", "tray.stop.tasks", 1, "1", "Đang tải 1 mục sẽ tạm dừng."},
      {"en-US", "tray.tooltip.update", 1, "1", "orvane" + dash + "Có 1 bản cập nhật"},
  };
  // The last row has a count of one, yet "en-US" gets the Vietnamese text: the singular forms
  // apply only where the language is exactly "en".
  for (const auto& c : cases) {
    EXPECT_EQ(tray_count_text(c.language, c.key, c.count, c.shown), c.expected)
        << c.language << " " << c.key << " " << c.count;
  }

  // Both {n} are filled, while another name and a token without its closing brace stay as they
  // are.
  EXPECT_EQ(fill_placeholder("{n} of {n} {m} {n", "n", "3"), "3 of 3 {m} {n");
  // A value that looks like the token itself is not filled again, which would otherwise never end.
  EXPECT_EQ(fill_placeholder("a {apps}.", "apps", "{apps}"), "a {apps}.");
  EXPECT_EQ(fill_placeholder("none", "n", "1"), "none");
}

TEST(TrayState, DecodesTheInterfacesRecord) {
  // The unknown field "extra" must not make the decoding fail.
  auto full = read_tray_state_input(
      json::parse(R"({"unread":3,"updates":1,"online":false,"attention":"x","paused":true,"extra":1})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (TrayStateInput{3, 1, false, "x", true}));
  auto no_attention =
      read_tray_state_input(json::parse(R"({"unread":0,"updates":0,"online":true,"attention":null,"paused":false})"));
  // An ASSERT, because the next line looks inside the result and may do so only if there is one.
  ASSERT_TRUE(no_attention);
  EXPECT_FALSE(no_attention->attention);

  // In order: unread missing, unread negative, unread one past the 32-bit range, online not a
  // boolean, attention a number, paused missing. Several rows leave out attention as well, but
  // that is not what they fail for, as the last check of this test shows.
  for (const char* bad :
       {R"({"updates":0,"online":true,"paused":false})", R"({"unread":-1,"updates":0,"online":true,"paused":false})",
        R"({"unread":4294967296,"updates":0,"online":true,"paused":false})",
        R"({"unread":0,"updates":0,"online":"yes","paused":false})",
        R"({"unread":0,"updates":0,"online":true,"attention":5,"paused":false})",
        R"({"unread":0,"updates":0,"online":true})"}) {
    auto read = read_tray_state_input(json::parse(bad));
    ASSERT_FALSE(read) << bad;
    // The message has to name the record, so that a reader of the error can tell which input was
    // malformed.
    EXPECT_NE(read.error().message.find("TrayStateInput"), std::string::npos) << read.error();
  }
  // The largest 32-bit count is accepted, and so is a record with no attention field at all.
  EXPECT_TRUE(read_tray_state_input(json::parse(R"({"unread":4294967295,"updates":0,"online":true,"paused":false})")));
}

TEST(TrayTooltip, LinesInOrderAtMostThreeAndThePausedLine) {
  // The input as numbers and a plain pointer for the attention text (nullptr: none).
  struct Input {
    std::uint32_t unread, updates;
    bool online;
    const char* attention;
    bool paused;
  };
  struct Case {
    const char* what;
    Input input;
    // The pause passed as its own argument, apart from the flag in the input. Every row leaves the
    // input's flag false, so the paused line can come only from this one.
    bool paused;
    std::string expected;
  };
  const std::string dash = " \xE2\x80\x94 ";
  // Three lines is the limit. With attention, updates and offline all present the unread line is
  // left out, and so is the paused line. In the last row the reason "a\nb" takes two lines and the
  // update one, which again leaves no room for the paused line.
  const Case cases[] = {
      {"all zero and online", {0, 0, true, nullptr, false}, false, "orvane"},
      {"twelve unread", {12, 0, true, nullptr, false}, false, "orvane" + dash + "9+ unread notifications"},
      {"one unread", {1, 0, true, nullptr, false}, false, "orvane" + dash + "1 unread notification"},
      {"attention, updates, offline; unread dropped",
       {2, 3, false, "Sign in again", false},
       false,
       "orvane" + dash + "Sign in again. Click to fix.\norvane" + dash + "3 updates available\norvane" + dash +
           "Offline. Installed apps still work."},
      {"updates count in full", {0, 1234, true, nullptr, false}, false, "orvane" + dash + "1234 updates available"},
      {"empty attention is none", {0, 0, true, "", false}, false, "orvane"},
      {"blank attention is text", {0, 0, true, " ", false}, false, "orvane" + dash + " . Click to fix."},
      {"paused with one line", {0, 0, true, nullptr, false}, true, "orvane\nNotifications paused"},
      {"paused with two lines",
       {0, 2, false, nullptr, false},
       true,
       "orvane" + dash + "2 updates available\norvane" + dash +
           "Offline. Installed apps still work.\nNotifications paused"},
      {"paused with three lines: no paused line",
       {5, 2, false, "x", false},
       true,
       "orvane" + dash + "x. Click to fix.\norvane" + dash + "2 updates available\norvane" + dash +
           "Offline. Installed apps still work."},
      {"a reason with line feeds counts its own lines",
       {0, 1, true, "a\nb", false},
       true,
       "orvane" + dash + "a\nb. Click to fix.\norvane" + dash + "1 update available"},
  };
  for (const auto& c : cases) {
    TrayStateInput input{c.input.unread, c.input.updates, c.input.online, std::nullopt, c.input.paused};
    // Set only for a non-null pointer, which keeps "no attention" and "empty attention" apart as
    // inputs even though both must give the same tooltip.
    if (c.input.attention) input.attention = c.input.attention;
    EXPECT_EQ(tray_tooltip("en", input, c.paused), c.expected) << c.what;
  }
  EXPECT_EQ(tray_tooltip("vi", {0, 0, false, std::nullopt, false}, true),
            "orvane" + dash + "Đang offline. App đã cài vẫn dùng được.\nĐang tạm dừng thông báo");
}

TEST(TrayIconKindChoice, MostUrgentFirst) {
  EXPECT_EQ(tray_icon_kind({0, 0, true, std::nullopt, false}), TrayIconKind::none);
  // The paused flag does not change the kind; the pause has a sign of its own in the picture.
  EXPECT_EQ(tray_icon_kind({1, 0, true, std::nullopt, true}), TrayIconKind::unread);
  // From here on each more urgent condition is added while the less urgent ones stay set, so each
  // row shows which one wins. An empty attention text does not count, and updates win there.
  EXPECT_EQ(tray_icon_kind({1, 0, false, std::nullopt, false}), TrayIconKind::offline);
  EXPECT_EQ(tray_icon_kind({1, 1, false, std::nullopt, false}), TrayIconKind::updates);
  EXPECT_EQ(tray_icon_kind({1, 1, false, "", false}), TrayIconKind::updates);
  EXPECT_EQ(tray_icon_kind({1, 1, false, "why", false}), TrayIconKind::attention);
}

// id and label of each entry, submenus indented, separators as "-".
std::vector<std::string> outline(const std::vector<platform::TrayMenuItem>& menu, const std::string& indent = "") {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    // Checked in here, so every menu that goes through this helper is also tested for having no
    // greyed or ticked entries, submenus and separators included.
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.checked);
    if (item.separator) {
      out.push_back(indent + "-");
      continue;
    }
    out.push_back(indent + item.id + "|" + item.label);
    // A parent comes before its children, which are indented by two more spaces. A parent without
    // an id shows as "|label".
    auto sub = outline(item.submenu, indent + "  ");
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

TEST(TrayMenu, EntriesIdsCountsAndTheResumeEntry) {
  // The labels are in local time, so the zone has to be fixed: 01:00 UTC becomes 08:00, and below,
  // 03:30 at +02:00 is 01:30 UTC and becomes 08:30.
  ScopedTimeZone zone("UTC-7");  // POSIX: seven hours east of UTC
  const std::vector<std::string> plain{"open|Open orvane",
                                       "quick|Quick open\tCtrl Alt Space",
                                       "notifications|Notifications (3)",
                                       "cloud|Cloud",
                                       "credit|Credit AI",
                                       "|Pause notifications",
                                       "  pause-1h|For 1 hour",
                                       "  pause-tomorrow|Until tomorrow morning",
                                       "  pause-3d|For 3 days",
                                       "  pause-7d|For 7 days",
                                       "settings|Settings",
                                       "report|Report a problem\xE2\x80\xA6",
                                       "-",
                                       "stop|Stop for now"};
  EXPECT_EQ(outline(tray_menu_items("en", 3, std::nullopt)), plain);

  auto paused = outline(tray_menu_items("en", 0, "2026-12-16T01:00:00Z"));
  // The two extra entries are the resume entry and the separator after it, both at the top of the
  // pause submenu. It is an ASSERT because the lines below index into the list.
  ASSERT_EQ(paused.size(), plain.size() + 2);
  EXPECT_EQ(paused[2], "notifications|Notifications");
  EXPECT_EQ(paused[6], "  resume|Resume notifications (paused until 08:00 16/12)");
  EXPECT_EQ(paused[7], "  -");
  EXPECT_EQ(paused[8], "  pause-1h|For 1 hour");

  // A pause end that cannot be read as a time is shown as it stands, and the resume entry still
  // appears.
  EXPECT_EQ(outline(tray_menu_items("vi", 10, "soon"))[2], "notifications|Thông báo (9+)");
  EXPECT_EQ(outline(tray_menu_items("vi", 10, "soon"))[6], "  resume|Bật lại thông báo (đang tạm dừng đến soon)");
  EXPECT_EQ(pause_end_label("2026-12-16T03:30:00+02:00"), "08:30 16/12");
}

TEST(TrayRefresh, DrawsTooltipAndMenuFromTheStoredStateAndThePause) {
  TrayTest t;
  // Set before the first state arrives, because that call already draws the tray in the stored
  // language.
  t.set("general.language", "en");
  platform_set_tray_state(*t.state, {12, 0, true, std::nullopt, false});
  auto tray = t.tray();
  EXPECT_EQ(tray.tooltip, "orvane \xE2\x80\x94 9+ unread notifications");
  EXPECT_EQ(tray.menu[2].label, "Notifications (9+)");
  EXPECT_EQ(tray.icon.width, 32);
  EXPECT_EQ(tray.icon.pixels, draw_tray_icon(1, 12, false));
  EXPECT_EQ(t.state->tray_state.load(), (TrayStateInput{12, 0, true, std::nullopt, false}));

  // An active pause: paused sign, paused line and the resume entry.
  t.set("notify.pause_until", "2024-05-06T09:00:00Z");
  // The state from the earlier call is still stored, so only the pause is new: the same badge and
  // count must come back with the sign added.
  refresh_tray(*t.state);
  tray = t.tray();
  EXPECT_EQ(tray.icon.pixels, draw_tray_icon(1, 12, true));
  EXPECT_EQ(tray.tooltip, "orvane \xE2\x80\x94 9+ unread notifications\nNotifications paused");
  EXPECT_EQ(tray.menu[5].submenu.front().id, "resume");

  // Once it has passed, the refresh clears it: no sign, no entry (the input's own flag still
  // draws the sign).
  t.state.clock->advance(std::chrono::hours(3));
  platform_set_tray_state(*t.state, {0, 0, true, std::nullopt, true});
  tray = t.tray();
  EXPECT_EQ(get_setting(t.state->store, "notify.pause_until"), nullptr);
  // The input's flag brings the sign and the paused line but no resume entry; that one depends on
  // the stored pause.
  EXPECT_EQ(tray.menu[5].submenu.front().id, "pause-1h");
  EXPECT_EQ(tray.icon.pixels, draw_tray_icon(0, 0, true));
  EXPECT_EQ(tray.tooltip, "orvane\nNotifications paused");
}

TEST(TrayRefresh, FailingTrayCallsAndAMissingTrayAreIgnored) {
  TrayTest t;
  // Only the icon call fails. The tooltip must still arrive, so one failing call may not stop the
  // ones for the other parts.
  t.shell->fail(platform::fake::FakeShell::Op::set_tray_icon);
  platform_set_tray_state(*t.state, {0, 1, true, std::nullopt, false});
  auto tray = t.tray();
  EXPECT_EQ(tray.tooltip, "orvane \xE2\x80\x94 Có 1 bản cập nhật");  // the default language is Vietnamese
  EXPECT_TRUE(tray.icon.pixels.empty());

  // Without a shell nothing happens at all.
  orvane::testing::TestState bare;
  platform_set_tray_state(*bare, {1, 0, true, std::nullopt, false});
  // The state is kept even when there is no tray to draw it on.
  EXPECT_EQ(bare->tray_state.load()->unread, 1u);
}

}  // namespace
}  // namespace orvane::shell
