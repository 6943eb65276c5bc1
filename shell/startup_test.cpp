/*
 * Drives the launcher's start against fakes and checks the order of its steps, the window, tray
 * and log it leaves behind, and the code it ends with. SetupWorld calls setup() directly: its
 * hooks write to a shared Timeline, and its background hooks also bump a Counter, so a test waits
 * on the counter before it reads the whole timeline. RunWorld works one level higher and calls
 * run_launcher through replaceable seams. There the fake desktop runs set-up, then the test's
 * `during` callback, then the posted work, and returns a chosen exit code. The remaining tests
 * check socket naming and run-mode selection, which need neither world.
 */
#include "shell/startup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fake_shell.h"
#include "platform/fake/fakes.h"

namespace orvane::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::fake::FakeEnvironment;
using platform::fake::FakeShell;

// Things that happened, from any thread, in order.
struct Timeline {
  // Guards items. Hooks may add from background threads while the test thread reads, so go through
  // add and get rather than touching items directly.
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lk(mu);
    items.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a test can index and sort it while other threads are
  // still adding.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return items;
  }
};

// Records each call and answers from public fields, which a test sets before it calls setup. The
// URL handler is kept so that a test can later play the part of the system and deliver a link.
class FakeDeepLinks final : public platform::DeepLinks {
 public:
  explicit FakeDeepLinks(std::shared_ptr<Timeline> t) : timeline(std::move(t)) {}
  Status register_scheme(std::string_view scheme) override {
    timeline->add("register " + std::string(scheme));
    // The call is recorded before it fails, so a failed attempt still shows in the timeline. That
    // lets a test tell a scheme that failed from one that was not tried.
    if (fail_register) return fail("E-SYS-003", "no applications folder");
    return {};
  }
  void on_urls(std::function<void(std::vector<std::string>)> h) override {
    timeline->add("subscribe");
    handler = std::move(h);
  }
  Result<std::vector<std::string>> current_urls() override {
    timeline->add("current urls");
    return urls;
  }
  Result<bool> remove_leftover_registration() override {
    timeline->add("remove leftover registration");
    return removed;
  }
  std::shared_ptr<Timeline> timeline;
  bool fail_register = false;
  // True means something was removed, false means there was nothing to remove, and an error means
  // the removal failed. Set-up logs these differently.
  Result<bool> removed = true;
  Result<std::vector<std::string>> urls = std::vector<std::string>{};
  // Empty until on_urls has been called, so check it before calling it. A later start replaces the
  // handler of an earlier one.
  std::function<void(std::vector<std::string>)> handler;
};

// A link that does nothing but carry its name: sends are dropped and no app is reported as
// connected. The name lets a test check that the link stored in the state is the one the hook
// made.
class FakeLink final : public AppLink {
 public:
  explicit FakeLink(std::string n) : n_(std::move(n)) {}
  std::string name() const override { return n_; }
  void send_app_close(std::string_view, const json&) override {}
  void broadcast_event(std::string_view, const json&) override {}
  std::vector<std::string> connected_app_names() override { return {}; }

 private:
  std::string n_;
};

std::string read_logs(const std::filesystem::path& folder) {
  std::ostringstream out;
  std::error_code ec;
  // The error_code overload yields an end iterator when the folder cannot be opened, so a missing
  // log folder gives an empty string instead of an exception. Directory order is unspecified, so
  // callers search for lines and do not rely on the order of files.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out << std::ifstream(e.path()).rdbuf();
  return out.str();
}

// Counts events from any thread; a test waits until enough have happened.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  // A running total that is not reset between starts. A test that calls setup again on the same
  // world waits for 6, then 9, not for 3 again.
  int n = 0;
  void add() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  // Gives up after ten seconds and returns false, so a background start that never happens fails
  // the test instead of hanging it. The predicate is checked before sleeping, so events that came
  // earlier count too.
  bool wait_for(int wanted) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return n >= wanted; });
  }
};

// A set-up against fakes, with every hook recording itself. Not to be moved: hooks refer to it.
struct SetupWorld {
  // Declared first and so destroyed last: the folder outlives the members below that may still
  // have files in it.
  orvane::testing::TempDir dir;
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  // Takes timeline in its initializer, so timeline must stay declared above it.
  FakeDeepLinks links{timeline};
  Counter background_started;
  SetupContext ctx;

