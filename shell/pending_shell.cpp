/*
 * Lets callers use the desktop shell before it is built, by sorting calls into two kinds. Posted
 * functions and page events go through queue_or_pass, which keeps them until the shell arrives and
 * returns at once; the other calls go through await_shell, which blocks until the outcome is
 * known, then forward to the real shell or give a fallback answer. Both paths depend on
 * settled_flag_, which is guarded by mutex_ and set by attach or abandon. Once it is set, a null
 * shell_ means there is no shell. Calls into the real shell are made with mutex_ released.
 */
#include "shell/pending_shell.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/error.h"
#include "core/error_codes.h"

namespace orvane::shell {

namespace {

AppError no_shell() { return AppError::make(codes::kSystem, "no desktop shell"); }

}  // namespace

PendingShellPort::PendingShellPort() : builder_(std::this_thread::get_id()) {}

// The shell is stored first, but settled_flag_ stays false until the queue is found empty. Other
// threads therefore go on queueing or waiting during the hand-over, and cannot overtake older
// items.
void PendingShellPort::attach(std::shared_ptr<platform::ShellPort> shell) {
  std::unique_lock lock(mutex_);
  shell_ = std::move(shell);
  // What arrives while the queue is handed over joins the queue, so the order holds.
  while (!queued_.empty()) {
    // Takes the whole batch, so that items arriving from now on form the next one. The clear is
    // needed because a moved-from vector is promised to be valid, not to be empty.
    auto items = std::move(queued_);
    queued_.clear();
    // Items are passed on unlocked: a shell that calls post or emit_to_pages on this port from
    // within pass needs mutex_ itself and would deadlock. With two items queued and a third
    // arriving meanwhile, the loop runs twice, first for the two and then for the one.
    lock.unlock();
    for (auto& item : items) pass(*shell_, item);
    lock.lock();
  }
  // Set under the same lock that just saw the queue empty. If the lock were dropped in between, an
  // item could be queued that nobody passes on.
  settled_flag_ = true;
  lock.unlock();
  settled_.notify_all();
}

void PendingShellPort::abandon() {
  {
    std::lock_guard lock(mutex_);
    queued_.clear();
    // shell_ stays null here, which is how later calls recognise an abandoned port.
    settled_flag_ = true;
  }
  settled_.notify_all();
}

platform::ShellPort* PendingShellPort::await_shell() {
  std::unique_lock lock(mutex_);
  // The builder thread is the one that ends the wait, so blocking it here would hang it for good.
  // This also holds while attach is still passing items on, since the flag is not set yet.
  if (!settled_flag_ && std::this_thread::get_id() == builder_) {
    // It would wait for itself.
    std::fputs("orvane: the desktop shell was used on its own thread before it was built\n", stderr);
    std::abort();
  }
  // The predicate covers spurious wake-ups and a port that was settled before the wait began.
  settled_.wait(lock, [this] { return settled_flag_; });
  // The raw pointer stays usable after the lock is gone because shell_ keeps the shell alive as
  // long as this port holds it.
  return shell_.get();
}

// Uses the item up: the function is moved out, so an item can be passed once. An event's text goes
// out as views into the item, which lives until the call returns.
void PendingShellPort::pass(platform::ShellPort& shell, Item& item) {
  if (auto* fn = std::get_if<std::function<void()>>(&item)) {
    shell.post(std::move(*fn));
  } else {
    const auto& event = std::get<Event>(item);
    shell.emit_to_pages(event.name, event.payload);
  }
}

void PendingShellPort::queue_or_pass(Item item) {
  platform::ShellPort* shell = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!settled_flag_) {
      queued_.push_back(std::move(item));
      return;
    }
    shell = shell_.get();
  }
  // Null here means abandoned, and the item is dropped without the caller being told.
  if (shell) pass(*shell, item);
}

void PendingShellPort::post(std::function<void()> fn) { queue_or_pass(Item(std::move(fn))); }

// The views may point to text that the caller frees on return, so the queued item owns copies.
void PendingShellPort::emit_to_pages(std::string_view name, std::string_view payload_json) {
  queue_or_pass(Item(Event{std::string(name), std::string(payload_json)}));
}

bool PendingShellPort::window_exists(std::string_view label) {
  auto* s = await_shell();
  return s && s->window_exists(label);
}

// The calls that return a Status or Result share this shape: wait, forward, or turn the missing
// shell into an error the caller can report.
Status PendingShellPort::create_window(const platform::WindowSpec& spec) {
  auto* s = await_shell();
  return s ? s->create_window(spec) : std::unexpected(no_shell());
}

void PendingShellPort::set_window_handler(std::string_view label, std::function<void(platform::WindowEvent)> handler) {
  if (auto* s = await_shell()) s->set_window_handler(label, std::move(handler));
}

Result<std::string> PendingShellPort::window_url(std::string_view label) {
  auto* s = await_shell();
  return s ? s->window_url(label) : std::unexpected(no_shell());
}

Status PendingShellPort::eval_script(std::string_view label, std::string_view script) {
  auto* s = await_shell();
  return s ? s->eval_script(label, script) : std::unexpected(no_shell());
}

