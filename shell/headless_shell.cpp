/*
 * Lets the program go through start-up and end without a display. HeadlessShell hands out one
 * HeadlessPort, shared by its callers, and its run_loop calls set-up once and then returns instead
 * of waiting for events. The port has no windows to work on, so its answers are fixed: calls that
 * need a window fail with "E-SYS-003", queries come back empty, and tray calls report success
 * without keeping what they were given. The only state it writes is the exit code, behind a mutex.
 */
#include "shell/headless_shell.h"

#include <mutex>
#include <optional>

#include "core/log.h"

namespace orvane::shell {

namespace {

using platform::HotkeyOutcome;
using platform::MonitorRect;
using platform::RgbaImage;
using platform::TrayMenuItem;
using platform::TraySpec;
using platform::WindowEvent;
using platform::WindowSpec;

// The std::unexpected converts to a Status as well as to a Result<std::string>, so one helper
// serves window_url and the plain window calls.
std::unexpected<AppError> missing(std::string_view label) {
  return fail("E-SYS-003", "window " + std::string(label) + " missing");
}

class HeadlessPort final : public platform::ShellPort {
 public:
  // The function is dropped unrun, so a caller must not wait for something that only the posted
  // work would signal.
  void post(std::function<void()>) override {}
  bool window_exists(std::string_view) override { return false; }
  Status create_window(const WindowSpec&) override { return fail("E-SYS-003", "no display in this build"); }
  void set_window_handler(std::string_view, std::function<void(WindowEvent)>) override {}
  Result<std::string> window_url(std::string_view label) override { return missing(label); }
  Status eval_script(std::string_view label, std::string_view) override { return missing(label); }
  Status show(std::string_view label) override { return missing(label); }
  Status hide(std::string_view label) override { return missing(label); }
  Status focus(std::string_view label) override { return missing(label); }
  Status unminimize(std::string_view label) override { return missing(label); }
  Status move_to(std::string_view label, int, int) override { return missing(label); }
  // An empty optional means "no such window", which callers can tell apart from a window that is
  // hidden (false).
  std::optional<bool> is_visible(std::string_view) override { return std::nullopt; }
  std::optional<bool> is_focused(std::string_view) override { return std::nullopt; }
  std::optional<std::pair<double, double>> inner_size(std::string_view) override { return std::nullopt; }
  std::optional<double> scale_factor(std::string_view) override { return std::nullopt; }
  std::optional<MonitorRect> monitor_of(std::string_view) override { return std::nullopt; }
  std::optional<MonitorRect> primary_monitor() override { return std::nullopt; }
  void emit_to_pages(std::string_view, std::string_view) override {}
  // The tray calls succeed, unlike the window calls, so set-up that builds a tray and stops at the
  // first error can go on.
  Status create_tray(TraySpec) override { return {}; }
  Status set_tray_icon(std::string_view, const RgbaImage&) override { return {}; }
  Status set_tray_tooltip(std::string_view, std::string_view) override { return {}; }
  Status set_tray_menu(std::string_view, std::vector<TrayMenuItem>) override { return {}; }
  Status set_tray_visible(std::string_view, bool) override { return {}; }
  // With the first field false, register_quick_hotkey logs the text given here and answers (false,
  // true), the same as for a combination the system refused.
  HotkeyOutcome register_hotkey(std::string_view, std::function<void()>) override {
    return HotkeyOutcome{false, false, "no display in this build"};
  }
  void unregister_hotkey() override {}
  Result<std::optional<std::string>> pick_folder(std::optional<std::string>) override {
    return fail("E-SYS-003", "no display in this build");
  }
  Status open_uri(std::string_view) override { return fail("E-SYS-003", "no display in this build"); }
  // Accepts the request and keeps the code, a later call replacing an earlier one. The lock is
  // needed because callers may be on different threads.
  bool request_exit(int code) override {
    std::lock_guard lk(mu_);
    exit_code_ = code;
    return true;
  }
  void request_restart() override {}

 private:
  std::mutex mu_;
  std::optional<int> exit_code_;
};

class HeadlessShell final : public platform::DesktopShell {
 public:
  explicit HeadlessShell(platform::ShellCallbacks callbacks) : callbacks_(std::move(callbacks)) {}

  std::shared_ptr<platform::ShellPort> port() override { return port_; }

  // An error from set-up is passed on unchanged and nothing is logged; only a set-up that
  // succeeded reaches the log line and the 0.
  Result<int> run_loop(std::function<Status()> on_ready) override {
    if (auto ready = on_ready(); !ready) return std::unexpected(ready.error());
    log("info", "shell", "no desktop shell in this build; stopping");
    return 0;
  }

 private:
  platform::ShellCallbacks callbacks_;
  // Made together with the shell, so port() is valid before run_loop, and shared ownership lets a
  // holder keep the port after the shell is gone.
  std::shared_ptr<HeadlessPort> port_ = std::make_shared<HeadlessPort>();
};

}  // namespace

std::unique_ptr<platform::DesktopShell> make_headless_shell(platform::ShellCallbacks callbacks) {
  return std::make_unique<HeadlessShell>(std::move(callbacks));
}

}  // namespace orvane::shell