  SetupWorld() {
    shell->add_window({.label = "main"});
    // Set-up creates subfolders in the machine-wide folder but not that folder itself, so it has
    // to exist for the folder checks to pass.
    std::filesystem::create_directories(dir / "machine");
    // These variables keep data, machine-wide files and the socket inside the temporary folder,
    // away from the real ones of the account running the tests.
    env->set("ORVANE_LOCAL_DIR", (dir / "local").string());
    env->set("ORVANE_PROGRAMDATA_DIR", (dir / "machine").string());
    env->set("ORVANE_PIPE_NAME", (dir / "pipe").string());
    ctx.args = {"/opt/orvane/orvane"};
    ctx.shell = shell;
    ctx.runtime = runtime;
    ctx.env = env;
    ctx.uid = 1000;
    ctx.states = std::make_shared<StateRegistry>();
    ctx.deep_link_schemes = {"orvane"};
    // A plain pointer to a member of this world. Copies of ctx made by tests share the same fake
    // and must not outlive the world.
    ctx.deep_links = &links;

    auto t = timeline;
    // Starts from the complete set, because set-up refuses to run when a required hook is empty.
    // Hooks not replaced below, such as handle_tray_icon_event, keep their plain form.
    ctx.hooks = plain_setup_hooks();
    auto& h = ctx.hooks;
    h.make_state = [t](DataDirs dirs, AppStateDeps deps) -> Result<std::shared_ptr<AppState>> {
      t->add("state");
      return std::make_shared<AppState>(std::move(dirs), deps);
    };
    h.start_pipe_server = [t](std::shared_ptr<AppState>, std::string name) -> Result<std::shared_ptr<AppLink>> {
      t->add("pipe " + name);
      return std::make_shared<FakeLink>(name);
    };
    h.ui_language = [t](AppState&) {
      t->add("language");
      // The value comes back in the timeline as "menu vi", which shows that the language read here
      // is the one passed to the menu builder.
      return std::string("vi");
    };
    h.notification_pause_until = [t](AppState&) -> std::optional<std::string> {
      t->add("pause");
      return std::nullopt;
    };
    h.build_tray_menu = [t](AppState&, const std::string& language,
                            const std::optional<std::string>&) -> Result<std::vector<platform::TrayMenuItem>> {
      t->add("menu " + language);
      std::vector<platform::TrayMenuItem> menu(1);
      menu[0].id = "x";
      menu[0].label = "X";
      return menu;
    };
    h.draw_tray_icon = [t](int kind, std::uint32_t, bool paused) {
      t->add("icon " + std::to_string(kind) + (paused ? " paused" : ""));
      // Four bytes per pixel, so 32 * 32 * 4 = 4096 bytes. The nonzero fill sets it apart from the
      // all-zero icon of the plain hooks.
      return platform::RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 7)};
    };
    h.tray_text = [t](const std::string&, std::string_view key) {
      t->add("text " + std::string(key));
      return std::string("tooltip");
    };
    h.get_setting_string = [t](AppState&, std::string_view key) -> std::optional<std::string> {
      t->add("setting " + std::string(key));
      // No stored value makes set-up fall back to its default combination, recorded afterwards as
      // "hotkey Ctrl+Alt+Space".
      return std::nullopt;
    };
    h.register_quick_hotkey = [t](AppState&, const std::string& combo) {
      t->add("hotkey " + combo);
      // The first value says whether the hotkey was registered, the second whether the combination
      // was in conflict.
      return std::pair{true, false};
    };
    h.ensure_autostart = [t](AppState&) -> Result<AutostartReport> {
      t->add("autostart");
      return AutostartReport{true, false};
    };
    // Reads the window's visibility at the moment jobs are restored, so the one timeline entry
    // also proves that the window was shown first.
    h.restore_jobs = [t, s = shell](AppState&) {
      t->add(std::string("restore jobs (main ") + (s->window("main")->visible ? "shown)" : "hidden)"));
    };
    h.manifest_watcher_thread_main = [t, this](std::shared_ptr<AppState>, std::vector<std::filesystem::path> folders) {
      // Record first, count second, here and in the two hooks below. The other way round, a test
      // woken by the counter could read the timeline before the entry is in it.
      t->add("watcher " + std::to_string(folders.size()));
      background_started.add();
    };
    // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame. The
    // hook object must therefore still exist when the body runs, which can be later than the call.
    h.network_watcher = [t, this](std::shared_ptr<AppState>) -> asio::awaitable<void> {
      t->add("network");
      background_started.add();
      co_return;
    };
    h.size_scan_thread_main = [t, this](std::shared_ptr<AppState>) {
      t->add("sizes");
      background_started.add();
    };
  }
  SetupWorld(const SetupWorld&) = delete;
  SetupWorld& operator=(const SetupWorld&) = delete;
  // Shuts the runtime down while the other members still exist, because the background hooks use
  // this object through `this`. With expected_background at 0 the wait returns at once.
  ~SetupWorld() {
    background_started.wait_for(expected_background);
    runtime->shutdown();
  }
  int expected_background = 0;

  std::string logs() { return read_logs(dir / "local" / "logs"); }
  // Null until a start has registered its state. Tests that start again swap in a fresh registry,
  // so this returns the state of the latest start.
  std::shared_ptr<AppState> state() { return ctx.states->get(); }
};

// The fixture inherits the world, so each test gets its own folder, fakes and hooks. Tests whose
// cases need separate worlds build a SetupWorld per case instead.
struct Setup : ::testing::Test, SetupWorld {};

TEST_F(Setup, StepsRunInOrder) {
  ASSERT_TRUE(setup(ctx).has_value());
  ASSERT_TRUE(background_started.wait_for(3));
  auto items = timeline->get();
  // Fourteen steps run one after another, and three background starts follow, which makes 17.
  ASSERT_EQ(items.size(), 17u);
  const std::vector<std::string> in_order(items.begin(), items.begin() + 14);
  EXPECT_EQ(in_order, (std::vector<std::string>{
                          "state", "pipe " + (dir / "pipe").string(), "language", "pause", "menu vi", "icon 0",
                          "text tray.tooltip.default", "setting quick.hotkey", "hotkey Ctrl+Alt+Space", "autostart",
                          "register orvane", "subscribe", "current urls", "restore jobs (main shown)"}))
      << ::testing::PrintToString(items);
  // The three background starts race one another, so their order is not fixed. Sorting them makes
  // the comparison stable, while the first fourteen are compared exactly.
  std::vector<std::string> background(items.begin() + 14, items.end());
  std::sort(background.begin(), background.end());
  EXPECT_EQ(background, (std::vector<std::string>{"network", "sizes", "watcher 3"}));

  auto tray = shell->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "orvane-tray");
  EXPECT_EQ(tray->tooltip, "tooltip");
  EXPECT_FALSE(tray->menu_on_left_click);
  // The exact list also fixes the order: the tray is made first, and the window's handler is
  // attached before the window is shown and focused.
  EXPECT_EQ(shell->calls(), (std::vector<std::string>{"tray orvane-tray", "handler main", "show main", "focus main"}));

  ASSERT_TRUE(state());
  // Shows the whole path of the name: from the environment variable through set-up to the hook,
  // and into the link kept by the state.
  EXPECT_EQ(state()->ipc_server.load().value()->name(), (dir / "pipe").string());
  const std::string log = logs();
  EXPECT_NE(log.find("[info] core: launcher 0.1.9 starting (background=false)"), std::string::npos) << log;
  EXPECT_NE(log.find("[info] core: ipc listening on " + (dir / "pipe").string()), std::string::npos) << log;
  for (const auto& folder : {dir / "local" / "apps", dir / "machine" / "apps", dir / "machine" / "plugins"}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
}

