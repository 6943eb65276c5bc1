/*
 * Runs the window functions and commands against a fake shell that records calls and can be told
 * to fail, and a recording emitter that keeps the events. The plain functions are called directly,
 * often on a shell local to the test, while the commands go through a real runtime and an AppState
 * built by the fixture. Assertions look at three things: the order of shell calls, the resulting
 * window fields and the emitted payloads. Clearing the recorder between steps ties each event
 * count to one action.
 */
#include "shell/windows.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/runtime.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fake_shell.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using platform::WindowEvent;
using platform::fake::FakeShell;

// Shares one shell, runtime and emitter between the test and the AppState, so a test can change or
// inspect what a command uses. The state is declared last and therefore destroyed first.
struct Windows : ::testing::Test {
  orvane::testing::TempDir dir;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  std::unique_ptr<AppState> state;

  Windows() {
    // 1200 x 900 physical pixels at a scale of 1.5, so tests expect a logical size of 800 x 600.
    shell->add_window({.label = "main", .inner = {1200, 900}, .scale = 1.5});
    AppStateDeps deps;
    deps.emitter = events;
    deps.runtime = runtime;
    deps.shell = shell;
    state = std::make_unique<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
  }
  // The runtime is shut down before the members go, so its workers are stopped while the state
  // still exists.
  ~Windows() override { runtime->shutdown(); }

  void add_quick_panel(bool visible) { shell->add_window({.label = "quick-panel", .visible = visible}); }

  template <class J>
  Result<J> run(asio::awaitable<Result<J>> task) {
    // Blocks the test until the command's coroutine has finished, so its effects can be checked on
    // the next line.
    return runtime->block_on(std::move(task));
  }

  std::vector<json> states() const { return events->payloads("platform://window-state"); }
};

TEST_F(Windows, NamesResolveExactly) {
  EXPECT_EQ(resolve_window_label("main"), "main");
  EXPECT_EQ(resolve_window_label("palette"), "main");
  EXPECT_EQ(resolve_window_label("quick-panel"), "quick-panel");
  // Near misses in case, spacing and punctuation must all fail, since names are compared exactly.
  // The last one holds a quote, a backslash and a line break for the quoting check below.
  for (std::string_view bad : {"Main", "main ", "", "quick_panel", "a\"b\\c\n"}) {
    auto r = resolve_window_label(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, "E-SYS-002");
  }
  EXPECT_EQ(resolve_window_label("Main").error().message, "unknown window \"Main\"");
  // The raw string shows the message as it reads: the quote, the backslash and the line break each
  // appear as an escape.
  EXPECT_EQ(resolve_window_label("a\"b\\c\n").error().message, R"(unknown window "a\"b\\c\n")");
}

