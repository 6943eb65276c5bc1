/*
 * Checks the panel's placement as plain arithmetic, then its life in a fake shell: creation,
 * fallbacks when the shell cannot answer, failure to create, and hiding on focus loss. The fixture
 * wires an AppState to a fake shell, a fake clock and a recording emitter, so a test can look at
 * the window, the noted instant and the emitted states after each call.
 */
#include "shell/quick_panel.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_eventually.h"
#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fakes.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using platform::MonitorRect;
using platform::WindowEvent;
using platform::fake::FakeShell;

TEST(QuickPanelPlacement, CentresAboveTheIconOrSitsInTheCornerAndStaysOnTheMonitor) {
  const MonitorRect full_hd{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    double scale;
    std::optional<IconRect> icon;
    MonitorRect monitor;
    std::pair<int, int> expected;
  };
  // The clamped rows work out as follows. Near the right edge 1800 + 12 - 160 = 1652 is cut to
  // 1920 - 320 = 1600; near the left edge 4 + 12 - 160 = -144 becomes 0. On the second monitor the
  // corner is 3840 - 320 - 12 = 3508. The last two rows give 1352.5 and -1647.5 before rounding,
  // which become 1353 and -1648.
  const std::vector<Case> cases{
      {"above the icon", 1.0, IconRect{1500, 1040, 24, 40}, full_hd, {1352, 552}},
      {"below an icon at the top", 1.0, IconRect{1500, 0, 24, 40}, full_hd, {1352, 48}},
      {"pushed back from the right edge", 1.0, IconRect{1800, 1040, 24, 40}, full_hd, {1600, 552}},
      {"pushed back from the left edge", 1.0, IconRect{4, 1040, 24, 40}, full_hd, {0, 552}},
      {"no icon, scaled", 1.5, std::nullopt, full_hd, {1422, 276}},
      {"no icon, second monitor", 1.0, std::nullopt, MonitorRect{1920, 0, 1920, 1080}, {3508, 544}},
      {"monitor smaller than the panel", 1.0, std::nullopt, MonitorRect{100, 50, 200, 300}, {100, 50}},
      {"icon on a small monitor", 2.0, IconRect{150, 200, 20, 20}, MonitorRect{100, 50, 200, 300}, {100, 50}},
      {"half pixel rounds away from zero", 1.0, IconRect{1500, 1040, 25, 40}, full_hd, {1353, 552}},
      {"negative half pixel rounds away from zero",
       1.0,
       IconRect{-1500, 1040, 25, 40},
       MonitorRect{-1920, 0, 1920, 1080},
       {-1648, 552}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quick_panel_position(c.scale, c.icon, c.monitor), c.expected) << c.what;
  }
}

struct QuickPanel : ::testing::Test {
  orvane::testing::TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 1});
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::shared_ptr<platform::fake::FakeClock> clock = std::make_shared<platform::fake::FakeClock>();
  std::shared_ptr<AppState> state;

  QuickPanel() {
    // The main window shows some other page; the panel must not inherit it.
    shell->add_window({.label = "main", .url = "https://elsewhere.example/#/settings", .visible = true});
    AppStateDeps deps;
    deps.emitter = events;
    deps.runtime = runtime;
    deps.shell = shell;
    deps.clock = clock;
    state = std::make_shared<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
  }
  // Stops the runtime from the test's own thread, before the members are destroyed.
  ~QuickPanel() override { runtime->shutdown(); }

  // Keeps the states of the panel alone, in the order they were emitted, so that an index below
  // counts the panel's own changes.
  std::vector<json> panel_states() const {
    std::vector<json> out;
    for (auto& p : events->payloads("platform://window-state")) {
      if (p["window"] == "quick-panel") out.push_back(p);
    }
    return out;
  }
};

TEST_F(QuickPanel, IsCreatedAtOurOwnAddressPlacedAtTheIconAndShown) {
  state->tray_icon_rect.store(IconRect{1500, 1040, 24, 40});
  // The first argument is the primary monitor, the second the one that monitor_of reports for a
  // window.
  shell->set_monitors(MonitorRect{0, 0, 3840, 2160}, MonitorRect{0, 0, 1920, 1080});
  ASSERT_TRUE(show_quick_panel(*shell, state.get()).has_value());

  const auto specs = shell->created_specs();
  ASSERT_EQ(specs.size(), 1u);
  const auto& spec = specs[0];
  EXPECT_EQ(spec.label, "quick-panel");
  EXPECT_EQ(spec.title, "orvane");
  EXPECT_EQ(spec.url, "orvane-ui://app/index.html#/tray-panel");
  EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(320, 480));
  EXPECT_FALSE(spec.resizable);
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.always_on_top);
  EXPECT_TRUE(spec.skip_taskbar);
  EXPECT_FALSE(spec.visible);

  const auto panel = shell->window("quick-panel");
  // x is 1500 + 12 - 160 = 1352 and y is 1040 - 480 - 8 = 552.
  EXPECT_EQ(std::pair(panel->x, panel->y), std::pair(1352, 552));  // on the panel's own monitor
  EXPECT_TRUE(panel->visible);
  EXPECT_TRUE(panel->focused);
  ASSERT_EQ(panel_states().size(), 1u);
  EXPECT_EQ(panel_states()[0]["visible"], true);

  // Shown again: the same window, not a second one.
  ASSERT_TRUE(show_quick_panel(*shell, state.get()).has_value());
  EXPECT_EQ(shell->created_specs().size(), 1u);
}