// Checks that the callbacks set-up puts into the state lead back to the real window and hotkey
// hook. A route such as "/palette" arrives at the window as the hash "#/palette".
TEST_F(Setup, TheShellHooksOfTheStateReachTheWindowAndTheHotkey) {
  ASSERT_TRUE(setup(ctx).has_value());
  ASSERT_TRUE(background_started.wait_for(3));
  auto s = state();
  s->shell_hooks.show_main_window("/palette");
  EXPECT_EQ(shell->window("main")->hash, "#/palette");
  EXPECT_TRUE(shell->window("main")->visible);
  EXPECT_EQ(shell->page_events().back().name, "platform://window-state");
  EXPECT_EQ(s->shell_hooks.register_quick_hotkey("Ctrl+K"), (std::pair{true, false}));
  // Looking at the last entry works because all three background starts were awaited above. A late
  // one could otherwise land behind the hotkey.
  EXPECT_EQ(timeline->get().back(), "hotkey Ctrl+K");
  // The window handler reaches the state: a close hides the window.
  ASSERT_TRUE(shell->fire_window_event("main", platform::WindowEvent::close_requested));
  EXPECT_FALSE(shell->window("main")->visible);
}

// The switches are matched as whole arguments: "--background", "--from-app" and "--from-app=" with
// an app name keep the window hidden. Near misses such as "--background=1" and "-background" start
// normally. The log line must agree with the window.
TEST_F(Setup, BackgroundStartsKeepTheMainWindowHidden) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {{"/p"}, true},
      {{"/p", "--background"}, false},
      {{"/p", "--from-app"}, false},
      {{"/p", "--from-app=kestro"}, false},
      {{"/p", "--background=1"}, true},
      {{"/p", "-background"}, true},
  };
  for (const auto& c : cases) {
    orvane::testing::TempDir local;
    auto fresh = std::make_shared<FakeShell>();
    fresh->add_window({.label = "main"});
    SetupContext one = ctx;
    // The three background hooks may be empty, unlike the required ones. Without them nothing is
    // started that could still be running when this turn's folder is deleted.
    one.hooks.manifest_watcher_thread_main = nullptr;
    one.hooks.network_watcher = nullptr;
    one.hooks.size_scan_thread_main = nullptr;
    one.shell = fresh;
    one.args = c.args;
    one.states = std::make_shared<StateRegistry>();
    // env is shared by pointer, so the change reaches the copied context too. A separate data
    // folder per case means the log line found below cannot come from an earlier case.
    env->set("ORVANE_LOCAL_DIR", (local / "l").string());
    ASSERT_TRUE(setup(one).has_value());
    EXPECT_EQ(fresh->window("main")->visible, c.shown) << c.args.back();
    EXPECT_NE(read_logs(local / "l" / "logs").find(c.shown ? "(background=false)" : "(background=true)"),
              std::string::npos)
        << c.args.back();
  }
}

// A failure in the state, the menu or the tray ends the start. The error comes back unchanged, no
// tray remains and the main window stays hidden.
TEST(SetupFailures, EssentialStepsFailTheStart) {
  struct Case {
    const char* what;
    std::function<void(SetupWorld&)> arrange;
    AppError error;
    bool tray;
  };
  const Case cases[] = {
      {"state",
       [](SetupWorld& s) {
         s.ctx.hooks.make_state = [](DataDirs, AppStateDeps) -> Result<std::shared_ptr<AppState>> {
           return fail("E-SYS-001", "create /x: denied");
         };
       },
       AppError::make("E-SYS-001", "create /x: denied"), false},
      {"menu",
       [](SetupWorld& s) {
         s.ctx.hooks.build_tray_menu = [](AppState&, const std::string&, const std::optional<std::string>&)
             -> Result<std::vector<platform::TrayMenuItem>> { return fail("E-TRAY-002", "menu"); };
       },
       AppError::make("E-TRAY-002", "menu"), false},
      {"icon", [](SetupWorld& s) { s.shell->fail(FakeShell::Op::create_tray, "no tray"); },
       AppError::make("E-SYS-003", "no tray"), false},
  };
  for (const auto& c : cases) {
    // A new world per case, since arrange changes hooks and the fake shell, and a change left over
    // would affect the next case.
    SetupWorld fresh;
    c.arrange(fresh);
    auto r = setup(fresh.ctx);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(fresh.shell->tray().has_value(), c.tray) << c.what;
    const auto items = fresh.timeline->get();
    // Reading the hotkey setting is the first recorded step after the tray in a normal start, so
    // its absence shows that set-up stopped instead of going on.
    EXPECT_TRUE(std::find(items.begin(), items.end(), "setting quick.hotkey") == items.end()) << c.what;
    EXPECT_FALSE(fresh.shell->window("main")->visible) << c.what;
  }
}

