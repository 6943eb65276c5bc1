// The life of the process: the run modes chosen from the arguments, the launcher mode's shell
// with its single instance, configuration, dispatcher and main loop, and the start-up sequence
// (`setup`) that the main loop runs once when it is ready. run/run_launcher belong to the main
// thread; the pure helpers may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "config/app_context.h"
#include "core/app_state.h"
#include "core/dirs.h"
#include "core/error.h"
#include "platform/app_shell.h"
#include "platform/clock.h"
#include "platform/deep_link.h"
#include "platform/env.h"
#include "platform/local_socket.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/stop_signals.h"
#include "shell/state_registry.h"

namespace orvane::shell {

// Exit codes of the launcher mode.
inline constexpr int kExitHandedOver = 0;     // a running launcher took the arguments
inline constexpr int kExitShellFailed = 1;    // the shell could not be built
inline constexpr int kExitStartFailed = 101;  // configuration or set-up failed

inline constexpr std::string_view kTrayId = "orvane-tray";
inline constexpr std::string_view kDefaultHotkey = "Ctrl+Alt+Space";

enum class RunMode { prereq_helper, prereq_cli, update_helper, launcher };

// The process arguments, program path first; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> collect_args();

// "--install-prereqs" anywhere (whole argument, exact bytes) picks the helper; else
// "--prereq-cli" the command line; else "--apply-launcher-update" as the first argument after
// the program the self-update's helper; else the launcher.
RunMode choose_run_mode(const std::vector<std::string>& args);

// The launcher's socket: ORVANE_PIPE_NAME as it stands when set to non-empty UTF-8 text; else
// "$XDG_RUNTIME_DIR/orvane.launcher.<uid>" when XDG_RUNTIME_DIR is an absolute path; else
// "orvane.launcher.<uid>" in platform::private_runtime_folder: "<run_user>/<uid>" when the
// system made it, "<temp>/orvane-<uid>" (temp: TMPDIR when absolute, else "/tmp") unless
// another user got there first, else the folder "run" of the per-user data folder, with a
// notice saying why. The single-instance layer and the socket's claim create a missing folder
// 0700 and check it.
struct LauncherSocket {
  std::string path;
  std::string notice;  // empty unless it had to fall back
};
LauncherSocket launcher_socket(const platform::Environment& env, unsigned uid,
                               const std::filesystem::path& run_user = "/run/user");
// launcher_socket's path.
std::string launcher_pipe_name(const platform::Environment& env, unsigned uid);

// What ensure_autostart reports to set-up.
struct AutostartReport {
  bool enabled = false;
  bool disabled_by_user = false;
};

// The parts of start-up that other subsystems provide, one std::function each. The state, the
// settings reads and the tray hooks are required (set-up fails naming the first one that is
// empty; plain_setup_hooks gives stand-ins for them, chosen explicitly). An empty step hook
// (job service, running check, socket server, secret store, hotkey, tray refresh, autostart, job
// restore, background work) leaves its step out.
struct SetupHooks {
  // The application state (the program's: AppState::make). Required.
  std::function<Result<std::shared_ptr<AppState>>(DataDirs dirs, AppStateDeps deps)> make_state;
  // The job service the state builds (AppStateDeps::make_jobs).
  JobServiceFactory make_jobs;
  // Whether a program runs, matched against the process table (AppStateDeps::process_running).
  std::function<bool(ProcessTable& table, const std::filesystem::path& exe)> process_running;
  // The socket server for the suite's applications, started on `name`.
  std::function<Result<std::shared_ptr<AppLink>>(std::shared_ptr<AppState> state, std::string name)> start_pipe_server;
  // Opens the way to the user's secret store ahead of the interface's first credential read; run
  // on the blocking pool once the socket answers, while the desktop shell is built.
  std::function<void()> prepare_secret_store;

  // Settings reads. Required.
  std::function<std::string(AppState& state)> ui_language;
  std::function<std::optional<std::string>(AppState& state)> notification_pause_until;
  std::function<std::optional<std::string>(AppState& state, std::string_view key)> get_setting_string;

  // Tray builders and handlers. Required.
  std::function<Result<std::vector<platform::TrayMenuItem>>(AppState& state, const std::string& language,
                                                            const std::optional<std::string>& pause_until)>
      build_tray_menu;
  std::function<platform::RgbaImage(int badge_kind, std::uint32_t count, bool paused)> draw_tray_icon;
  std::function<std::string(const std::string& language, std::string_view key)> tray_text;
  std::function<void(AppState& state, const std::string& item_id)> handle_tray_menu;
  std::function<void(const std::shared_ptr<AppState>& state, const platform::TrayIconEvent& event)>
      handle_tray_icon_event;
  // ShellHooks::refresh_tray of the state.
  std::function<void(AppState& state)> refresh_tray;

  // ShellHooks::register_quick_hotkey of the state: (registered, conflict). Empty: not registered.
  std::function<std::pair<bool, bool>(AppState& state, const std::string& combo)> register_quick_hotkey;

  std::function<Result<AutostartReport>(AppState& state)> ensure_autostart;
  std::function<void(AppState& state)> restore_jobs;

