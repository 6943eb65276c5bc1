/*
 * Keeps a set of labelled GTK windows, each holding a WebKit view, and lets other threads work on
 * them by carrying calls to the main loop. A public call typically looks its window up by label
 * there and returns a fallback answer once the shell has stopped. Events go the other way: GTK
 * signals reach the static callbacks with a ShellWindow pointer, and notify() passes them to that
 * window's handler. The expected order is init_gtk, create, run and, after a restart request,
 * exec_restart. quit() only ends the loop; shutdown() then takes everything down, and its stopped
 * flag makes later requests fail or do nothing.
 */
#include "platform/linux/gtk_shell.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_internal.h"
#include "platform/linux/webview_scheme.h"
#include "platform/self_exe.h"

namespace orvane::platform::gtk {
namespace {

AppError shell_stopped() { return AppError::make(codes::kSystem, "the shell has stopped"); }

// The kernel ends each argument with a NUL, so "app\0\0" yields "app" and an empty argument, which
// is kept. An unreadable file yields an empty list, which exec_restart() refuses.
std::vector<std::string> read_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    // A last piece without a NUL is taken whole, and the loop ends there.
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The program's path for a restart: through "current" when installed per user, so a restart
// after a self-update starts the new version.
std::string read_executable() {
  // An empty string means the path is unknown; exec_restart() then goes straight to
  // /proc/self/exe.
  auto path = platform::launcher_program_path();
  return path ? path->string() : std::string();
}

// Returns a new reference the caller must drop, or null when the image is empty or its data does
// not match its size. At four bytes a pixel, 32 x 32 needs exactly 4096 bytes.
GdkPixbuf* pixbuf_of(const config::RgbaImage& image) {
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image's lifetime. The
  // pixbuf holds its own reference to the bytes, hence the unref below.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

void notify(ShellWindow* w, WindowEvent event) {
  if (!w->handler) return;
  // A copy: the handler may replace itself.
  auto handler = w->handler;
  // The callers are GTK signal callbacks, and an exception must not unwind through GTK's C frames,
  // so it is logged here instead.
  try {
    handler(event);
  } catch (const std::exception& e) {
    log("error", "shell", fmt::format("window {}: event handler failed: {}", w->label, e.what()));
  }
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  notify(w, WindowEvent::close_requested);
  // Kept when the handler hid it; destroyed otherwise.
  return gtk_widget_get_visible(window) ? FALSE : TRUE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  notify(static_cast<ShellWindow*>(data), WindowEvent::focus_gained);
  // FALSE lets GTK's own focus handling run as well, which keeps the active state that
  // is_focused() reads.
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  notify(static_cast<ShellWindow*>(data), WindowEvent::focus_lost);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // GTK sends one event for moves and resizes alike, so it is compared with the last values
  // stored. Going from 800 x 600 at 10,10 to 800 x 600 at 50,10 reports only a move.
  const bool resized = event->width != w->width || event->height != w->height;
  const bool moved = event->x != w->x || event->y != w->y;
  // Stored before the handler is told, so a configure event arriving while it runs is compared
  // with the new values.
  w->width = event->width;
  w->height = event->height;
  w->x = event->x;
  w->y = event->y;
  if (resized) notify(w, WindowEvent::resized);
  if (moved) notify(w, WindowEvent::moved);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  // Reached however the widget is destroyed. The call frees the record, so w must not be used
  // after it.
  w->shell->destroy_window(w);
}

void on_view_close(WebKitWebView*, gpointer data) {
  // window.close() from the page, or the end of an automation session: the same as the
  // close button.
  auto* w = static_cast<ShellWindow*>(data);
  notify(w, WindowEvent::close_requested);
  // This signal has no default action that destroys the window, unlike "delete-event", so it is
  // done here unless the handler hid the window.
  if (gtk_widget_get_visible(w->window)) gtk_widget_destroy(w->window);
}

}  // namespace

AppError missing_window(std::string_view label) {
  return AppError::make(codes::kSystem, fmt::format("window {} missing", label));
}

Status init_gtk() {
  // Set before GTK starts because GDK derives the windows' default class from the program name. A
  // name already set is kept.
  if (g_get_prgname() == nullptr) g_set_prgname(std::string(config::kProductName).c_str());
  // The tray's XEmbed and the global hotkey live on X11; under Wayland the shell runs through
  // XWayland.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init, the check variant returns on failure instead of ending the process, so the
  // caller can report the error.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(codes::kSystem, "cannot open the X11 display (is DISPLAY set?)");
  }
  return {};
}

GtkShellOptions GtkShellOptions::from_context(const config::AppContext& context, const std::vector<std::string>& args) {
  GtkShellOptions options;
  options.assets = context.assets;
  options.permissions = context.permissions;
  options.product_name = context.package.name;
  options.version = context.config.version;
  options.default_icon = context.default_window_icon;
  // WebKitWebDriver starts the program with the address of its inspector server in
  // WEBKIT_INSPECTOR_SERVER; "--automation" asks for the same by hand.
  const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER");
  // In a build without automation both triggers are ignored. An inspector variable that is set but
  // empty counts as not set.
  options.automation = automation_built_in() && (std::ranges::find(args, "--automation") != args.end() ||
                                                 (inspector != nullptr && *inspector != '\0'));
  options.developer_extras = automation_built_in();
  return options;
}

WindowSpec window_spec_from_config(const config::WindowConfig& window) {
  // Rounds to the nearest whole pixel, halves away from zero: 359.5 becomes 360.
  const auto logical = [](double v) { return static_cast<int>(std::lround(v)); };
  WindowSpec spec;
  spec.label = window.label;
  spec.title = window.title;
  // Any other url is taken as a path under the interface's host, so "panel.html" becomes the
  // scheme, the host and "/panel.html".
  spec.url = window.url == config::kStartPage
                 ? start_address()
                 : fmt::format("{}://{}/{}", config::kInterfaceScheme, kInterfaceHost, window.url);
  spec.width = logical(window.width);
  spec.height = logical(window.height);
  // A missing minimum becomes 0, which create_window() treats as no minimum.
  spec.min_width = logical(window.min_width.value_or(0));
  spec.min_height = logical(window.min_height.value_or(0));
  spec.resizable = window.resizable;
  spec.decorations = window.decorations;
  spec.always_on_top = window.always_on_top;
  spec.skip_taskbar = window.skip_taskbar;
  spec.visible = window.visible;
  spec.center = window.center;
  return spec;
}

// ---- Impl: windows ----------------------------------------------------------------------

ShellWindow* GtkShell::Impl::find(std::string_view label) {
  const auto it = windows.find(label);
  // The map owns the records through unique_ptr, so this pointer stays valid while other windows
  // come and go, until its own window is destroyed.
  return it == windows.end() ? nullptr : it->second.get();
}

// Runs on the main thread. All refusals come before the first widget is made, so a failed call
// leaves nothing to undo.
Status GtkShell::Impl::create_window(const WindowSpec& spec) {
  if (stopped) return std::unexpected(shell_stopped());
  if (spec.label.empty()) return fail(codes::kBadArgument, "a window needs a label");
  if (find(spec.label) != nullptr) return fail(codes::kSystem, fmt::format("window {} already exists", spec.label));
  if (!is_interface_address(spec.url)) {
    return fail(codes::kBadArgument, fmt::format("window {}: only pages of the interface can be shown", spec.label));
  }

  auto owned = std::make_unique<ShellWindow>();
  ShellWindow* w = owned.get();
  w->shell = this;
  w->label = spec.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, spec.title.c_str());
  // Sizes of 0 or less become 1; GTK would read -1 as a request for the natural size.
  gtk_window_set_default_size(window, std::max(spec.width, 1), std::max(spec.height, 1));
  // One positive minimum is enough to set the hint; the other side then stays at 0 and sets no
  // limit.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_keep_above(window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