TEST_F(Windows, ShowMainWindowNavigatesThenBringsTheWindowForward) {
  struct Case {
    std::optional<std::string> route;
    std::optional<std::string> script;  // none: no navigation
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"/settings", R"(window.location.hash = "#/settings";)"},
      {"settings", R"(window.location.hash = "#/settings";)"},
      {"", R"(window.location.hash = "#/";)"},
      // A quote cannot end the string: the script stays one assignment.
      {"a\"b", R"(window.location.hash = "#/a\"b";)"},
      {"x\\\n</script>", R"(window.location.hash = "#/x\\\n</script>";)"},
  };
  for (const auto& c : cases) {
    // Each row gets its own shell and emitter, so calls, scripts and events of one row cannot
    // count towards the next.
    FakeShell fresh;
    // Starting minimized and hidden makes each of the later state checks depend on a call having
    // been made.
    fresh.add_window({.label = "main", .minimized = true});
    fresh.add_window({.label = "quick-panel", .visible = true});
    RecordingEmitter emitted;
    show_main_window(fresh, &emitted, c.route);

    // The quick panel is dealt with first; navigation then comes before the window is shown, so
    // the window appears with its new route already set.
    std::vector<std::string> expected{"visible? quick-panel", "hide quick-panel"};
    if (c.script) expected.push_back("eval main");
    for (const char* step : {"unminimize main", "show main", "focus main"}) expected.push_back(step);
    auto calls = fresh.calls();
    // The state query at the end makes further calls, which are cut off here. The minimum keeps a
    // list that is too short as it is, so a missing step still fails the comparison.
    calls.resize(std::min(calls.size(), expected.size()));
    EXPECT_EQ(calls, expected);
    const auto scripts = fresh.scripts();
    if (c.script) {
      ASSERT_EQ(scripts.size(), 1u);
      EXPECT_EQ(scripts[0].script, *c.script);
    } else {
      EXPECT_TRUE(scripts.empty());
    }
    auto main = fresh.window("main");
    EXPECT_TRUE(main->visible && main->focused && !main->minimized);
    EXPECT_FALSE(fresh.window("quick-panel")->visible);
    const auto payloads = emitted.payloads("platform://window-state");
    ASSERT_EQ(payloads.size(), 1u);
    EXPECT_EQ(payloads[0]["window"], "main");
    EXPECT_EQ(payloads[0]["visible"], true);
  }
}

TEST_F(Windows, ShowMainWindowWithoutAWindowDoesNothingAndAFailedNavigationIsLogged) {
  FakeShell empty;
  RecordingEmitter emitted;
  // A route is given, yet nothing is emitted: the check for the window comes before navigation and
  // the event.
  show_main_window(empty, &emitted, "/x");
  EXPECT_TRUE(emitted.events().empty());

  // Logging goes to the test's own directory, so the warning can be read back below.
  init_logging(dir / "logs");
  shell->fail(FakeShell::Op::eval_script, "page gone");
  show_main_window(*shell, events.get(), "home");
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_EQ(states().size(), 1u);
  std::ostringstream log_text;
  // Reads every file in the directory, which spares the test from knowing how the log is named.
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) log_text << std::ifstream(e.path()).rdbuf();
  EXPECT_NE(log_text.str().find("[warn] core: navigate /home: page gone"), std::string::npos) << log_text.str();
}

TEST_F(Windows, WindowStateIsInLogicalPixelsWithFallbacks) {
  // 150 %: 1200 x 900 physical pixels are 800 x 600.
  EXPECT_EQ(window_state_payload(*shell, "palette").dump(),
            R"({"window":"palette","visible":false,"focused":false,"width":800.0,"height":600.0})");
  // No such window: whole zeros.
  EXPECT_EQ(window_state_payload(*shell, "quick-panel").dump(),
            R"({"window":"quick-panel","visible":false,"focused":false,"width":0,"height":0})");

  // The expected sizes are JSON values because a row may expect a number or null.
  struct Case {
    const char* what;
    std::pair<double, double> inner;
    double scale;
    std::vector<FakeShell::Op> failing;
    json width;
    json height;
  };
  // Worked values: 301 / 2 is 150.5 and rounds to 151, 299 / 2 is 149.5 and rounds to 150. With a
  // scale of 0, 1200 / 0 is infinite and 0 / 0 is not a number, so both become null.
  const Case cases[] = {
      {"halves round away from zero", {301, 299}, 2.0, {}, 151.0, 150.0},
      {"no size reads as 0", {1200, 900}, 1.5, {FakeShell::Op::inner_size}, 0.0, 0.0},
      {"no scale reads as 1", {1200, 900}, 1.5, {FakeShell::Op::scale_factor}, 1200.0, 900.0},
      {"a zero scale is not finite", {1200, 0}, 0.0, {}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    FakeShell s;
    s.add_window({.label = "main", .visible = true, .focused = true, .inner = c.inner, .scale = c.scale});
    for (auto op : c.failing) s.fail(op);
    auto p = window_state_payload(s, "main");
    EXPECT_EQ(p["width"], c.width) << c.what;
    EXPECT_EQ(p["height"], c.height) << c.what;
    // A failed size or scale query must not disturb the other fields.
    EXPECT_EQ(p["visible"], true) << c.what;
  }
  FakeShell s;
  // The window really is visible and focused, so false below can only come from the fallback for a
  // failed query.
  s.add_window({.label = "main", .visible = true, .focused = true});
  s.fail(FakeShell::Op::is_visible);
  s.fail(FakeShell::Op::is_focused);
  EXPECT_EQ(window_state_payload(s, "main")["visible"], false);
  EXPECT_EQ(window_state_payload(s, "main")["focused"], false);
}

TEST_F(Windows, MainWindowEventsHideOnCloseAndReportChanges) {
  // The window starts visible, otherwise a hidden window after the close would prove nothing.
  shell->add_window({.label = "main", .visible = true, .focused = true, .inner = {800, 600}});
  handle_main_window_event(*shell, events.get(), WindowEvent::close_requested);
  EXPECT_FALSE(shell->window("main")->visible);
  ASSERT_EQ(states().size(), 1u);
  EXPECT_EQ(states()[0]["visible"], false);

  events->clear();
  handle_main_window_event(*shell, events.get(), WindowEvent::resized);
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].name, "platform://window-state");

  events->clear();
  handle_main_window_event(*shell, events.get(), WindowEvent::focus_gained);
  // Gaining focus sends two events, and their order is fixed: the focus notice first, then the
  // state.
  ASSERT_EQ(events->events().size(), 2u);
  EXPECT_EQ(events->events()[0].name, "platform://window-focus");
  EXPECT_EQ(events->events()[0].payload, json::object());
  EXPECT_EQ(events->events()[1].name, "platform://window-state");

  events->clear();
  // These kinds fall to the handler's default branch, so they must leave the recorder empty.
  for (auto e : {WindowEvent::focus_lost, WindowEvent::moved, WindowEvent::destroyed, WindowEvent::other}) {
    handle_main_window_event(*shell, events.get(), e);
  }
  EXPECT_TRUE(events->events().empty());
  // Without an emitter (no state yet) nothing is sent and nothing fails.
  handle_main_window_event(*shell, nullptr, WindowEvent::close_requested);
}

TEST_F(Windows, ShowWindowCommandPerName) {
  // Without a route the palette falls back to "/palette"; the next call shows that a given route
  // wins.
  ASSERT_TRUE(run(platform_show_window(*state, "palette", std::nullopt)).has_value());
  EXPECT_EQ(shell->window("main")->hash, "#/palette");
  ASSERT_TRUE(run(platform_show_window(*state, "palette", "/settings")).has_value());
  EXPECT_EQ(shell->window("main")->hash, "#/settings");

  shell->clear_calls();
  ASSERT_TRUE(run(platform_show_window(*state, "main", std::nullopt)).has_value());
  EXPECT_EQ(shell->window("main")->hash, "#/settings");  // no navigation without a route
  // Both scripts come from the two palette calls above: clearing the calls leaves the scripts, and
  // showing "main" without a route adds none.
  EXPECT_EQ(shell->scripts().size(), 2u);
  EXPECT_EQ(states().back()["window"], "main");

  // The quick panel is created when missing; its failure is the command's.
  shell->fail(FakeShell::Op::create_window, "no display");
  auto missing = run(platform_show_window(*state, "quick-panel", "/ignored"));
  ASSERT_FALSE(missing.has_value());
  // The shell's own message arrives behind the prefix "quick panel: ".
  EXPECT_EQ(missing.error(), AppError::make("E-SYS-003", "quick panel: no display"));
  // With the fault lifted, the same call must now create the panel and show it.
  shell->heal(FakeShell::Op::create_window);
  ASSERT_TRUE(run(platform_show_window(*state, "quick-panel", "/ignored")).has_value());
  EXPECT_TRUE(shell->window("quick-panel")->visible);

  auto unknown = run(platform_show_window(*state, "Palette", std::nullopt));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), AppError::make("E-SYS-002", "unknown window \"Palette\""));
}

