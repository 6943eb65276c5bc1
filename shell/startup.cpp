#include "shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "apps/registry.h"
#include "apps/watcher.h"
#include "core/autostart.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/network.h"
#include "core/runtime.h"
#include "core/second_instance.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/trust.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"
#include "jobs/launcher_install.h"
#include "jobs/launcher_updater.h"
#include "jobs/runner.h"
#include "link/requests.h"
#include "link/server.h"
#include "platform/data_folder.h"
#include "platform/exit_codes.h"
#include "platform/launcher_process.h"
#include "platform/libraries.h"
#include "platform/secrets.h"
#include "platform/self_exe.h"
#include "platform/this_process.h"
#include "prereq/cli.h"
#include "prereq/helper.h"
#include "shell/desktop_module.h"
#include "shell/dispatch.h"
#include "shell/hotkey.h"
#include "shell/page_emitter.h"
#include "shell/pending_shell.h"
#include "shell/stop.h"
#include "shell/tray.h"
#include "shell/tray_actions.h"
#include "shell/tray_icon.h"
#include "shell/tray_text.h"
#include "shell/windows.h"

namespace orvane::shell {

namespace {

// Keeps order and count, so index 0 is still the program's name. Only the copy is changed; callers
// that need the exact bytes go on using the raw list.
std::vector<std::string> lossy(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const auto& a : raw) out.push_back(to_utf8_lossy(a));
  return out;
}

bool contains(const std::vector<std::string>& args, std::string_view wanted) {
  for (const auto& a : args) {
    if (a == wanted) return true;
  }
  return false;
}

// --- set-up steps ------------------------------------------------------------------------------

void start_pipe_server(const std::shared_ptr<AppState>& shared, const SetupHooks& hooks, const std::string& name) {
  // The application socket is optional: without the hook, or when the server cannot start, the
  // launcher goes on without it and only the log tells.
  if (!hooks.start_pipe_server) return;
  AppState& state = *shared;
  auto server = hooks.start_pipe_server(shared, name);
  if (!server) {
    log("error", "core", "ipc: " + server.error().display());
    return;
  }
  // Kept in the state so that the wind-down in run_launcher can find the server and stop it.
  state.ipc_server.store(std::move(*server));
  log("info", "core", "ipc listening on " + name);
}

// Runs `prepare` on the blocking pool, nobody waiting for it: work that later calls would
// otherwise do on the spot, done while the desktop shell is being built.
asio::awaitable<void> prepare_in_background(std::shared_ptr<Runtime> runtime, std::function<void()> prepare) {
  // The coroutine may still be running after its caller has returned, so it takes the runtime and
  // the function by value and owns them in its frame.
  auto job = runtime->spawn_blocking(std::move(prepare));
  co_await std::move(job);
}

// Language and pause are read once and used for menu, icon and tooltip, so that the three agree.
// An error from the menu or from the shell is returned, and setup_desktop passes it on as its own
// failure.
Status build_tray(const std::shared_ptr<AppState>& state, const SetupHooks& hooks) {
  const std::string language = hooks.ui_language(*state);
  const std::optional<std::string> pause = hooks.notification_pause_until(*state);

  auto menu = hooks.build_tray_menu(*state, language, pause);
  if (!menu) return std::unexpected(menu.error());

  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.icon = hooks.draw_tray_icon(0, 0, pause.has_value());
  spec.tooltip = hooks.tray_text(language, "tray.tooltip.default");
  spec.menu = std::move(*menu);
  spec.menu_on_left_click = false;  // a left click belongs to the icon handler
  // The state holds the shell, and the shell gets these callbacks. A shared pointer in them could
  // close a ring that keeps all of them alive, so they hold a weak one and do nothing once the
  // state is gone.
  std::weak_ptr<AppState> weak = state;
  auto on_menu = hooks.handle_tray_menu;
  auto on_icon = hooks.handle_tray_icon_event;
  spec.on_menu = [weak, on_menu](const std::string& item) {
    if (auto s = weak.lock()) on_menu(*s, item);
  };
  spec.on_icon = [weak, on_icon](const platform::TrayIconEvent& event) {
    if (auto s = weak.lock()) on_icon(s, event);
  };
  if (!state->shell) return fail(codes::kSystem, "no desktop shell");
  return state->shell->create_tray(std::move(spec));
}

void register_hotkey(AppState& state, const SetupHooks& hooks) {
  // An unset setting means the default combination, so a first start tries to register one too.
  const std::string combo = hooks.get_setting_string(state, "quick.hotkey").value_or(std::string(kDefaultHotkey));
  // Goes through the state's shell hook, which setup_core fills only when a register hook was
  // given. Without it both values are false, which ends in the warning below and does not stop the
  // start.
  const auto [registered, conflict] = state.shell_hooks.register_quick_hotkey
                                          ? state.shell_hooks.register_quick_hotkey(combo)
                                          : std::pair{false, false};
  if (!registered) log("warn", "core", fmt::format("hotkey {} not registered (conflict={})", combo, conflict));
}

void ensure_autostart(AppState& state, const SetupHooks& hooks) {
  if (!hooks.ensure_autostart) return;
  auto report = hooks.ensure_autostart(state);
  if (!report) {
    log("warn", "core", "autostart: " + report.error().display());
  } else if (report->disabled_by_user) {
    log("info", "core", "autostart disabled by the user in Windows; not overriding");
  }
}

// Registers or cleans up the link schemes, listens for links to come, and stores the link this
// start was made with in pending_deep_link. The first two parts need ctx.deep_links; the search
// through the arguments runs without it.
void deep_links(const std::shared_ptr<AppState>& state, SetupContext& ctx) {
  if (ctx.deep_links && ctx.installed_per_user) {
    for (const auto& scheme : ctx.deep_link_schemes) {
      if (auto done = ctx.deep_links->register_scheme(scheme); !done) {
        log("warn", "core", "deep link register: " + done.error().message);
        // One failure ends the loop, so the schemes after it are not tried and the log gets a
        // single warning.
        break;
      }
    }
  } else if (ctx.deep_links) {
    // A launcher that is not installed for the user registers nothing and takes away a
    // registration left behind for this program. The answer tells whether there was one, and only
    // then is the removal logged.
    if (auto removed = ctx.deep_links->remove_leftover_registration(); !removed) {
      log("warn", "core", "deep link: " + removed.error().message);
    } else if (*removed) {
      log("info", "core", "deep link: removed the application entry and link handler left for this program");
    }
  }
  if (ctx.deep_links) {
    std::weak_ptr<AppState> weak = state;
    ctx.deep_links->on_urls([weak](std::vector<std::string> urls) {
      auto s = weak.lock();
      if (!s) return;
      for (const auto& url : urls) handle_deep_link(*s, url);
    });
    // A failed query is treated like an empty list, and of several links only the first is kept.
    if (auto urls = ctx.deep_links->current_urls(); urls && !urls->empty()) {
      state->pending_deep_link.store(urls->front());
    }
  }
  for (const auto& a : ctx.args) {
    // The first argument that is a deep link replaces what current_urls may have stored. With a, x
    // and y as arguments, where x and y are links, x is kept.
    if (is_deep_link(a)) {
      state->pending_deep_link.store(a);  // the start's own argument wins
      break;
    }
  }
}

// The caller must have checked that the state has a shell, since it is dereferenced at once.
void main_window(const std::shared_ptr<AppState>& state, bool background) {
  auto& shell = *state->shell;
  if (!shell.window_exists(kMainWindow)) return;
  std::weak_ptr<AppState> weak = state;
  // Installed before the test for a background start, because a window that stays hidden now can
  // still be shown later and needs its handler then.
  shell.set_window_handler(kMainWindow, [weak](platform::WindowEvent event) {
    if (auto s = weak.lock()) handle_main_window_event(*s->shell, s->emitter.get(), event);
  });
  if (background) return;
  (void)shell.show(kMainWindow);
  (void)shell.focus(kMainWindow);
}

void create_app_folders(const DataDirs& dirs) {
  // Failures go into ec or are cast away, and nothing reads them: the start goes on without the
  // folders. create_directory makes a single level, so it fails when the parent is missing, and an
  // existing folder is no error.
  std::error_code ec;
  // The machine-wide folder itself belongs to an installer: only its subfolders are made here.
  std::filesystem::create_directory(dirs.machine_apps_dir(), ec);
  (void)ensure_dir(dirs.local_apps_dir());  // private, whatever the umask
  std::filesystem::create_directory(dirs.plugins_dir(), ec);
}

// Each job is started only if its hook is set. The threads are detached and own a share of the
// state, so the state stays alive as long as they run.
void start_background_work(const std::shared_ptr<AppState>& state, const SetupContext& ctx) {
  const auto& hooks = ctx.hooks;
  const DataDirs& dirs = state->dirs;
  if (hooks.manifest_watcher_thread_main) {
    std::vector<std::filesystem::path> folders{dirs.machine_apps_dir(), dirs.local_apps_dir(), dirs.plugins_dir()};
    std::thread(hooks.manifest_watcher_thread_main, state, std::move(folders)).detach();
  }
  // A coroutine and not a thread, so it needs a runtime to run on.
  if (hooks.network_watcher && ctx.runtime) ctx.runtime->detach(hooks.network_watcher(state));
  if (hooks.size_scan_thread_main) std::thread(hooks.size_scan_thread_main, state).detach();
}

}  // namespace