  w->view = new_web_view(w);
  // A window that cannot be resized takes the size of its content.
  if (!spec.resizable) gtk_widget_set_size_request(GTK_WIDGET(w->view), spec.width, spec.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  // The handlers get the bare record pointer as their data. destroy_window() uses the same pointer
  // to find and disconnect them before the record is freed.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus_out), w);
  g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(w->view, "close", G_CALLBACK(on_view_close), w);

  // From here the map owns the record. Moving the unique_ptr does not move the object, so w and
  // the pointers held by the signal handlers stay valid.
  windows.emplace(spec.label, std::move(owned));
  webkit_web_view_load_uri(w->view, spec.url.c_str());
  // A window that starts hidden loads its page all the same, so a later show() need not start the
  // load.
  if (spec.visible) gtk_widget_show(w->window);
  return {};
}

void GtkShell::Impl::destroy_window(ShellWindow* w) {
  // Done first, so that no signal raised during the teardown can reach a record about to be freed.
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  // Moved out so that it can be called last, when the window is already out of the map and its
  // label is free again.
  auto handler = std::move(w->handler);
  const auto it = windows.find(w->label);
  std::unique_ptr<ShellWindow> owned;
  // The pointer is compared as well as the label, so only this window's own entry is removed. The
  // local owner keeps the record, and with it the label used for logging, alive to the end of the
  // function.
  if (it != windows.end() && it->second.get() == w) {
    owned = std::move(it->second);
    windows.erase(it);
  }
  g_clear_object(&w->content);
  // During shutdown the handlers are not told of the destruction.
  if (handler && !stopped) {
    try {
      handler(WindowEvent::destroyed);
    } catch (const std::exception& e) {
      log("error", "shell", fmt::format("window {}: event handler failed: {}", w->label, e.what()));
    }
  }
}

void GtkShell::Impl::emit(std::string_view name, std::string_view payload_json) {
  if (stopped) return;
  const std::string script = deliver_script(name, payload_json);
  for (auto& [label, w] : windows) {
    const char* uri = webkit_web_view_get_uri(w->view);
    // A view that has loaded nothing has no address. Pages outside the interface are passed over,
    // so event payloads do not reach them.
    if (uri == nullptr || !is_interface_address(uri)) continue;
    webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::Impl::quit(int code, bool for_restart) {
  // The first request wins: after an exit with code 3, a restart request changes neither the code
  // nor the restart flag.
  if (stopped || quit_requested) return;
  exit_code = code;
  restart = for_restart;
  // Remembered apart from the loop, so that a request made before run() still counts.
  quit_requested = true;
  g_main_loop_quit(main_loop);
}

void GtkShell::Impl::shutdown() {
  // Both run() and the destructor call this, so the second call has to do nothing.
  if (stopped) return;
  // Set before anything is torn down: create_window(), emit() and quit() check it, and
  // destroy_window() uses it to keep quiet towards the handlers.
  stopped = true;
  if (quiet_trim_source != 0) g_source_remove(std::exchange(quiet_trim_source, 0));
  // Nobody waits for the main loop any more: queued work is dropped, waiting callers get
  // their fallback answers, and later requests are refused.
  loop.close();
  // Works on a copy because destroying a dialog may change open_dialogs while the loop runs.
  for (GtkWidget* dialog : std::vector<GtkWidget*>(open_dialogs)) gtk_widget_destroy(dialog);
  open_dialogs.clear();
  hotkey.unbind();
  trays.clear();
  {
    // show_notification() uses this pointer from other threads. A call already under way holds its
    // own copy and can finish.
    std::lock_guard lk(notifier_mu);
    notifier.reset();
  }
  // Collected first because destroying a window erases its map entry through on_destroy, which
  // would invalidate an iterator over windows.
  std::vector<GtkWidget*> toplevels;
  for (auto& [label, w] : windows) toplevels.push_back(w->window);
  for (GtkWidget* window : toplevels) gtk_widget_destroy(window);
  windows.clear();
}

// ---- GtkShell ---------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (!impl_) return;
  // Covers a shell that was created but never run. The windows have to go before the web context
  // is released below.
  impl_->shutdown();
  if (impl_->main_loop != nullptr) g_main_loop_unref(impl_->main_loop);
  g_clear_object(&impl_->web_context);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // Without a display the icon and web setup below cannot work, so a skipped init_gtk() is
  // reported here.
  if (gdk_display_get_default() == nullptr) return fail(codes::kSystem, "GTK is not initialised (call init_gtk first)");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The null context means the default one, which is also where GTK dispatches its events.
  impl->main_loop = g_main_loop_new(nullptr, FALSE);
  // Arguments and path are read at startup, so a restart uses them as they were then, even if the
  // installation changes meanwhile.
  impl->argv = read_cmdline();
  impl->executable = read_executable();
  if (impl->options.default_icon) {
    // An image of the wrong size is passed over without an error, and the windows keep GTK's
    // default icon.
    if (GdkPixbuf* icon = pixbuf_of(*impl->options.default_icon)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  impl->setup_web_context();
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_invoke_handler(std::function<void(Invocation)> handler) {
  impl_->invoke_handler = std::move(handler);
}

int GtkShell::run() {
  // g_main_loop_run marks the loop as running again, so a quit made before it would be lost; the
  // flag is checked instead.
  if (!impl_->quit_requested && !impl_->stopped) g_main_loop_run(impl_->main_loop);
  impl_->shutdown();
  return impl_->exit_code;
}

bool GtkShell::restart_requested() const { return impl_->restart; }

Status GtkShell::exec_restart() {
  const auto& args = impl_->argv;
  // execv needs at least the program name, and an empty list means the command line could not be
  // read.
  if (args.empty()) return fail(codes::kSystem, "restart: the program's arguments are unknown");
  std::vector<char*> argv;
  // execv takes non-const pointers but does not write through them. The strings stay in impl_, so
  // the pointers hold until the exec.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The new program gets none of this one's descriptors (lock files, sockets, pipes).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // For kernels that refuse the call or its flag, each descriptor is marked one by one. F_GETFD
    // fails for unused numbers, which are skipped. Marking rather than closing leaves the
    // descriptors usable if the exec fails.
    for (int fd = 3; fd < 65536; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // The file the program started from, which after a self-update holds the new version;
  // /proc/self/exe (this very image) when that file is gone.
  std::error_code ec;
  // execv returns only on failure, so coming past this block means trying the running image next.
  // The error_code form keeps a failed file check from throwing.
  if (!impl_->executable.empty() && std::filesystem::is_regular_file(impl_->executable, ec)) {
    ::execv(impl_->executable.c_str(), argv.data());
  }
  ::execv("/proc/self/exe", argv.data());
  // errno here comes from the last execv, the one on /proc/self/exe.
  return std::unexpected(system_error_errno("restart", errno));
}

GtkEventLoop& GtkShell::event_loop() { return impl_->loop; }

void GtkShell::post(std::function<void()> fn) { impl_->loop.post(std::move(fn)); }

bool GtkShell::window_exists(std::string_view label) {
  // A stopped shell answers false, the same as an unknown label.
  return impl_->loop.call_on_loop([&] { return impl_->find(label) != nullptr; }, false);
}

Status GtkShell::create_window(const WindowSpec& spec) {
  return impl_->loop.call_on_loop([&]() -> Status { return impl_->create_window(spec); },
                                  Status(std::unexpected(shell_stopped())));
}

void GtkShell::set_window_handler(std::string_view label, std::function<void(WindowEvent)> handler) {
  impl_->loop.call_on_loop(
      [&] {
        // An unknown label drops the handler without an error, so it has to be set after the
        // window is created. A new handler replaces the earlier one.
        if (ShellWindow* w = impl_->find(label)) w->handler = std::move(handler);
        return true;
      },
      false);
}

namespace {
// Runs `op` on the window under `label` on the main thread; the missing-window error else.
template <class Op>
Status with_window(GtkShell::Impl& impl, std::string_view label, Op op) {
  return impl.loop.call_on_loop(
      [&]() -> Status {
        ShellWindow* w = impl.find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        // The operation's own outcome is not reported: success means that the window was found and
        // the operation was called.
        op(*w);
        return {};
      },
      Status(std::unexpected(shell_stopped())));
}

// An empty result means either that no such window exists or that the shell has stopped; callers
// cannot tell the two apart.
template <class R, class Query>
std::optional<R> query_window(GtkShell::Impl& impl, std::string_view label, Query query) {
  return impl.loop.call_on_loop(
      [&]() -> std::optional<R> {
        ShellWindow* w = impl.find(label);
        if (w == nullptr) return std::nullopt;
        return query(*w);
      },
      std::optional<R>());
}

// GDK reports monitors in logical pixels. At scale 2, a 1280 x 720 monitor at 1280,0 becomes 2560
// x 1440 at 2560,0.
MonitorRect physical_rect(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  return MonitorRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}
}  // namespace

Result<std::string> GtkShell::window_url(std::string_view label) {
  return impl_->loop.call_on_loop(
      [&]() -> Result<std::string> {
        ShellWindow* w = impl_->find(label);
        if (w == nullptr) return std::unexpected(missing_window(label));
        const char* uri = webkit_web_view_get_uri(w->view);
        if (uri == nullptr) return fail(codes::kSystem, fmt::format("window {} shows no page", label));
        // The view owns the address and may replace it on the next navigation, so a copy leaves
        // the main thread.
        return std::string(uri);
      },
      Result<std::string>(std::unexpected(shell_stopped())));
}

Status GtkShell::eval_script(std::string_view label, std::string_view script) {
  return with_window(*impl_, label, [&](ShellWindow& w) {
    // The length is passed along because a string_view need not end in a NUL.
    webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

Status GtkShell::show(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) { gtk_widget_show(w.window); });
}

Status GtkShell::hide(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
}

Status GtkShell::focus(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) {
    // Window managers may refuse focus to a request with an old or missing time, so the X server's
    // current time is used. The view then takes the keyboard focus inside the window.
    gtk_window_present_with_time(GTK_WINDOW(w.window), x11_server_time(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

Status GtkShell::unminimize(std::string_view label) {
  return with_window(*impl_, label, [](ShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

Status GtkShell::move_to(std::string_view label, int x, int y) {
  return with_window(*impl_, label, [&](ShellWindow& w) {
    // GTK places windows in logical pixels.
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    // Callers give physical pixels, and the division drops the remainder: 301 at scale 2 becomes
    // 150.
    gtk_window_move(GTK_WINDOW(w.window), x / scale, y / scale);
  });
}

std::optional<bool> GtkShell::is_visible(std::string_view label) {
  return query_window<bool>(*impl_, label, [](ShellWindow& w) { return gtk_widget_get_visible(w.window) != FALSE; });
}

std::optional<bool> GtkShell::is_focused(std::string_view label) {
  return query_window<bool>(*impl_, label, [](ShellWindow& w) {
    // A hidden window counts as not focused, whatever GTK's active flag still says.
    return gtk_widget_get_visible(w.window) && gtk_window_is_active(GTK_WINDOW(w.window));
  });
}

std::optional<bool> GtkShell::is_minimized(std::string_view label) {
  return query_window<bool>(*impl_, label, [](ShellWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    // A window not yet realized has no GDK window and so counts as not minimized, rather than as
    // missing.
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<std::pair<double, double>> GtkShell::inner_size(std::string_view label) {
  return query_window<std::pair<double, double>>(*impl_, label, [](ShellWindow& w) {
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
    // Scaled up to physical pixels: 400 x 300 at scale 2 gives 800 x 600.
    return std::pair<double, double>(double(width) * scale, double(height) * scale);
  });
}

std::optional<double> GtkShell::scale_factor(std::string_view label) {
  return query_window<double>(
      *impl_, label, [](ShellWindow& w) { return double(std::max(1, gtk_widget_get_scale_factor(w.window))); });
}

std::optional<MonitorRect> GtkShell::monitor_of(std::string_view label) {
  return impl_->loop.call_on_loop(
      [&]() -> std::optional<MonitorRect> {
        ShellWindow* w = impl_->find(label);
        if (w == nullptr) return std::nullopt;
        // A window that was never shown has no GDK window to locate; realizing it makes one
        // without putting it on the screen.
        if (!gtk_widget_get_realized(w->window)) gtk_widget_realize(w->window);
        GdkWindow* gdk_window = gtk_widget_get_window(w->window);
        if (gdk_window == nullptr) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window), gdk_window);
        if (monitor == nullptr) return std::nullopt;
        return physical_rect(monitor);
      },
      std::optional<MonitorRect>());
}

std::optional<MonitorRect> GtkShell::primary_monitor() {
  return impl_->loop.call_on_loop(
      []() -> std::optional<MonitorRect> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // An X11 setup need not name a primary monitor; the first one stands in then.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::nullopt;
        return physical_rect(monitor);
      },
      std::optional<MonitorRect>());
}

void GtkShell::emit_to_pages(std::string_view name, std::string_view payload_json) {
  if (impl_->loop.is_loop_thread()) {
    impl_->emit(name, payload_json);
    return;
  }
  // The views may be gone by the time this runs, so both texts are copied. The bare impl pointer
  // holds because shutdown() closes the loop and drops queued work before impl_ is freed.
  impl_->loop.post([impl = impl_.get(), name = std::string(name), payload = std::string(payload_json)] {
    impl->emit(name, payload);
  });
}

// True means the request was taken, not that its code will be used: quit() ignores a later request
// while an earlier one is pending.
bool GtkShell::request_exit(int code) {
  if (impl_->loop.is_loop_thread()) {
    if (impl_->stopped) return false;
    impl_->quit(code, false);
    return true;
  }
  if (impl_->loop.closed()) return false;
  impl_->loop.post([impl = impl_.get(), code] { impl->quit(code, false); });
  return true;
}

void GtkShell::request_restart() {
  if (impl_->loop.is_loop_thread()) {
    // A restart ends the loop as an exit with code 0 does; only restart_requested() tells the two
    // apart.
    impl_->quit(0, true);
    return;
  }
  impl_->loop.post([impl = impl_.get()] { impl->quit(0, true); });
}

}  // namespace orvane::platform::gtk
