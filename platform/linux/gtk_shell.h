// GtkShell: the desktop shell on GTK 3 and WebKitGTK (windows with web views showing the
// embedded interface through its own URI scheme, the page bridge, tray icon, global hotkey,
// folder picker, link opening, exit and restart). Made and run on the main thread; every
// ShellPort call may come from any thread and is carried to the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "config/assets.h"
#include "config/permissions.h"
#include "core/error.h"
#include "platform/build_options.h"
#include "platform/linux/gtk_event_loop.h"
#include "platform/shell.h"

namespace orvane::platform::gtk {

// Initialises GTK on the calling thread, which becomes the main thread. "E-SYS-003" when no
// display can be opened.
Status init_gtk();

// The one answer to one page invocation. Move-only; resolve or reject may be called from any
// thread, and only the first call counts. Dropped without an answer, it rejects with
// "E-SYS-003: the command ended without an answer" so the page never waits for ever; only
// never_answer() leaves the page waiting (the restart command).
class InvocationReply {
 public:
  struct State;
  InvocationReply() = default;
  explicit InvocationReply(std::shared_ptr<State> state);
  InvocationReply(InvocationReply&&) noexcept = default;
  InvocationReply& operator=(InvocationReply&& other) noexcept;
  InvocationReply(const InvocationReply&) = delete;
  InvocationReply& operator=(const InvocationReply&) = delete;
  ~InvocationReply();

  // The command's result as JSON text. Text that is not valid JSON turns into a rejection
  // "E-SYS-003: the command's answer is not valid JSON".
  void resolve(std::string json_text);
  void resolve_value(const nlohmann::ordered_json& value);
  // The rejection value as JSON text (usually a JSON string such as "\"E-SYS-002: ...\"").
  void reject(std::string json_text);
  // Rejects with `text` as a JSON string.
  void reject_with_text(std::string_view text);
  // Gives up the answer for good: the page's promise stays pending.
  void never_answer();
  // Whether an answer was given (or given up).
  bool answered() const;

 private:
  void settle(std::string envelope);
  std::shared_ptr<State> state_;
};

// One command invoked by a page that passed the invocation key and permission checks.
struct Invocation {
  std::string window_label;  // the window whose page invoked it
  std::string command;       // as the page wrote it
  nlohmann::json args;       // a JSON object ({} when the page sent none)
  InvocationReply reply;
};

struct GtkShellOptions {
  config::AssetTable assets;            // served under config::kInterfaceScheme
  config::PermissionTable permissions;  // checked before every invocation
  std::string product_name = std::string(config::kProductName);
  std::string version = std::string(config::kVersion);
  std::optional<config::RgbaImage> default_icon;  // every window's icon, when given
  // Let WebDriver drive the web views: only in builds made with ORVANE_AUTOMATION, and only
  // when the program was started for it (by WebKitWebDriver, which sets
  // WEBKIT_INSPECTOR_SERVER, or with "--automation"). Web views are then created under
  // automation control and the main window's view is handed to the automation session.
  bool automation = false;
  bool developer_extras = false;   // the web inspector
  bool console_to_stdout = false;  // page console messages on standard output
  // The web views' own stored data and caches (a folder of their own, made 0700); empty: the
  // web engine's default folders.
  std::filesystem::path web_data_dir;
  // The web service's address as the pages use it, handed to them by the bridge script.
  std::string service_base;
  // A certificate the web views accept for one host beside the system's store (the local
  // stand-in service's, in development builds); none in release builds.
  struct TrustedCertificate {
    std::string host;
    std::string pem_file;
  };
  std::optional<TrustedCertificate> trusted_certificate;

  // The options for the built-in configuration; automation when the build allows it and the
  // program was started for it (see `automation`).
  static GtkShellOptions from_context(const config::AppContext& context, const std::vector<std::string>& args);
};

// The WindowSpec of a declared window (its sizes, title, flags), at the interface's start
// address.
WindowSpec window_spec_from_config(const config::WindowConfig& window);

class GtkShell final : public ShellPort {
 public:
  struct Impl;

  // Main thread, after init_gtk(): sets up the web context (our scheme, automation when
  // asked) and the main loop; no window exists yet.
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  // Main thread, after run() has returned.
  ~GtkShell() override;

  // Main thread, before the first window is created: who answers the pages' invocations. It
  // runs on the main thread and must not block; an invocation for which it is not set is
  // rejected with "Command <name> not found".
  void set_invoke_handler(std::function<void(Invocation)> handler);

  // Main thread: runs the main loop until request_exit or request_restart, then closes every
  // window, the tray icon and the hotkey and refuses further work from other threads (their
  // waiting calls get the "shell stopped" answers). Returns the exit code asked for.
  int run();
  // After run(): whether it ended for a restart.
  bool restart_requested() const;
  // After run() ended for a restart and the program has cleaned up: starts the program's
  // executable anew in this process with the same arguments. Returns only on failure.
  Status exec_restart();

  // The main loop as an event loop for the rest of the program.
  GtkEventLoop& event_loop();

  // ShellPort.
  void post(std::function<void()> fn) override;
  bool window_exists(std::string_view label) override;
  // "E-SYS-003" "window <label> already exists" for a label in use.
  Status create_window(const WindowSpec& spec) override;
  // The handler sees every event of the window. A close request destroys the window unless
  // the handler hid it (the main window hides on close; the quick panel is destroyed).
  void set_window_handler(std::string_view label, std::function<void(WindowEvent)> handler) override;
  Result<std::string> window_url(std::string_view label) override;
  // Starts the script in the window's page; its own outcome is not waited for.
  Status eval_script(std::string_view label, std::string_view script) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status move_to(std::string_view label, int x, int y) override;
  std::optional<bool> is_visible(std::string_view label) override;
  std::optional<bool> is_focused(std::string_view label) override;
  std::optional<bool> is_minimized(std::string_view label) override;
  std::optional<std::pair<double, double>> inner_size(std::string_view label) override;
  std::optional<double> scale_factor(std::string_view label) override;
  std::optional<MonitorRect> monitor_of(std::string_view label) override;
  std::optional<MonitorRect> primary_monitor() override;
  void emit_to_pages(std::string_view name, std::string_view payload_json) override;
  Status create_tray(TraySpec spec) override;
  Status set_tray_icon(std::string_view id, const RgbaImage& icon) override;
  Status set_tray_tooltip(std::string_view id, std::string_view text) override;
  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  Status set_tray_visible(std::string_view id, bool visible) override;
  // Accepts the GTK form ("<Control><Alt>space") and the "Ctrl+Alt+Space" form.
  HotkeyOutcome register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) override;
  void unregister_hotkey() override;
  void ask_confirmation(ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) override;
  // "E-SYS-003" when called on the main thread, or with the notification service's error.
  Status show_notification(const DesktopNotice& notice, std::function<void()> on_click) override;
  // "E-SYS-003" when called on the main thread.
  Result<std::optional<std::string>> pick_folder(std::optional<std::string> initial_path) override;
  // "E-SYS-003" with the desktop's error text when no handler takes the address.
  Status open_uri(std::string_view uri) override;
  bool request_exit(int code) override;
  void request_restart() override;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform::gtk