std::vector<std::string> collect_args() { return lossy(platform::process_arguments()); }

// The order of the tests decides when several flags are given: with both --prereq-cli and
// --install-prereqs the helper mode wins. These two count at any position.
RunMode choose_run_mode(const std::vector<std::string>& args) {
  if (contains(args, "--install-prereqs")) return RunMode::prereq_helper;
  if (contains(args, "--prereq-cli")) return RunMode::prereq_cli;
  // This flag counts only as the first argument after the program's name, so the size is tested
  // before index 1 is read. Further back it is ignored and the launcher starts as usual.
  if (args.size() > 1 && args[1] == jobs::kApplyUpdateFlag) return RunMode::update_helper;
  return RunMode::launcher;
}

// Tries three sources in turn: a name set in the environment, the session's runtime folder, and a
// private folder found by platform::private_runtime_folder. Only the last can bring a notice for
// the user.
LauncherSocket launcher_socket(const platform::Environment& env, unsigned uid, const std::filesystem::path& run_user) {
  // Taken as it is, without the user id being added. An empty name or one that is not valid UTF-8
  // is passed over and the next source is tried.
  if (auto name = env.get("ORVANE_PIPE_NAME"); name && !name->empty() && is_valid_utf8(*name)) return {*name, {}};
  const std::string file = fmt::format("orvane.launcher.{}", uid);
  // Only an absolute path counts, since a relative one would depend on the folder the launcher was
  // started in. With /run/user/1000 and uid 1000 the socket is
  // /run/user/1000/orvane.launcher.1000.
  if (auto dir = env.get("XDG_RUNTIME_DIR"); dir && !dir->empty() && dir->front() == '/') {
    return {(std::filesystem::path(*dir) / file).string(), {}};
  }
  platform::RuntimeRoots roots{run_user, "/tmp"};
  // TMPDIR replaces /tmp under the same rule: set, not empty and absolute.
  if (auto tmp = env.get("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') roots.tmp = *tmp;
  auto folder = platform::private_runtime_folder(uid, data_dirs(env).local / "run", roots);
  return {(folder.folder / file).string(), std::move(folder.notice)};
}

// Drops the notice, which run_launcher has already taken from its own call. That call uses the
// same environment and uid, so the server is given the path that was worked out for the claim.
std::string launcher_pipe_name(const platform::Environment& env, unsigned uid) {
  return launcher_socket(env, uid).path;
}

// Lists the hooks that are called without a test of their own, so it must run before them. Hooks
// such as refresh_tray or restore_jobs may stay empty, because they are tested where they are
// used. A newly required hook belongs in this table.
Status check_setup_hooks(const SetupHooks& hooks) {
  const std::pair<bool, std::string_view> required[] = {
      {static_cast<bool>(hooks.make_state), "make_state"},
      {static_cast<bool>(hooks.ui_language), "ui_language"},
      {static_cast<bool>(hooks.notification_pause_until), "notification_pause_until"},
      {static_cast<bool>(hooks.get_setting_string), "get_setting_string"},
      {static_cast<bool>(hooks.build_tray_menu), "build_tray_menu"},
      {static_cast<bool>(hooks.draw_tray_icon), "draw_tray_icon"},
      {static_cast<bool>(hooks.tray_text), "tray_text"},
      {static_cast<bool>(hooks.handle_tray_menu), "handle_tray_menu"},
      {static_cast<bool>(hooks.handle_tray_icon_event), "handle_tray_icon_event"},
  };
  for (const auto& [set, name] : required) {
    // Stops at the first gap, in the order of the table; an empty tray_text gives "set-up hook
    // tray_text is not set".
    if (!set) return fail(codes::kSystem, fmt::format("set-up hook {} is not set", name));
  }
  return {};
}

namespace {

// --- the explicit stand-ins of plain_setup_hooks ----------------------------------------------

std::vector<platform::TrayMenuItem> plain_tray_menu() {
  // The ids are the contract with plain_tray_menu_action, which compares against the same two
  // words; the middle entry is a separator and has none.
  std::vector<platform::TrayMenuItem> menu(3);
  menu[0].id = "open";
  menu[0].label = "Open orvane";
  menu[1].separator = true;
  menu[2].id = "quit";
  menu[2].label = "Quit";
  return menu;
}

platform::RgbaImage blank_tray_icon() {
  platform::RgbaImage icon;
  icon.width = 32;
  icon.height = 32;
  // Four bytes for each of 32 x 32 pixels make 4096, all zero.
  icon.pixels.assign(32 * 32 * 4, 0);
  return icon;
}

void plain_tray_menu_action(AppState& state, const std::string& item) {
  if (item == "open") {
    show_main_window(state, std::nullopt);
  } else if (item == "quit" && state.shell) {
    state.shell->request_exit(0);
  }
}

void plain_tray_icon_action(const std::shared_ptr<AppState>& state, const platform::TrayIconEvent& event) {
  if (event.click == platform::TrayClick::left) show_main_window(*state, std::nullopt);
}

}  // namespace

// Fills exactly the hooks that check_setup_hooks demands and leaves the optional ones empty.
// Set-up with them therefore runs without socket server, hotkey, autostart, job restore and
// watchers, and the missing hotkey hook leads to a warning in the log.
SetupHooks plain_setup_hooks() {
  SetupHooks h;
  h.make_state = [](DataDirs dirs, AppStateDeps deps) { return AppState::make(std::move(dirs), std::move(deps)); };
  h.ui_language = [](AppState&) { return std::string("en"); };
  h.notification_pause_until = [](AppState&) -> std::optional<std::string> { return std::nullopt; };
  h.get_setting_string = [](AppState&, std::string_view) -> std::optional<std::string> { return std::nullopt; };
  h.build_tray_menu = [](AppState&, const std::string&,
                         const std::optional<std::string>&) -> Result<std::vector<platform::TrayMenuItem>> {
    return plain_tray_menu();
  };
  h.draw_tray_icon = [](int, std::uint32_t, bool) { return blank_tray_icon(); };
  h.tray_text = [](const std::string&, std::string_view) { return std::string("orvane"); };
  h.handle_tray_menu = plain_tray_menu_action;
  h.handle_tray_icon_event = plain_tray_icon_action;
  return h;
}

// Does the part of the set-up that must work before a real shell exists, so it may only store
// ctx.shell or use it for work that can be queued: a call that waits for the shell would end the
// program on the thread that builds it.
Result<std::shared_ptr<AppState>> setup_core(SetupContext& ctx) {
  const SetupHooks& hooks = ctx.hooks;
  // Comes before anything is created, so a missing hook fails with its name and leaves nothing to
  // undo.
  ORVANE_TRY(check_setup_hooks(hooks));
  const bool background = wants_background(ctx.args);
  const DataDirs dirs = data_dirs(*ctx.env);
  init_logging(dirs.logs_dir(), ctx.clock);
  platform::set_library_failure_reporter([](const std::string& line) { log("error", "core", line); });
  log("info", "core", fmt::format("launcher {} starting (background={})", config::kVersion, background));
  // These notices arose before the log was open, so they were kept until now.
  for (const auto& notice : ctx.start_notices) log("warn", "core", notice);

  // The application state, with an emitter to the pages and the shell behaviour it triggers.
  auto emitter = std::make_shared<PageEmitter>(ctx.shell);
  // The hooks below are handed to the state while it is being made and so cannot capture it. They
  // share this pointer instead, which is null until make_state has returned; until then refreshing
  // does nothing and registering answers false, false. It is atomic because the hooks may run on
  // other threads, and raw so that the state does not own itself.
  auto current = std::make_shared<std::atomic<AppState*>>(nullptr);
  AppStateDeps deps;
  deps.emitter = emitter;
  deps.runtime = ctx.runtime;
  deps.shell = ctx.shell;
  deps.clock = ctx.clock;
  deps.env = ctx.env;
  deps.make_jobs = hooks.make_jobs;
  deps.process_running = hooks.process_running;
  // Works on the shell and the emitter directly and so needs no state, unlike the two hooks below.
  deps.shell_hooks.show_main_window = [shell = ctx.shell, emitter](std::optional<std::string> route) {
    if (shell) show_main_window(*shell, emitter.get(), std::move(route));
  };
  if (hooks.refresh_tray) {
    deps.shell_hooks.refresh_tray = [current, refresh = hooks.refresh_tray] {
      if (auto* s = current->load()) refresh(*s);
    };
  }
  if (hooks.register_quick_hotkey) {
    deps.shell_hooks.register_quick_hotkey = [current, reg = hooks.register_quick_hotkey](const std::string& combo) {
      auto* s = current->load();
      return s ? reg(*s, combo) : std::pair{false, false};
    };
  }
  ORVANE_ASSIGN_OR_RETURN(auto made, hooks.make_state(dirs, std::move(deps)));
  std::shared_ptr<AppState> state = std::move(made);
  // Both this pointer and the registry are filled before the socket opens, so that a request
  // arriving at once finds the state in place.
  current->store(state.get());
  if (ctx.states) ctx.states->set(state);

  // The last step, since from here on applications can reach the launcher.
  start_pipe_server(state, hooks, launcher_pipe_name(*ctx.env, ctx.uid));
  return state;
}

// Runs once the real shell is attached, because its steps make calls that wait for it. Only the
// tray can make it fail; the hotkey, autostart and link steps log their problems and go on.
Status setup_desktop(SetupContext& ctx, const std::shared_ptr<AppState>& state) {
  const SetupHooks& hooks = ctx.hooks;
  // The secret store's first use opens a session with the user's secret service, tens of
  // milliseconds and more on a busy machine, which the interface's session restore would wait
  // for at every start. Not before: opening the store loads its library, which the socket's
  // first answers need not wait for.
  if (hooks.prepare_secret_store && ctx.runtime)
    ctx.runtime->detach(prepare_in_background(ctx.runtime, hooks.prepare_secret_store));
  ORVANE_TRY(build_tray(state, hooks));
  register_hotkey(*state, hooks);
  if (!ctx.installed_per_user) {
    log("info", "core",
        "not installed per user: no autostart entry, application entry or link handler is written for this program");
  }
  ensure_autostart(*state, hooks);
  deep_links(state, ctx);
  // build_tray has already returned an error if there was no shell, and main_window relies on one
  // being there.
  if (state->shell) main_window(state, wants_background(ctx.args));
  if (hooks.restore_jobs) hooks.restore_jobs(*state);
  // Comes before the background work, which is given these same folders.
  create_app_folders(state->dirs);
  start_background_work(state, ctx);
  return {};
}

// Must follow setup_core, which supplies the state and opens the socket. It starts the worker
// threads and gives them two preparations that nobody waits for.
Status start_after_socket(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<AppState>& state) {
  try {
    // Failing to create a thread is reported by an exception; it becomes a Status here so that
    // run_launcher can wind down in the ordinary way.
    runtime->start();
  } catch (const std::system_error& e) {
    return fail(codes::kSystem, fmt::format("unable to create thread: {}", e.what()));
  }
  runtime->detach(prepare_in_background(runtime, [] { prepare_redaction(); }));
  // Read or made here rather than by the first request that needs it (the link's hello).
  runtime->detach(prepare_in_background(runtime, [weak = std::weak_ptr<AppState>(state)] {
    // The weak pointer keeps this task from holding the state alive when the start has failed
    // meanwhile. The value is dropped, since the call is made for its effect on later ones.
    if (auto s = weak.lock()) (void)s->device_id.get();
  }));
  return {};
}

// The same stages in one go, for a caller whose shell exists already. Without a runtime the middle
// stage is left out.
Status setup(SetupContext& ctx) {
  ORVANE_ASSIGN_OR_RETURN(auto state, setup_core(ctx));
  if (ctx.runtime) ORVANE_TRY(start_after_socket(ctx.runtime, state));
  return setup_desktop(ctx, state);
}

RunSeams default_run_seams() {
  RunSeams seams;
  seams.make_shell = [](const config::AppContext& context, platform::ShellCallbacks callbacks) {
    // GTK and WebKit come with the module, opened here, once the application socket answers.
    return open_gtk_desktop(context, std::move(callbacks), collect_args());
  };
  // The modes answer Windows codes (3010 for a needed restart); the exit-status table turns them
  // into statuses this system can carry.
  seams.prereq_helper_main = [](const std::vector<std::string>& args) {
    return platform::exit_status_for_windows_code(prereq::prereq_helper_main(args));
  };
  seams.prereq_cli_main = [](const std::vector<std::string>& args) {
    return platform::exit_status_for_windows_code(prereq::prereq_cli_main(args));
  };
  seams.update_helper_main = [](const std::vector<std::string>& args) { return jobs::run_update_helper(args); };
  // The environment is captured as a copy of the pointer, because seams itself is a local that is
  // returned at the end.
  seams.configure_updater = [env = seams.env](const config::AppContext& context) {
    const auto& u = context.config.updater;
    auto settings =
        jobs::updater_settings(u.endpoints, u.pubkey, context.config.version, *env, development_trust_enabled());
    // Without valid settings no updater factory is set; the launcher still starts and the log
    // gives the reason.
    if (!settings) {
      log("warn", "core", "launcher updates: " + settings.error().display());
      return;
    }
    jobs::set_launcher_updater_factory(jobs::linux_launcher_updater_factory(std::move(*settings)));
  };
  seams.build_configuration = [] { return config::build_configuration_on_own_thread(); };
  seams.await_replaced_copy = [] {
    (void)wait_for_replaced_copy(*platform::process_environment(), process_restart_wait_deps());
    // The applications the launcher starts must not inherit it.
    ::unsetenv(std::string(kRestartFromPidVar).c_str());
  };
  seams.make_single_instance = [](const std::string& pipe) { return platform::unix_single_instance(pipe); };
  seams.make_deep_links = [env = seams.env](const config::AppContext& context, const std::vector<std::string>& raw) {
    // The program path falls back to the first raw argument and, when there are no arguments at
    // all, to the bare name. The raw form is used because a path need not be valid UTF-8.
    auto exe = platform::launcher_program_path().value_or(raw.empty() ? std::filesystem::path("orvane")
                                                                      : std::filesystem::path(raw.front()));
    return platform::desktop_deep_links(env, context.config.identifier, std::move(exe),
                                        context.config.deep_link.desktop_schemes, lossy(raw));
  };
  // Worked out once, when the seams are made, and not asked again later in the start.
  seams.installed_per_user = platform::installed_launcher().has_value();
  // Its workers start once the application socket answers: what the socket answers first is
  // answered on the socket's own thread.
  seams.make_runtime = [] { return std::make_shared<Runtime>(RuntimeOptions{.start_later = true}); };
  seams.check_data_folder = [](const std::filesystem::path& folder) {
    return platform::ensure_private_data_folder(folder);
  };
  seams.watch_stop_signals = [](platform::StopSignalHandler handler) {
    platform::watch_stop_signals(std::move(handler));
    // What else a desktop session may send must not end the launcher.
    platform::watch_stray_signals(
        [](std::string_view name) { log("info", "core", fmt::format("{} received: ignored", name)); });
  };
  seams.prepare_process = [](const std::string& socket) { platform::prepare_launcher_process(socket); };
  seams.uid = platform::current_uid();

  // The parts of other subsystems that are part of the program, one line each.
  auto& h = seams.hooks;
  h.make_state = [](DataDirs dirs, AppStateDeps deps) { return AppState::make(std::move(dirs), std::move(deps)); };
  h.ui_language = [](AppState& s) { return orvane::ui_language(s); };
  h.notification_pause_until = [](AppState& s) { return orvane::notification_pause_until(s); };
  h.get_setting_string = [](AppState& s, std::string_view key) { return orvane::get_setting_string(s.store, key); };
  h.build_tray_menu = [](AppState& s, const std::string& language, const std::optional<std::string>& pause) {
    return build_tray_menu(s, language, pause);
  };
  h.draw_tray_icon = [](int kind, std::uint32_t count, bool paused) {
    return platform::RgbaImage{kTrayIconSize, kTrayIconSize, draw_tray_icon(kind, count, paused)};
  };
  h.tray_text = [](const std::string& language, std::string_view key) { return tray_text(language, key); };
  h.handle_tray_menu = [](AppState& s, const std::string& id) { handle_tray_menu(s, id); };
  h.handle_tray_icon_event = [](const std::shared_ptr<AppState>& s, const platform::TrayIconEvent& event) {
    handle_tray_icon_event(s, event);
  };
  h.refresh_tray = [](AppState& s) { refresh_tray(s); };
  h.register_quick_hotkey = [](AppState& s, const std::string& combo) {
    // The order in the pair matters: the callers unpack it as registered first and conflict
    // second.
    const HotkeyResult result = register_quick_hotkey(s, combo);
    return std::pair{result.registered, result.conflict};
  };
  h.ensure_autostart = [](AppState& s) -> Result<AutostartReport> {
    ORVANE_ASSIGN_OR_RETURN(auto status, orvane::ensure_autostart(*s.env));
    return AutostartReport{status.enabled, status.disabledByUser};
  };
  h.network_watcher = [](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    // The state is a parameter taken by value, so the coroutine's frame owns it while the watcher
    // uses the reference. A capture would not give that, since the lambda object may be gone
    // before the coroutine ends.
    co_await orvane::network_watcher(*s);
  };
  h.process_running = [](ProcessTable& table, const std::filesystem::path& exe) {
    return orvane::is_process_running(table, exe);
  };
  h.start_pipe_server = [](std::shared_ptr<AppState> state, std::string name) -> Result<std::shared_ptr<AppLink>> {
    // The state, the server and its handler live until exit.
    auto handler = link::request_handler(
        state, [state](std::vector<std::string> args) { handle_second_instance(*state, std::move(args)); });
    // On the runtime's socket thread: a request answered at once is read, answered and written
    // there, with no hand-over between workers.
    ORVANE_ASSIGN_OR_RETURN(
        auto server, link::start_ipc_server_on(state->runtime->socket_executor(), std::move(name), std::move(handler)));
    // Returned as the AppLink interface, so the state and the wind-down need not know the server's
    // own type.
    return std::shared_ptr<AppLink>(server);
  };
  h.prepare_secret_store = [] { platform::prepare_system_secret_store(); };
  h.make_jobs = jobs::job_service_factory(jobs::job_runner());
  h.restore_jobs = [](AppState& s) { jobs::restore_jobs(s); };
  // Both run until the process ends; nothing joins them.
  h.manifest_watcher_thread_main = [](std::shared_ptr<AppState> s, std::vector<std::filesystem::path>) {
    // The folders passed in are ignored in favour of the state's own list, which must be read
    // before s is moved from in the next line.
    auto folders = orvane::watched_folders(*s);
    orvane::manifest_watcher_thread_main(std::move(s), std::move(folders)).detach();
  };
  h.size_scan_thread_main = [](std::shared_ptr<AppState> s) { orvane::size_scan_thread_main(std::move(s)).detach(); };
  return seams;
}

// SIGINT gives "pause"; any other name, SIGTERM for instance, gives "logoff".
std::string_view stop_reason_for_signal(std::string_view signal_name) {
  // An interrupt from the terminal is the user's own stop; the others come with the end of
  // the session or from the system.
  return signal_name == "SIGINT" ? "pause" : "logoff";
}

// Runs the whole life of one launcher process and returns its exit status. It must be called on
// the main thread, where the shell is built and looped. The helper modes return before the socket,
// the data folder or the log is touched.
int run_launcher(const std::vector<std::string>& raw_args, RunSeams seams) {
  const std::vector<std::string> args = lossy(raw_args);
  switch (choose_run_mode(args)) {
    case RunMode::prereq_helper:
      return seams.prereq_helper_main(args);
    case RunMode::prereq_cli:
      return seams.prereq_cli_main(args);
    case RunMode::update_helper:
      // Gets the raw arguments, unlike the other two helpers, so that bytes which are not valid
      // UTF-8 stay unchanged. Without the seam the answer is 2.
      return seams.update_helper_main ? seams.update_helper_main(raw_args) : 2;
    case RunMode::launcher:
      break;
  }

  auto start_failed = [](const std::string& text) {
    log("error", "core", "launcher failed to start: " + text);
    std::fprintf(stderr, "orvane: launcher failed to start: %s\n", text.c_str());
    return kExitShellFailed;
  };

  // Comes before the claim below: the copy being replaced could still hold the socket, and this
  // start would then hand its arguments to a launcher that is about to end.
  if (seams.await_replaced_copy) seams.await_replaced_copy();

  // One launcher per user: a second copy hands its arguments over and ends.
  const LauncherSocket socket = launcher_socket(*seams.env, seams.uid);
  const std::string& pipe = socket.path;
  if (!socket.notice.empty()) std::fprintf(stderr, "orvane: %s\n", socket.notice.c_str());
  if (seams.prepare_process) seams.prepare_process(pipe);
  std::unique_ptr<platform::PrimaryInstance> primary;
  if (seams.make_single_instance) {
    // Ends in one of three ways: an error stops the start, a running launcher takes the arguments
    // and this copy exits, or this copy becomes the primary and goes on. The raw arguments are
    // sent, and the receiving side converts them.
    auto claim = seams.make_single_instance(pipe)->claim(raw_args);
    if (!claim) return start_failed(claim.error().display());
    if (claim->handed_over) {
      // Without this a second start would end silently, as if it had failed.
      const std::vector<std::string> handed(args.begin() + (args.empty() ? 0 : 1), args.end());
      std::printf("orvane: %s\n", hand_off_summary(handed).c_str());
      std::fflush(stdout);
      return kExitHandedOver;
    }
    // Held by a local of this function, so the claim is kept until run_launcher returns.
    primary = std::move(claim->primary);
  }

  // Nothing is kept in a folder that is not this user's own or cannot be written; checked
  // before the shell exists, since the web engine makes its folder as the shell is built.
  if (seams.check_data_folder) {
    if (auto checked = seams.check_data_folder(data_dirs(*seams.env).local); !checked) {
      std::fprintf(stderr, "orvane: %s\n", checked.error().display().c_str());
      return kExitStartFailed;
    }
  }

  auto context = seams.build_configuration();
  if (!context) {
    // Either the thread could not be made (its own text) or building on it failed.
    const std::string& why = context.error().message;
    // The two cases are told apart by the start of the message, so this prefix must match the text
    // of the thread failure.
    if (why.starts_with("unable to create thread")) {
      std::fprintf(stderr, "orvane: %s\n", why.c_str());
    } else {
      std::fprintf(stderr, "orvane: the generated configuration failed during creation: %s\n", why.c_str());
    }
    return kExitStartFailed;
  }

  if (seams.configure_updater) seams.configure_updater(*context);

  // Empty for now and filled by setup_core. The command dispatcher, the stop handler and the
  // second-instance handler share it, which lets them be set up before there is a state.
  auto states = std::make_shared<StateRegistry>();
  DispatchContext dispatch{std::make_shared<const config::PermissionTable>(context->permissions), states};
  platform::ShellCallbacks callbacks;
  callbacks.on_invoke = [dispatch](platform::Invocation invocation) {
    dispatch_command(dispatch, std::move(invocation));
  };

  // The state and the application socket come first: they need no desktop shell, and the
  // suite's applications reach the launcher while the shell and its web view are still being
  // built. Until then the state's shell is a stand-in whose calls wait for the real one.
  auto runtime = seams.make_runtime ? seams.make_runtime() : std::make_shared<Runtime>();
  auto pending = std::make_shared<PendingShellPort>();
  SetupContext setup_context;
  setup_context.args = args;
  setup_context.shell = pending;
  setup_context.runtime = runtime;
  setup_context.env = seams.env;
  setup_context.clock = seams.clock;
  setup_context.uid = seams.uid;
  setup_context.states = states;
  setup_context.deep_link_schemes = context->config.deep_link.desktop_schemes;
  if (!socket.notice.empty()) setup_context.start_notices.push_back(socket.notice);
  setup_context.installed_per_user = seams.installed_per_user;
  // Moves the hooks out, so seams.hooks must not be used after this; the other seams stay intact
  // and are called further down.
  setup_context.hooks = std::move(seams.hooks);

  // The application socket and its lock file go with the process, however it ends; the tasks
  // stop here, on this thread: the runtime must not end on one of its own workers.
  auto wind_down = [&] {
    // There may be no state if setup_core failed, and no link if the server did not start, so both
    // are tested. The link is stopped before the runtime, on whose socket thread it runs.
    if (auto state = states->get()) {
      if (auto link = state->ipc_server.load(); link && *link) (*link)->stop();
    }
    runtime->shutdown();
  };
  auto set_up_failed = [&](const AppError& error) {
    wind_down();
    std::fprintf(stderr, "orvane: set-up failed: %s\n", error.display().c_str());
    return kExitStartFailed;
  };

  // Stop signals are watched before the socket answers anyone. They are handled on the main
  // thread; one that comes before the shell exists is kept and handled once it does.
  auto shell_attached = std::make_shared<bool>(false);
  // This and shell_attached are plain values without a lock, which works because the handler runs
  // on the same thread that sets them below.
  auto early_stop = std::make_shared<std::optional<std::string>>();
  if (seams.watch_stop_signals) {
    seams.watch_stop_signals([states, shell_attached, early_stop](std::string_view signal_name) {
      log("info", "core", fmt::format("{} received: stopping", signal_name));
      if (!*shell_attached) {
        // Only the first signal is kept, so the reason for the stop is that of the signal that
        // came first.
        if (!*early_stop) *early_stop = std::string(signal_name);
        return;
      }
      if (auto state = states->get()) shutdown_launcher(*state, stop_reason_for_signal(signal_name));
    });
  }

  auto state = setup_core(setup_context);
  if (!state) {
    pending->abandon();
    return set_up_failed(state.error());
  }
  if (auto started = start_after_socket(runtime, *state); !started) {
    pending->abandon();
    return set_up_failed(started.error());
  }

  auto shell = seams.make_shell(*context, std::move(callbacks));
  if (!shell) {
    pending->abandon();
    // The state and its socket are already up at this point, so a failed shell has to undo them as
    // well.
    wind_down();
    return start_failed(shell.error().display());
  }
  std::shared_ptr<platform::ShellPort> port = (*shell)->port();
  pending->attach(port);

  if (primary) {
    std::weak_ptr<platform::ShellPort> weak_port = port;
    // Requests from second copies are accepted only now, when there is a real port to post them
    // to. The handler holds the port weakly and ignores a request once the port is gone.
    primary->serve(
        [weak_port, states](std::vector<std::string> raw) {
          auto port = weak_port.lock();
          if (!port) return;
          // Set-up runs before anything posted, so the state is there when this runs.
          port->post([states, args = lossy(raw)] {
            auto state = states->get();
            if (!state) return;
            // Leaves out the program's name; the test for an empty list keeps begin() + 1 from
            // going past the end.
            handle_second_instance(*state, std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
          });
        },
        [](std::string problem) { log("warn", "shell", "single instance: " + problem); });
  }

  *shell_attached = true;
  // A signal that arrived while the shell was being built has only been noted so far. The shutdown
  // is posted instead of called, so that it runs in the loop, which has not started yet.
  if (*early_stop) {
    port->post([state = *state, reason = std::string(stop_reason_for_signal(**early_stop))] {
      shutdown_launcher(*state, reason);
    });
  }

  auto links = seams.make_deep_links ? seams.make_deep_links(*context, raw_args) : nullptr;
  // A borrowed pointer: links is a local that lives until this function returns and so covers the
  // whole loop. It is null when there is no such seam, which deep_links allows for.
  setup_context.deep_links = links.get();

  // The loop calls the set-up itself. If that fails, no exit status comes back but its error,
  // which leads to the same wind-down and message as an early failure.
  auto ended = (*shell)->run_loop([&] { return setup_desktop(setup_context, *state); });
  if (!ended) return set_up_failed(ended.error());
  wind_down();
  return *ended;
}

void run(RunSeams seams) {
  const int code = run_launcher(platform::process_arguments(), std::move(seams));
  // std::_Exit need not write out buffered output, so both streams are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads, watchers and the pipe server may still run: end without unwinding them.
  std::_Exit(code);
}

}  // namespace orvane::shell