  // Background work: the two thread mains run on threads of their own, the watcher as a task.
  std::function<void(std::shared_ptr<AppState> state, std::vector<std::filesystem::path> folders)>
      manifest_watcher_thread_main;
  std::function<asio::awaitable<void>(std::shared_ptr<AppState> state)> network_watcher;
  std::function<void(std::shared_ptr<AppState> state)> size_scan_thread_main;
};

// Everything set-up works with.
struct SetupContext {
  std::vector<std::string> args;  // collect_args
  std::shared_ptr<platform::ShellPort> shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::Environment> env = platform::process_environment();
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  unsigned uid = 0;
  std::shared_ptr<StateRegistry> states;
  std::vector<std::string> deep_link_schemes;  // from the configuration, in order
  std::vector<std::string> start_notices;      // logged (warn, core) right after the first line
  platform::DeepLinks* deep_links = nullptr;   // none: the deep-link steps that need it are skipped
  // False for a launcher that does not run from its per-user install (a development run from a
  // build folder): it registers no link handler, removes the registration such a run left, and
  // says so once (its autostart hook writes no entry either).
  bool installed_per_user = true;
  SetupHooks hooks;
};

// The required hooks' stand-ins: the state from AppState::make, language "en", no notification
// pause, no setting, a plain tray menu ("open", "quit"), a blank 32 x 32 icon, the tooltip
// "orvane", and handlers that show the main window ("open", a left click) or ask to exit. The
// step hooks stay empty.
SetupHooks plain_setup_hooks();

// "E-SYS-003" "set-up hook <name> is not set" for the first required hook that is empty.
Status check_setup_hooks(const SetupHooks& hooks);

// The start-up sequence (after check_setup_hooks), in order: background decision, data folders, logging, first log
// line, application state (fatal), its registration, pipe name and server, tray (menu and icon fatal), hotkey,
// autostart, deep links and the pending link, main window, job restore, application folders, background work.
// setup_core, start_after_socket and then setup_desktop.
Status setup(SetupContext& context);

// What the socket's first answers did not need, once it answers: the runtime's workers (a
// runtime made to start them later), the redaction's compiled patterns and the state's device id.
Status start_after_socket(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<AppState>& state);

// The steps up to the socket server, which need no desktop shell (the state keeps
// `context.shell`, which may stand in for one still being built): answers the registered state.
Result<std::shared_ptr<AppState>> setup_core(SetupContext& context);
// The steps from the tray on, on the shell's main thread once the shell exists.
Status setup_desktop(SetupContext& context, const std::shared_ptr<AppState>& state);

// The shell that run builds: from the configuration and the callbacks (every invocation goes to
// `on_invoke`). A failure ends the start with code 1.
using ShellFactory = std::function<Result<std::unique_ptr<platform::DesktopShell>>(const config::AppContext& context,
                                                                                   platform::ShellCallbacks callbacks)>;

// Everything run takes from outside, so that a test can run it against fakes.
struct RunSeams {
  ShellFactory make_shell;
  std::function<int(const std::vector<std::string>& args)> prereq_helper_main;
  std::function<int(const std::vector<std::string>& args)> prereq_cli_main;
  std::function<int(const std::vector<std::string>& args)> update_helper_main;
  // Gives the launcher's updater its configuration once it is built. Empty: no updater.
  std::function<void(const config::AppContext& context)> configure_updater;
  std::function<Result<config::AppContext>()> build_configuration;
  std::function<std::unique_ptr<platform::SingleInstance>(const std::string& pipe_name)> make_single_instance;
  std::function<std::unique_ptr<platform::DeepLinks>(const config::AppContext& context,
                                                     const std::vector<std::string>& raw_args)>
      make_deep_links;
  std::function<std::shared_ptr<Runtime>()> make_runtime;
  std::shared_ptr<platform::Environment> env = platform::process_environment();
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  unsigned uid = 0;
  // SetupContext::installed_per_user.
  bool installed_per_user = true;
  SetupHooks hooks;
  // Runs before the single-instance claim: a restarted copy waits there for the copy it
  // replaces. Empty: no wait.
  std::function<void()> await_replaced_copy;
  // Prepares the process for the launcher mode, before any thread starts, with the socket
  // path chosen (the programs it starts find the socket in ORVANE_PIPE_NAME). Empty: nothing.
  std::function<void(const std::string& socket)> prepare_process;
  // Checks the per-user data folder before anything is kept in it; a failure ends the start
  // with 101. Empty: no check.
  std::function<Status(const std::filesystem::path& folder)> check_data_folder;
  // Routes the stop signals (SIGTERM, SIGINT, SIGHUP) to the handler on the main thread, and
  // keeps the other signals a session may send (SIGUSR1, SIGUSR2, SIGPIPE) from ending the
  // launcher; called before the application socket starts. Empty: the signals keep their
  // default effect.
  std::function<void(platform::StopSignalHandler)> watch_stop_signals;
};

// The program's own seams: the GTK desktop shell, the Linux single instance and deep links, the
// configuration built on its own thread, the prerequisite modes and the hooks of the subsystems
// that are part of the program.
RunSeams default_run_seams();

// The stop routine's reason for a stop signal: "pause" for "SIGINT", else "logoff".
std::string_view stop_reason_for_signal(std::string_view signal_name);

// Runs the process for `raw_args` (program path first, as the kernel gave them) and answers its
// exit code: a prerequisite mode's own code; 0 after handing the arguments to a running
// launcher; 101 when the data folder check, the configuration or set-up fails; 1 when the
// shell cannot be built; otherwise the code with which the shell was asked to exit. The state
// and the application socket are set up before the shell is built (setup_core), the rest of
// set-up on its main loop (setup_desktop). A stop signal, watched from before the socket
// starts, runs the stop routine (reason "logoff" for SIGTERM and SIGHUP, "pause" for SIGINT)
// on the main loop; one that arrives before the shell exists runs it once the shell does.
int run_launcher(const std::vector<std::string>& raw_args, RunSeams seams);

// The whole life of the process: collect_args, run_launcher, and the end of the process with
// its code.
[[noreturn]] void run(RunSeams seams);

}  // namespace orvane::shell
