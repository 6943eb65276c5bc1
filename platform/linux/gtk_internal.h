// The shell's inner state and the pieces shared by its GTK source files (windows, page bridge,
// tray, hotkey). Everything here belongs to the main thread unless its comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/gtk_shell.h"
#include "platform/linux/webview_bridge.h"

namespace orvane::platform::gtk {

// One window of the interface and its web view.
struct ShellWindow {
  GtkShell::Impl* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;    // GtkWindow, owned by GTK until destroyed
  WebKitWebView* view = nullptr;  // child of `window`
  WebKitUserContentManager* content = nullptr;
  PageKeys keys;
  std::function<void(WindowEvent)> handler;
  // Last size and position seen in a configure event (logical pixels).
  int width = -1;
  int height = -1;
  int x = -1;
  int y = -1;
};

// The tray icon, on GtkStatusIcon where an XEmbed tray exists, else as a status notifier item
// where a status notifier host runs, else on GtkStatusIcon waiting for a tray.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_icon(const RgbaImage& icon) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
  virtual Status set_menu(std::vector<TrayMenuItem> menu) = 0;
  virtual Status set_visible(bool visible) = 0;
};
Result<std::unique_ptr<TrayIcon>> make_tray_icon(TraySpec spec);
// The status notifier item (gtk_status_notifier.cpp), and whether a host's watcher is on the
// session bus to show one.
Result<std::unique_ptr<TrayIcon>> make_status_notifier_tray(TraySpec spec);
bool status_notifier_host_present();
// Runs a tray menu or icon handler from a GTK or D-Bus callback; what it throws is logged as
// "<what> handler failed: ..." and goes no further.
void call_tray_handler(const std::function<void()>& call, std::string_view what);

// The one global hotkey.
class Hotkey {
 public:
  ~Hotkey();
  HotkeyOutcome bind(std::string_view accelerator, std::function<void()> on_pressed);
  void unbind();

 private:
  static void on_key(const char* keystring, void* data);
  std::string bound_;  // the GTK accelerator text now grabbed
  std::function<void()> on_pressed_;
};
// Desktop notifications on a thread of their own (gtk_notify.cpp).
class Notifier;

// X11 facts (gtk_x11.cpp, kept apart because Xlib's macros clash with our names).
// Whether an XEmbed system tray owns its selection on the default screen.
bool xembed_tray_present();
// The X server's current time for focus requests, or 0 (GDK_CURRENT_TIME) off X11.
std::uint32_t x11_server_time(GtkWidget* window);

struct GtkShell::Impl {
  GtkShellOptions options;
  GtkEventLoop loop;
  GMainLoop* main_loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows;
  std::function<void(Invocation)> invoke_handler;
  std::map<std::string, std::unique_ptr<TrayIcon>, std::less<>> trays;
  Hotkey hotkey;
  std::vector<GtkWidget*> open_dialogs;  // folder pickers and confirmations still showing
  std::mutex notifier_mu;                // any thread: guards `notifier`
  std::shared_ptr<Notifier> notifier;    // made at the first notification

  bool quit_requested = false;      // main thread
  bool first_draw_watched = false;  // main thread: the first page's draw is being timed
  guint quiet_trim_source = 0;      // main thread: the pending release_memory_when_quiet timer
  bool stopped = false;             // main thread: run() has finished
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart{false};
  std::vector<std::string> argv;  // for a restart
  std::string executable;         // the program file at start

  ShellWindow* find(std::string_view label);
  void quit(int code, bool for_restart);
  void shutdown();

  // Windows and web views (gtk_shell.cpp).
  Status create_window(const WindowSpec& spec);
  void destroy_window(ShellWindow* w);
  void emit(std::string_view name, std::string_view payload_json);

  // Web context, scheme, navigation policy and page messages (gtk_bridge.cpp).
  void setup_web_context();
  WebKitWebView* new_web_view(ShellWindow* w);
  void install_bridge_script(ShellWindow* w);
  // Accepts options.trusted_certificate for its host in every web view of the context.
  void trust_certificate();
  // Logs "first page drawn in N ms" (from the start of the process) once the main window's
  // first page has drawn the interface; once per process.
  void watch_first_draw(ShellWindow* w);
  void on_page_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* reply);
  // Hands the heap's free pages back to the system once the interface has been quiet for a
  // moment (no file served, no page message); each call starts the wait again.
  void release_memory_when_quiet();
};

// "E-SYS-003" "window <label> missing".
AppError missing_window(std::string_view label);

}  // namespace orvane::platform::gtk