// The socket, hotkey, autostart entry and link registration are not essential. Each failure
// becomes a log line, set-up still succeeds and the window is shown.
TEST_F(Setup, OtherStepsLogTheirFailureAndGoOn) {
  ctx.hooks.start_pipe_server = [](std::shared_ptr<AppState>, std::string name) -> Result<std::shared_ptr<AppLink>> {
    return fail("E-GATE-010", "create pipe " + name + ": address in use");
  };
  ctx.hooks.register_quick_hotkey = [](AppState&, const std::string&) { return std::pair{false, true}; };
  // A stored combination, so the warning must name "Alt+Q" and not the default.
  ctx.hooks.get_setting_string = [](AppState&, std::string_view) -> std::optional<std::string> { return "Alt+Q"; };
  ctx.hooks.ensure_autostart = [](AppState&) -> Result<AutostartReport> {
    return fail("E-SYS-003", "write Run key: full");
  };
  ctx.deep_link_schemes = {"orvane", "second"};
  links.fail_register = true;
  ASSERT_TRUE(setup(ctx).has_value());
  ASSERT_TRUE(background_started.wait_for(3));

  // After a failed pipe start the state holds a null link, so users of ipc_server have to check
  // it.
  EXPECT_FALSE(state()->ipc_server.load().value());
  const std::string log = logs();
  for (const std::string& line : {
           "[error] core: ipc: E-GATE-010: create pipe " + (dir / "pipe").string() + ": address in use",
           std::string("[warn] core: hotkey Alt+Q not registered (conflict=true)"),
           std::string("[warn] core: autostart: E-SYS-003: write Run key: full"),
           std::string("[warn] core: deep link register: no applications folder"),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  const auto items = timeline->get();
  EXPECT_EQ(std::count(items.begin(), items.end(), "register second"), 0);  // the first failure stops it
  EXPECT_TRUE(shell->window("main")->visible);

  // The second value reports that the user has switched autostart off. Set-up respects that and
  // logs it as information, not as a failure.
  ctx.hooks.ensure_autostart = [](AppState&) -> Result<AutostartReport> { return AutostartReport{false, true}; };
  ctx.states = std::make_shared<StateRegistry>();
  ASSERT_TRUE(setup(ctx).has_value());
  // Three background starts from the first set-up plus three from this one.
  ASSERT_TRUE(background_started.wait_for(6));
  EXPECT_NE(logs().find("[info] core: autostart disabled by the user in Windows; not overriding"), std::string::npos);
}

// Without a per-user installation, set-up writes no link registration and asks to have an old one
// removed. Receiving links is separate from registering for them, so it still subscribes.
TEST_F(Setup, ALauncherNotInstalledPerUserRegistersNothingAndRemovesWhatItLeft) {
  ctx.installed_per_user = false;
  ctx.args = {"/opt/orvane/orvane", "orvane://open"};
  ASSERT_TRUE(setup(ctx).has_value());
  ASSERT_TRUE(background_started.wait_for(3));
  const auto items = timeline->get();
  EXPECT_EQ(std::count(items.begin(), items.end(), "register orvane"), 0) << ::testing::PrintToString(items);
  EXPECT_EQ(std::count(items.begin(), items.end(), "remove leftover registration"), 1);
  // Links still reach it: as the start's argument, and from a second start.
  EXPECT_EQ(std::count(items.begin(), items.end(), "subscribe"), 1);
  EXPECT_EQ(state()->pending_deep_link.load().value(), "orvane://open");
  std::string log = logs();
  for (const std::string line :
       {"[info] core: not installed per user: no autostart entry, application entry or link handler is written",
        "[info] core: deep link: removed the application entry and link handler left for this program"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // Nothing left to remove: no line; a removal that fails is a warning.
  for (auto result : {Result<bool>(false), Result<bool>(fail("E-SYS-003", "delete x: busy"))}) {
    links.removed = result;
    ctx.states = std::make_shared<StateRegistry>();
    ASSERT_TRUE(setup(ctx).has_value());
  }
  // Three starts in this test, for the results true, false and error, with three background starts
  // each.
  ASSERT_TRUE(background_started.wait_for(9));
  log = logs();
  // The three starts log to the same folder. Equal first and last positions mean the text occurs
  // once, from the first start, so the start that removed nothing wrote no such line.
  EXPECT_EQ(log.find("removed the application entry"), log.rfind("removed the application entry"));
  EXPECT_NE(log.find("[warn] core: deep link: delete x: busy"), std::string::npos) << log;
}

TEST_F(Setup, ThePendingDeepLinkPrefersTheStartArgument) {
  struct Case {
    const char* what;
    Result<std::vector<std::string>> facility;
    std::vector<std::string> args;
    std::optional<std::string> pending;
  };
  const Case cases[] = {
      {"none", std::vector<std::string>{}, {"/p"}, std::nullopt},
      {"facility only", std::vector<std::string>{"orvane://f1", "orvane://f2"}, {"/p"}, "orvane://f1"},
      {"argument wins", std::vector<std::string>{"ORVANE://f"}, {"/p", "orvane://a1", "orvane://a2"}, "orvane://a1"},
      {"facility fails", std::unexpected(AppError::make("E-SYS-003", "x")), {"/p", "orvane://a"}, "orvane://a"},
      {"not links", std::vector<std::string>{}, {"/p", "orvane:/a", "Orvane://b", "orvane:"}, std::nullopt},
  };
  for (const auto& c : cases) {
    links.urls = c.facility;
    ctx.args = c.args;
    ctx.states = std::make_shared<StateRegistry>();
    // ctx is reused across the cases; with no background starts there is nothing to wait for
    // between them.
    ctx.hooks.manifest_watcher_thread_main = nullptr;
    ctx.hooks.network_watcher = nullptr;
    ctx.hooks.size_scan_thread_main = nullptr;
    shell->clear_calls();
    ASSERT_TRUE(setup(ctx).has_value()) << c.what;
    EXPECT_EQ(state()->pending_deep_link.load().value(), c.pending) << c.what;
    // No event is sent for the start's own link.
    for (const auto& e : shell->page_events()) EXPECT_NE(e.name, "platform://deep-link") << c.what;
  }
  // Links arriving through the facility later go to the deep-link hand-off.
  ASSERT_TRUE(links.handler);
  // The handler belongs to the last start, whose case left nothing pending, so the value checked
  // next can only come from this call. The "https" address is not taken as a link.
  links.handler({"orvane://later", "https://no"});
  EXPECT_EQ(state()->pending_deep_link.load().value(), "orvane://later");
}

// Runs set-up with the plain hooks alone and without a deep-link facility, to show that this
// minimum is enough for a start with a working tray.
TEST_F(Setup, TheExplicitStandInsRun) {
  SetupContext bare;
  bare.hooks = plain_setup_hooks();
  bare.args = {"/p"};
  bare.shell = shell;
  bare.runtime = runtime;
  bare.env = env;
  bare.states = std::make_shared<StateRegistry>();
  ASSERT_TRUE(setup(bare).has_value());
  auto tray = shell->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->icon.width, 32);
  // The plain icon is 4096 zero bytes, which is fully transparent in RGBA.
  EXPECT_EQ(tray->icon.pixels, std::vector<std::uint8_t>(32 * 32 * 4, 0));
  ASSERT_FALSE(tray->menu.empty());
  // "open" brings the main window forward; "quit" asks the shell to exit with 0.
  ASSERT_TRUE(shell->click_tray_menu("quit"));
  EXPECT_EQ(shell->exit_requests(), std::vector<int>{0});
  EXPECT_NE(logs().find("[warn] core: hotkey Ctrl+Alt+Space not registered (conflict=false)"), std::string::npos);
}

// Required hooks are checked up front, including handle_tray_icon_event, which would otherwise
// matter only once the tray is used. The error names the missing hook, and no state or tray is
// left behind.
TEST_F(Setup, AnEmptyRequiredHookFailsTheStartByName) {
  const std::pair<const char*, std::function<void(SetupHooks&)>> cases[] = {
      {"make_state", [](SetupHooks& h) { h.make_state = nullptr; }},
      {"ui_language", [](SetupHooks& h) { h.ui_language = nullptr; }},
      {"tray_text", [](SetupHooks& h) { h.tray_text = nullptr; }},
      {"handle_tray_icon_event", [](SetupHooks& h) { h.handle_tray_icon_event = nullptr; }},
  };
  for (const auto& [name, empty] : cases) {
    // A fresh copy of the complete context, so the hook cleared here is the only one missing and
    // must be the one named.
    SetupContext one = ctx;
    empty(one.hooks);
    one.states = std::make_shared<StateRegistry>();
    const auto started = setup(one);
    ASSERT_FALSE(started) << name;
    EXPECT_EQ(started.error().display(), std::string("E-SYS-003: set-up hook ") + name + " is not set");
    EXPECT_FALSE(one.states->get()) << name;
  }
  EXPECT_FALSE(shell->tray().has_value());
  EXPECT_TRUE(check_setup_hooks(plain_setup_hooks()));
  EXPECT_FALSE(check_setup_hooks(SetupHooks{}));
}

// Points the machine-wide folder at a path that does not exist. Set-up must succeed and leave it
// absent, while it still creates the folders below the user's own data folder.
TEST_F(Setup, TheMachineWideFolderItselfIsNeverCreated) {
  env->set("ORVANE_PROGRAMDATA_DIR", (dir / "absent").string());
  ASSERT_TRUE(setup(ctx).has_value());
  ASSERT_TRUE(background_started.wait_for(3));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "local" / "apps"));
}

// The explicit name comes first and is taken as it stands, even when relative. An empty value or
// invalid UTF-8 counts as unset. Next comes an absolute XDG_RUNTIME_DIR, where a trailing slash is
// not doubled, and then "orvane-7" in the temporary folder. A relative TMPDIR is replaced by
// "/tmp".
TEST(PipeName, ComesFromTheEnvironmentOrTheRuntimeFolder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string name;
  };
  const Case cases[] = {
      {{{"ORVANE_PIPE_NAME", "/run/x.sock"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/x.sock"},
      {{{"ORVANE_PIPE_NAME", "relative name"}}, "relative name"},
      {{{"ORVANE_PIPE_NAME", ""}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/orvane.launcher.7"},
      {{{"ORVANE_PIPE_NAME", "\xff"}, {"XDG_RUNTIME_DIR", "/run/user/7"}}, "/run/user/7/orvane.launcher.7"},
      {{{"XDG_RUNTIME_DIR", "/run/user/7/"}}, "/run/user/7/orvane.launcher.7"},
      {{{"XDG_RUNTIME_DIR", "run/user/7"}}, "<tmp>/orvane-7/orvane.launcher.7"},
      {{}, "<tmp>/orvane-7/orvane.launcher.7"},
      {{{"TMPDIR", "relative"}}, "/tmp/orvane-7/orvane.launcher.7"},
  };
  orvane::testing::TempDir dir;
  // Passed to launcher_socket but not created, so this source of a session folder is ruled out for
  // all the lookups below.
  const auto run_user = dir / "run-user";
  const auto tmp = dir / "tmp";
  for (const auto& c : cases) {
    // TMPDIR is set first so that a case can override it, as the one with "relative" does.
    FakeEnvironment env{{"TMPDIR", tmp.string()}};
    for (const auto& [k, v] : c.vars) env.set(k, v);
    std::string expected = c.name;
    // The temporary path is known only at run time, so the five characters of "<tmp>" in the table
    // are replaced by it.
    if (expected.starts_with("<tmp>")) expected.replace(0, 5, tmp.string());
    const auto socket = launcher_socket(env, 7, run_user);
    EXPECT_EQ(socket.path, expected);
    EXPECT_EQ(socket.notice, "");
  }
  // Without a session folder and with the shared one taken: the data folder's "run".
  std::filesystem::create_directories(tmp / "orvane-7");
  FakeEnvironment env{{"ORVANE_LOCAL_DIR", (dir / "local").string()}, {"TMPDIR", tmp.string()}};
  const auto socket = launcher_socket(env, 7, run_user);
  EXPECT_EQ(socket.path, (dir / "local" / "run" / "orvane.launcher.7").string());
  // The notice is empty in the table's cases. Here it explains why the socket moved away from the
  // shared folder.
  EXPECT_NE(socket.notice.find("belongs to another user (uid 0)"), std::string::npos) << socket.notice;
}

// Matching is exact, including case and trailing spaces. With both prerequisite switches present
// the helper wins in either order. The update switch counts only directly after the program path,
// so on its own, in the place of that path, it selects the normal launcher.
TEST(RunMode, PrerequisiteSwitchesAreWholeExactArguments) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  };
  const Case cases[] = {
      {{"/p"}, RunMode::launcher},
      {{"/p", "--install-prereqs", "--src", "x"}, RunMode::prereq_helper},
      {{"/p", "--prereq-cli", "--install-prereqs"}, RunMode::prereq_helper},
      {{"/p", "--install-prereqs", "--prereq-cli"}, RunMode::prereq_helper},
      {{"/p", "--prereq-cli", "--progress", "f"}, RunMode::prereq_cli},
      {{"--prereq-cli"}, RunMode::prereq_cli},  // the program path is scanned too
      {{"/p", "--Install-Prereqs"}, RunMode::launcher},
      {{"/p", "--prereq-cli2"}, RunMode::launcher},
      {{"/p", "--install-prereqs "}, RunMode::launcher},
      // The self-update's helper: only as the first argument, so a link or a second launch's
      // arguments never select it.
      {{"/p", "--apply-launcher-update", "--package", "/x"}, RunMode::update_helper},
      {{"/p", "orvane://x", "--apply-launcher-update"}, RunMode::launcher},
      {{"--apply-launcher-update"}, RunMode::launcher},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_run_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

// --- run_launcher against fakes ---------------------------------------------------------------------

class FakePrimary final : public platform::PrimaryInstance {
 public:
  // Keeps the argument callback for the test to call and drops the second one, so a test can
  // deliver a second launch but nothing else.
  void serve(std::function<void(std::vector<std::string>)> on_args, std::function<void(std::string)>) override {
    deliver = std::move(on_args);
  }
  std::function<void(std::vector<std::string>)> deliver;
};

// Ignores the arguments and asks `make` for the outcome, so a test can choose between becoming the
// primary, having handed over, and failing.
class FakeSingleInstance final : public platform::SingleInstance {
 public:
  explicit FakeSingleInstance(std::function<Result<platform::InstanceClaim>()> f) : make(std::move(f)) {}
  Result<platform::InstanceClaim> claim(const std::vector<std::string>&) override { return make(); }
  std::function<Result<platform::InstanceClaim>()> make;
};

// Runs set-up, then whatever the test wants to happen while the loop runs, then ends with `code`.
class FakeDesktop final : public platform::DesktopShell {
 public:
  FakeDesktop(std::shared_ptr<FakeShell> s, platform::ShellCallbacks cb, std::function<void(FakeDesktop&)> during,
              int code)
      : shell(std::move(s)), callbacks(std::move(cb)), during_(std::move(during)), code_(code) {}
  std::shared_ptr<platform::ShellPort> port() override { return shell; }
  Result<int> run_loop(std::function<Status()> on_ready) override {
    // A failed set-up leaves the loop at once: neither `during` nor the exit code is used, and the
    // error goes to run_launcher.
    if (auto r = on_ready(); !r) return std::unexpected(r.error());
    if (during_) during_(*this);
    // Runs what `during` posted and did not run itself, so such work is done before the loop ends.
    shell->run_posted();
    return code_;
  }
  std::shared_ptr<FakeShell> shell;
  // Kept so that a test can call into the launcher as a page would, for example through on_invoke.
  platform::ShellCallbacks callbacks;

 private:
  std::function<void(FakeDesktop&)> during_;
  int code_;
};

// run_launcher's seams as fakes. Not to be moved: the seams refer to it.
struct RunWorld {
  orvane::testing::TempDir dir;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  // Owned by the claim that run_launcher receives, and null until the claim is made. Use it only
  // inside `during`, while the launcher is still running.
  FakePrimary* primary = nullptr;
  // Like loop_code, this is read when make_shell runs, so set it before calling run.
  std::function<void(FakeDesktop&)> during;
  int loop_code = 0;
  RunSeams seams;

  RunWorld(const RunWorld&) = delete;
  RunWorld& operator=(const RunWorld&) = delete;
  RunWorld() {
    shell->add_window({.label = "main"});
    env->set("ORVANE_LOCAL_DIR", (dir / "local").string());
    env->set("ORVANE_PROGRAMDATA_DIR", (dir / "machine").string());
    env->set("ORVANE_PIPE_NAME", (dir / "pipe").string());
    auto t = timeline;
    seams.hooks = plain_setup_hooks();
    seams.env = env;
    seams.uid = 1000;
    // The two prerequisite mains return different codes, so a test can tell from the result which
    // one ran. The recorded count includes the program path.
    seams.prereq_helper_main = [t](const std::vector<std::string>& args) {
      t->add("helper " + std::to_string(args.size()));
      return 3010;
    };
    seams.prereq_cli_main = [t](const std::vector<std::string>& args) {
      t->add("cli " + std::to_string(args.size()));
      return 2;
    };
    seams.build_configuration = [t]() -> Result<config::AppContext> {
      t->add("configuration");
      return config::build_app_context(config::AssetTable{});
    };
    seams.make_single_instance = [t, this](const std::string& pipe) {
      t->add("single instance " + pipe);
      return std::make_unique<FakeSingleInstance>([this]() -> Result<platform::InstanceClaim> {
        platform::InstanceClaim claim;
        auto p = std::make_unique<FakePrimary>();
        // The raw pointer is taken before ownership moves into the claim.
        primary = p.get();
        claim.primary = std::move(p);
        return claim;
      });
    };
    seams.make_shell = [t, this](
                           const config::AppContext& context,
                           platform::ShellCallbacks callbacks) -> Result<std::unique_ptr<platform::DesktopShell>> {
      t->add("shell " + context.config.identifier);
      return std::make_unique<FakeDesktop>(shell, std::move(callbacks), during, loop_code);
    };
    // As the program's: its workers wait for run_launcher to start them once the socket answers.
    seams.make_runtime = [] { return std::make_shared<Runtime>(RuntimeOptions{.workers = 2, .start_later = true}); };
  }

  int run(std::vector<std::string> args) { return run_launcher(args, seams); }
};

struct Run : ::testing::Test, RunWorld {};

// The timeline holds nothing but the two mains, so no single-instance claim, configuration or
// shell is attempted in these modes.
TEST_F(Run, PrerequisiteModesEndWithTheirOwnCodeBeforeAnythingElse) {
  EXPECT_EQ(run({"/p", "--prereq-cli", "--install-prereqs"}), 3010);
  EXPECT_EQ(run({"/p", "--prereq-cli", "--progress", "f"}), 2);
  EXPECT_EQ(timeline->get(), (std::vector<std::string>{"helper 3", "cli 4"}));
}

// The loop's own code is passed through, and handing over to a running launcher counts as success
// with 0. An unusable single instance or a shell that cannot be built gives 1; a failed
// configuration or set-up gives 101. In the set-up case no shell step appears, because the state
// is made before the shell.
TEST(RunLauncher, EachWayTheLauncherModeEnds) {
  struct Case {
    const char* what;
    std::function<void(RunWorld&)> arrange;
    int code;
    std::vector<std::string> steps;
  };
  const std::string single = "single instance";  // of the world's own socket
  const Case cases[] = {
      {"normal stop", [](RunWorld& r) { r.loop_code = 0; }, 0, {single, "configuration", "shell app.orvane.launcher"}},
      {"exit code of the request",
       [](RunWorld& r) { r.loop_code = 42; },
       42,
       {single, "configuration", "shell app.orvane.launcher"}},
      {"handed over",
       [](RunWorld& r) {
         r.seams.make_single_instance = [](const std::string&) {
           return std::make_unique<FakeSingleInstance>([]() -> Result<platform::InstanceClaim> {
             platform::InstanceClaim c;
             c.handed_over = true;
             return c;
           });
         };
       },
       0,
       {}},
      {"single instance unusable",
       [](RunWorld& r) {
         r.seams.make_single_instance = [](const std::string&) {
           return std::make_unique<FakeSingleInstance>(
               []() -> Result<platform::InstanceClaim> { return fail("E-SYS-003", "folder of another user"); });
         };
       },
       1,
       {}},
      {"configuration fails",
       [](RunWorld& r) {
         r.seams.build_configuration = []() -> Result<config::AppContext> {
           return fail("E-SYS-003", "unable to create thread with 8MiB stack");
         };
       },
       101,
       {single}},
      {"shell cannot be built",
       [](RunWorld& r) {
         r.seams.make_shell = [](const config::AppContext&,
                                 platform::ShellCallbacks) -> Result<std::unique_ptr<platform::DesktopShell>> {
           return fail("E-SYS-003", "no display");
         };
       },
       1,
       {single, "configuration"}},
      {"set-up fails",
       [](RunWorld& r) {
         r.seams.hooks.make_state = [](DataDirs, AppStateDeps) -> Result<std::shared_ptr<AppState>> {
           return fail("E-UPD-001", "no HTTP client");
         };
       },
       101,
       {single, "configuration"}},
  };
  for (const auto& c : cases) {
    RunWorld r;
    c.arrange(r);
    EXPECT_EQ(r.run({"/p"}), c.code) << c.what;
    // An empty list means the steps are not compared for that case.
    if (c.steps.empty()) continue;
    auto steps = c.steps;
    for (auto& step : steps) {
      // The socket path lies in this world's own temporary folder, so the full entry can be
      // completed only here.
      if (step == single) step += " " + (r.dir / "pipe").string();
    }
    EXPECT_EQ(r.timeline->get(), steps) << c.what;
  }
}

// The application socket is up before the shell is built; what a request asks of the shell
// meanwhile reaches the shell once it exists, in the order it was asked.
TEST_F(Run, TheSocketComesUpBeforeTheShellAndItsRequestsWaitForIt) {
  auto t = timeline;
  // Filled by the pipe hook, which runs before make_shell, so it is set by the time the request
  // thread reads it.
  std::shared_ptr<AppState> early;
  seams.hooks.start_pipe_server = [t, &early](std::shared_ptr<AppState> state,
                                              std::string) -> Result<std::shared_ptr<AppLink>> {
    t->add("pipe");
    early = state;
    return std::shared_ptr<AppLink>();
  };
  std::thread request;
  // Keeps the original seam so that the replacement can still build the fake desktop after its own
  // checks.
  auto build = seams.make_shell;
  seams.make_shell = [&, build](const config::AppContext& context, platform::ShellCallbacks callbacks) {
    // A request served on the socket while the shell is being built.
    request = std::thread([&early] {
      early->emitter->emit("platform://app-connected", json{{"app", "kestro"}});
      (void)early->shell->show("main");
    });
    // Gives the request time to reach the shell if it were passed straight through. A slow thread
    // cannot make this check fail, since it would have made no calls yet either.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shell->calls().empty());
    return build(context, std::move(callbacks));
  };
  // A background start does not show the window itself, so the "show main" looked for below has to
  // come from the request.
  EXPECT_EQ(run({"/p", "--background"}), 0);
  request.join();
  EXPECT_EQ(timeline->get(), (std::vector<std::string>{"single instance " + (dir / "pipe").string(), "configuration",
                                                       "pipe", "shell app.orvane.launcher"}));
  bool connected = false;
  for (const auto& e : shell->page_events()) connected = connected || e.name == "platform://app-connected";
  EXPECT_TRUE(connected);
  const auto calls = shell->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "show main"), calls.end()) << ::testing::PrintToString(calls);
}

TEST_F(Run, ASecondLaunchReachesTheRunningLauncherOnTheMainLoop) {
  during = [this](FakeDesktop& desktop) {
    ASSERT_TRUE(primary && primary->deliver);
    primary->deliver({"/p", "--open-app=kestro", "\xff"});
    // Delivery only posts one task and does no work on the calling thread. The arguments take
    // effect when the main loop runs it.
    EXPECT_EQ(desktop.shell->posted_count(), 1u);
    desktop.shell->run_posted();
    // The dispatcher is attached and sees the registered state.
    auto promise = std::make_shared<std::promise<json>>();
    auto answer = promise->get_future();
    desktop.callbacks.on_invoke(
        platform::Invocation{"platform_get_single_instance_info", json::object(), "main", true,
                             platform::CommandReply([promise](bool, json v) { promise->set_value(std::move(v)); })});
    // The reply may come from a worker, so the test waits for it, with a limit that turns a lost
    // reply into a failure rather than a hang.
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    // The program path is dropped from the forwarded arguments. The byte 0xFF is not valid UTF-8
    // and cannot stand in JSON, so it becomes the replacement character, encoded as EF BF BD.
    EXPECT_EQ(answer.get(), (json{{"primary", true}, {"lastForwardedArgs", {"--open-app=kestro", "\xEF\xBF\xBD"}}}));
  };
  EXPECT_EQ(run({"/p", "--background"}), 0);
  EXPECT_FALSE(shell->window("main")->visible);  // a background start, and --open-app shows nothing
  bool tray_action = false;
  for (const auto& e : shell->page_events()) {
    if (e.name == "platform://tray-action") {
      // The switch "--open-app=kestro" reaches the page as an "open-app" action with the part
      // after the equals sign as the app id.
      EXPECT_EQ(json::parse(e.payload_json), (json{{"action", "open-app"}, {"appId", "kestro"}}));
      tray_action = true;
    }
  }
  EXPECT_TRUE(tray_action);
}

TEST_F(Run, ASecondLaunchWithALinkIsHandledOnce) {
  during = [this](FakeDesktop& desktop) {
    primary->deliver({"/p", "orvane://auth?code=one-time"});
    // The loop runs posted work once more when `during` returns, so a second hand-off of the same
    // link would also be counted below.
    desktop.shell->run_posted();
  };
  EXPECT_EQ(run({"/p", "--background"}), 0);
  int links = 0;
  for (const auto& e : shell->page_events()) {
    if (e.name == "platform://deep-link") {
      ++links;
      EXPECT_EQ(json::parse(e.payload_json), (json{{"url", "orvane://auth?code=one-time"}}));
    }
  }
  EXPECT_EQ(links, 1);
  // The launcher was started in the background, so it was the link that brought the window up.
  EXPECT_TRUE(shell->window("main")->visible);
}

}  // namespace
}  // namespace orvane::shell