Status PendingShellPort::show(std::string_view label) {
  auto* s = await_shell();
  return s ? s->show(label) : std::unexpected(no_shell());
}

Status PendingShellPort::hide(std::string_view label) {
  auto* s = await_shell();
  return s ? s->hide(label) : std::unexpected(no_shell());
}

Status PendingShellPort::focus(std::string_view label) {
  auto* s = await_shell();
  return s ? s->focus(label) : std::unexpected(no_shell());
}

Status PendingShellPort::unminimize(std::string_view label) {
  auto* s = await_shell();
  return s ? s->unminimize(label) : std::unexpected(no_shell());
}

Status PendingShellPort::move_to(std::string_view label, int x, int y) {
  auto* s = await_shell();
  return s ? s->move_to(label, x, y) : std::unexpected(no_shell());
}

std::optional<bool> PendingShellPort::is_visible(std::string_view label) {
  auto* s = await_shell();
  // Nothing rather than false, since without a shell the state of the window is unknown.
  return s ? s->is_visible(label) : std::nullopt;
}

std::optional<bool> PendingShellPort::is_focused(std::string_view label) {
  auto* s = await_shell();
  return s ? s->is_focused(label) : std::nullopt;
}

std::optional<bool> PendingShellPort::is_minimized(std::string_view label) {
  auto* s = await_shell();
  return s ? s->is_minimized(label) : std::nullopt;
}

std::optional<std::pair<double, double>> PendingShellPort::inner_size(std::string_view label) {
  auto* s = await_shell();
  return s ? s->inner_size(label) : std::nullopt;
}

std::optional<double> PendingShellPort::scale_factor(std::string_view label) {
  auto* s = await_shell();
  return s ? s->scale_factor(label) : std::nullopt;
}

std::optional<platform::MonitorRect> PendingShellPort::monitor_of(std::string_view label) {
  auto* s = await_shell();
  return s ? s->monitor_of(label) : std::nullopt;
}

std::optional<platform::MonitorRect> PendingShellPort::primary_monitor() {
  auto* s = await_shell();
  return s ? s->primary_monitor() : std::nullopt;
}

Status PendingShellPort::create_tray(platform::TraySpec spec) {
  auto* s = await_shell();
  return s ? s->create_tray(std::move(spec)) : std::unexpected(no_shell());
}

Status PendingShellPort::set_tray_icon(std::string_view id, const platform::RgbaImage& icon) {
  auto* s = await_shell();
  return s ? s->set_tray_icon(id, icon) : std::unexpected(no_shell());
}

Status PendingShellPort::set_tray_tooltip(std::string_view id, std::string_view text) {
  auto* s = await_shell();
  return s ? s->set_tray_tooltip(id, text) : std::unexpected(no_shell());
}

Status PendingShellPort::set_tray_menu(std::string_view id, std::vector<platform::TrayMenuItem> menu) {
  auto* s = await_shell();
  return s ? s->set_tray_menu(id, std::move(menu)) : std::unexpected(no_shell());
}

Status PendingShellPort::set_tray_visible(std::string_view id, bool visible) {
  auto* s = await_shell();
  return s ? s->set_tray_visible(id, visible) : std::unexpected(no_shell());
}

platform::HotkeyOutcome PendingShellPort::register_hotkey(std::string_view accelerator,
                                                          std::function<void()> on_pressed) {
  auto* s = await_shell();
  return s ? s->register_hotkey(accelerator, std::move(on_pressed))
           : platform::HotkeyOutcome{false, false, "no desktop shell"};
}

void PendingShellPort::unregister_hotkey() {
  if (auto* s = await_shell()) s->unregister_hotkey();
}

void PendingShellPort::ask_confirmation(platform::ConfirmDialogSpec spec,
                                        std::function<void(bool confirmed)> on_answer) {
  if (auto* s = await_shell()) {
    s->ask_confirmation(std::move(spec), std::move(on_answer));
  } else if (on_answer) {
    // The caller still gets an answer: a refusal, given on the calling thread before this returns.
    // An empty on_answer is skipped because calling it would throw.
    on_answer(false);
  }
}

Status PendingShellPort::show_notification(const platform::DesktopNotice& notice, std::function<void()> on_click) {
  auto* s = await_shell();
  return s ? s->show_notification(notice, std::move(on_click)) : std::unexpected(no_shell());
}

Result<std::optional<std::string>> PendingShellPort::pick_folder(std::optional<std::string> initial_path) {
  auto* s = await_shell();
  return s ? s->pick_folder(std::move(initial_path)) : std::unexpected(no_shell());
}

Status PendingShellPort::open_uri(std::string_view uri) {
  auto* s = await_shell();
  return s ? s->open_uri(uri) : std::unexpected(no_shell());
}

bool PendingShellPort::request_exit(int code) {
  auto* s = await_shell();
  return s && s->request_exit(code);
}

void PendingShellPort::request_restart() {
  if (auto* s = await_shell()) s->request_restart();
}

}  // namespace orvane::shell