TEST_F(Windows, HideWindowCommandReportsUnderTheGivenName) {
  shell->add_window({.label = "main", .visible = true});
  // Success is a JSON null, which differs from an empty result.
  ASSERT_EQ(run(platform_hide_window(*state, "palette")), json(nullptr));
  EXPECT_FALSE(shell->window("main")->visible);
  ASSERT_EQ(states().size(), 1u);
  // The window hidden is "main", but the event carries the name the caller used.
  EXPECT_EQ(states()[0]["window"], "palette");
  EXPECT_EQ(states()[0]["visible"], false);

  // A window that does not exist: nothing to hide, the state is still reported.
  ASSERT_TRUE(run(platform_hide_window(*state, "quick-panel")).has_value());
  EXPECT_EQ(states().size(), 2u);

  shell->fail(FakeShell::Op::hide, "hide refused");
  auto failed = run(platform_hide_window(*state, "main"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AppError::make("E-SYS-003", "hide refused"));
  EXPECT_EQ(states().size(), 2u);  // no event after a failed hide

  EXPECT_EQ(run(platform_hide_window(*state, "other")).error().code, "E-SYS-002");
}

TEST_F(Windows, GetWindowStateAndThePendingDeepLink) {
  auto st = run(platform_get_window_state(*state, "main"));
  ASSERT_TRUE(st.has_value());
  // 1200 physical pixels divided by the fixture's scale of 1.5.
  EXPECT_EQ((*st)["width"], 800.0);
  auto bad = run(platform_get_window_state(*state, "Main"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unknown window \"Main\"");

  state->pending_deep_link.store("orvane://auth?code=1");
  // The first call takes the link out, so the second one finds nothing.
  EXPECT_EQ(run(platform_get_pending_deep_link(*state)), json("orvane://auth?code=1"));
  EXPECT_EQ(run(platform_get_pending_deep_link(*state)), json(nullptr));

  state->pending_deep_link.store("orvane://kept");
  try {
    // The exception unwinds while the lock is held, which leaves it broken. The command must then
    // answer null instead of failing, although a link was stored.
    auto held = state->pending_deep_link.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run(platform_get_pending_deep_link(*state)), json(nullptr));
}

}  // namespace
}  // namespace orvane::shell