TEST_F(QuickPanel, MonitorFallsBackToThePrimaryThenToAFixedScreen) {
  // The panel is there from the start, so nothing is created and no handler is installed. With no
  // state there is no icon either, and the corner placement is used.
  shell->add_window({.label = "quick-panel", .scale = 1.0});
  shell->set_monitors(MonitorRect{0, 0, 1280, 720}, std::nullopt);
  ASSERT_TRUE(show_quick_panel(*shell, nullptr).has_value());
  // Without a monitor for the window the primary one counts: 1280 - 320 - 12 = 948 and 720 - 480 -
  // 56 = 184.
  EXPECT_EQ(std::pair(shell->window("quick-panel")->x, shell->window("quick-panel")->y), std::pair(948, 184));

  shell->fail(FakeShell::Op::primary_monitor);
  shell->fail(FakeShell::Op::scale_factor);  // reads as 1
  shell->fail(FakeShell::Op::move_to);       // ignored: still shown
  ASSERT_TRUE(show_quick_panel(*shell, state.get()).has_value());
  shell->heal(FakeShell::Op::move_to);
  // Shown once more with moving possible again, because the position can only be read back after a
  // move that worked.
  ASSERT_TRUE(show_quick_panel(*shell, state.get()).has_value());
  // The fixed 1920 x 1080 screen gives 1920 - 320 - 12 = 1588 and 1080 - 480 - 56 = 544. The state
  // holds no icon rectangle in this test, so the corner still applies.
  EXPECT_EQ(std::pair(shell->window("quick-panel")->x, shell->window("quick-panel")->y), std::pair(1588, 544));
  EXPECT_TRUE(shell->window("quick-panel")->visible);
}

TEST_F(QuickPanel, CannotBeCreatedWithoutTheMainWindowOrWhenTheShellRefuses) {
  // A shell without any window, so the check for the main window fails before a creation is tried.
  FakeShell bare;
  auto r = show_quick_panel(bare, state.get());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "main window missing"));
  EXPECT_TRUE(bare.created_specs().empty());

  shell->fail(FakeShell::Op::create_window, "no display");
  r = show_quick_panel(*shell, state.get());
  ASSERT_FALSE(r.has_value());
  // The shell's own message follows the prefix, while the code is the one show_quick_panel
  // chooses.
  EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "quick panel: no display"));
  EXPECT_FALSE(shell->window_exists("quick-panel"));
}

TEST_F(QuickPanel, HidesItselfOnFocusLossAndNotesWhen) {
  ASSERT_TRUE(show_quick_panel(*shell, state.get()).has_value());
  // Moves the clock on after the panel was shown, so the instant noted below is that of the hide
  // and not of the show.
  clock->advance(std::chrono::seconds(3));

  // Other events leave the panel alone; a close is not turned into a hide.
  for (auto event :
       {WindowEvent::focus_gained, WindowEvent::resized, WindowEvent::close_requested, WindowEvent::moved}) {
    ASSERT_TRUE(shell->fire_window_event("quick-panel", event));
  }
  EXPECT_TRUE(shell->window("quick-panel")->visible);
  // Still the one state from showing the panel: ignored events emit nothing.
  EXPECT_EQ(panel_states().size(), 1u);

  ASSERT_TRUE(shell->fire_window_event("quick-panel", WindowEvent::focus_lost));
  EXPECT_FALSE(shell->window("quick-panel")->visible);
  // Exact equality works because the fake clock is not advanced between the hide and this check.
  EXPECT_EQ(panel_hidden_at(), clock->now_steady());
  ASSERT_EQ(panel_states().size(), 2u);
  EXPECT_EQ(panel_states()[1]["visible"], false);
}

TEST_F(QuickPanel, ThreadLogsAFailure) {
  orvane::testing::LogCapture logs;
  auto bare = std::make_shared<FakeShell>();
  quick_panel_thread(bare, state);
  // The thread is detached and cannot be joined, so the test polls the log until the warning
  // arrives. The comparison after it also shows that there is just one.
  orvane::testing::eventually([&] { return !logs.matching("quick panel").empty(); });
  EXPECT_EQ(logs.matching("quick panel"),
            std::vector<std::string>{"[warn] core: quick panel: E-SYS-003: main window missing"});
}

}  // namespace
}  // namespace orvane::shell
