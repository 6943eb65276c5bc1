/*
 * Plays the desktop shell in memory. Port calls, apart from post and window_exists, add a line to
 * a call log; many can be made to fail by a message set beforehand, and otherwise they change
 * plain records that tests read back as copies. Other methods play the user by invoking the
 * handlers stored by those calls. One mutex guards the state, and handlers run after it is
 * released, so they can call the shell again. Posted work waits until run_posted is called and
 * runs on that caller's thread.
 */
#include "platform/fake/fake_shell.h"

#include <nlohmann/json.hpp>

#include "core/error_codes.h"

namespace orvane::platform::fake {

namespace {

AppError shell_error(std::string message) { return AppError::make(codes::kSystem, std::move(message)); }

AppError missing(std::string_view label) { return shell_error("window " + std::string(label) + " missing"); }

// The hash text of "window.location.hash = <JSON string>;", or nothing for any other script.
std::optional<std::string> assigned_hash(std::string_view script) {
  constexpr std::string_view prefix = "window.location.hash = ";
  if (!script.starts_with(prefix) || !script.ends_with(";")) return std::nullopt;
  // The prefix ends with a space, so a script that passes both tests has at least one character
  // more than it and the length cannot wrap. For window.location.hash = "#/jobs"; the prefix takes
  // 23 of 32 characters and the semicolon one, which leaves the 8 of the quoted literal.
  std::string_view literal = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  try {
    // Parsing takes the whole remainder as one JSON value, so a variable name or a second
    // statement after the string throws, and the script then counts as one that assigns no hash.
    auto value = nlohmann::json::parse(literal);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A window already stored under the label is replaced whole, its handler included. Unlike
// create_window, this leaves no call line and no spec behind.
void FakeShell::add_window(Window window) {
  std::lock_guard lk(mu_);
  std::string label = window.label;
  windows_[label] = std::move(window);
}

// The failure stays in force for every later call of the operation until heal removes it; setting
// it again just replaces the message.
void FakeShell::fail(Op op, std::string message) {
  std::lock_guard lk(mu_);
  failing_[op] = std::move(message);
}

void FakeShell::heal(Op op) {
  std::lock_guard lk(mu_);
  failing_.erase(op);
}

void FakeShell::set_hotkey_outcome(HotkeyOutcome outcome) {
  std::lock_guard lk(mu_);
  next_hotkey_outcome_ = std::move(outcome);
}

void FakeShell::set_picked_folder(std::optional<std::string> folder) {
  std::lock_guard lk(mu_);
  picked_folder_ = std::move(folder);
}

void FakeShell::set_monitors(std::optional<MonitorRect> primary, std::optional<MonitorRect> of_window) {
  std::lock_guard lk(mu_);
  primary_monitor_ = primary;
  window_monitor_ = of_window;
}

std::optional<FakeShell::Window> FakeShell::window(std::string_view label) const {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

void FakeShell::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

std::vector<FakeShell::Script> FakeShell::scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

std::vector<FakeShell::PageEvent> FakeShell::page_events() const {
  std::lock_guard lk(mu_);
  return page_events_;
}

std::optional<TraySpec> FakeShell::tray() const {
  std::lock_guard lk(mu_);
  return tray_;
}

bool FakeShell::tray_visible() const {
  std::lock_guard lk(mu_);
  return tray_visible_;
}

std::optional<std::string> FakeShell::hotkey() const {
  std::lock_guard lk(mu_);
  return hotkey_;
}

std::vector<std::string> FakeShell::opened_uris() const {
  std::lock_guard lk(mu_);
  return opened_;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lk(mu_);
  return exits_;
}

int FakeShell::restart_requests() const {
  std::lock_guard lk(mu_);
  return restarts_;
}

std::size_t FakeShell::posted_count() const {
  std::lock_guard lk(mu_);
  return posted_.size();
}

std::size_t FakeShell::run_posted() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu_);
      // Swapping empties the queue under the lock and lets the functions run without it, so they
      // may post more work. That work is picked up by the next round: with two functions queued
      // and the first posting a third, the rounds run 2 and 1 and the answer is 3. A function that
      // posts itself again each time keeps this loop from ending.
      batch.swap(posted_);
    }
    if (batch.empty()) return ran;
    for (auto& fn : batch) {
      fn();
      ++ran;
    }
  }
}

bool FakeShell::fire_window_event(std::string_view label, WindowEvent event) {
  std::function<void(WindowEvent)> handler;
  {
    std::lock_guard lk(mu_);
    auto* w = find(label);
    if (!w || !w->handler) return false;
    // The handler is copied, so the call stays valid even if the handler replaces itself or its
    // window while it runs.
    handler = w->handler;
  }
  handler(event);
  return true;
}

bool FakeShell::press_hotkey() {
  std::function<void()> handler;
  {
    std::lock_guard lk(mu_);
    if (!hotkey_ || !hotkey_handler_) return false;
    handler = hotkey_handler_;
  }
  handler();
  return true;
}

bool FakeShell::click_tray_menu(const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lk(mu_);
    if (!tray_ || !tray_->on_menu) return false;
    handler = tray_->on_menu;
  }
  handler(item_id);
  return true;
}

bool FakeShell::click_tray_icon(const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lk(mu_);
    if (!tray_ || !tray_->on_icon) return false;
    handler = tray_->on_icon;
  }
  handler(event);
  return true;
}

bool FakeShell::answer_dialog(bool confirmed) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lk(mu_);
    if (open_dialogs_.empty()) return false;
    // Dialogs are answered oldest first. The entry leaves the open list before its callback runs,
    // so each dialog is answered once and a callback that asks another question adds it at the
    // end. The spec remains in dialogs().
    answer = std::move(open_dialogs_.front().on_answer);
    open_dialogs_.erase(open_dialogs_.begin());
  }
  if (answer) answer(confirmed);
  return true;
}

bool FakeShell::click_notice(std::size_t index) {
  std::function<void()> click;
  {
    std::lock_guard lk(mu_);
    if (index >= notices_.size()) return false;
    // The index counts notices in the order they were shown. The callback is copied and the notice
    // stays, so one notice can be clicked repeatedly.
    click = notices_[index].on_click;
  }
  if (click) click();
  return true;
}

std::vector<ConfirmDialogSpec> FakeShell::dialogs() const {
  std::lock_guard lk(mu_);
  return dialogs_;
}

std::vector<DesktopNotice> FakeShell::notices() const {
  std::lock_guard lk(mu_);
  std::vector<DesktopNotice> out;
  for (const auto& n : notices_) out.push_back(n.notice);
  return out;
}

// --- ShellPort ---------------------------------------------------------------------------------

std::optional<AppError> FakeShell::record(std::string line, std::optional<Op> op) {
  // The caller must hold the mutex, since neither this method nor find takes it. The line is
  // logged before the failure is looked up, so calls() shows refused attempts as well as
  // successful ones.
  calls_.push_back(std::move(line));
  if (op) {
    if (auto it = failing_.find(*op); it != failing_.end()) return shell_error(it->second);
  }
  return std::nullopt;
}

// The pointer leads into the window map, so use it only while the mutex is still held.
FakeShell::Window* FakeShell::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

Status FakeShell::window_op(Op op, std::string_view verb, std::string_view label,
                            const std::function<void(Window&)>& change) {
  std::lock_guard lk(mu_);
  // A failure that was set wins over a missing window: with show failing, showing an unknown label
  // reports the set message, not "window ... missing".
  if (auto err = record(std::string(verb) + " " + std::string(label), op)) return std::unexpected(*err);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  // The change runs under the lock and must touch only the window it is given, without calling the
  // shell.
  change(*w);
  return {};
}

void FakeShell::post(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  posted_.push_back(std::move(fn));
}

bool FakeShell::window_exists(std::string_view label) {
  std::lock_guard lk(mu_);
  return find(label) != nullptr;
}

std::vector<WindowSpec> FakeShell::created_specs() const {
  std::lock_guard lk(mu_);
  return specs_;
}

Status FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lk(mu_);
  // Specs are kept before the failure check, so created_specs() also lists windows whose creation
  // was refused.
  specs_.push_back(spec);
  if (auto err = record("create " + spec.label, Op::create_window)) return std::unexpected(*err);
  // Starting from a fresh record means that creating a label again drops the old window's handler,
  // position and hash.
  Window w;
  w.label = spec.label;
  w.url = spec.url;
  w.visible = spec.visible;
  w.inner = {static_cast<double>(spec.width), static_cast<double>(spec.height)};
  windows_[spec.label] = std::move(w);
  return {};
}

void FakeShell::set_window_handler(std::string_view label, std::function<void(WindowEvent)> handler) {
  std::lock_guard lk(mu_);
  record("handler " + std::string(label), std::nullopt);
  // The window must exist first; for an unknown label the handler is dropped, and only the call
  // line tells of it.
  if (auto* w = find(label)) w->handler = std::move(handler);
}

Result<std::string> FakeShell::window_url(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto err = record("url " + std::string(label), Op::window_url)) return std::unexpected(*err);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  return w->url;
}

Status FakeShell::eval_script(std::string_view label, std::string_view script) {
  std::lock_guard lk(mu_);
  if (auto err = record("eval " + std::string(label), Op::eval_script)) return std::unexpected(*err);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  scripts_.push_back({std::string(label), std::string(script)});
  // Scripts are stored, not run. An assignment to the location hash is the one kind with an
  // effect, and it changes the hash but not the URL that window_url answers.
  if (auto hash = assigned_hash(script)) w->hash = *hash;
  return {};
}

Status FakeShell::show(std::string_view label) {
  return window_op(Op::show, "show", label, [](Window& w) { w.visible = true; });
}

Status FakeShell::hide(std::string_view label) {
  return window_op(Op::hide, "hide", label, [](Window& w) {
    w.visible = false;
    // Hiding also takes the focus away, and show does not give it back; that needs a separate
    // focus call.
    w.focused = false;
  });
}

Status FakeShell::focus(std::string_view label) {
  std::lock_guard lk(mu_);
  if (auto err = record("focus " + std::string(label), Op::focus)) return std::unexpected(*err);
  auto* w = find(label);
  if (!w) return std::unexpected(missing(label));
  // At most one window is left focused by this call. It needs the whole map, which window_op does
  // not hand to its change function.
  for (auto& [_, other] : windows_) other.focused = false;
  w->focused = true;
  return {};
}

Status FakeShell::unminimize(std::string_view label) {
  return window_op(Op::unminimize, "unminimize", label, [](Window& w) { w.minimized = false; });
}

Status FakeShell::move_to(std::string_view label, int x, int y) {
  return window_op(Op::move_to, "move", label, [x, y](Window& w) {
    w.x = x;
    w.y = y;
  });
}

std::optional<bool> FakeShell::is_visible(std::string_view label) {
  std::lock_guard lk(mu_);
  // A set failure and an unknown window both answer nothing, here and in the queries below; the
  // failure's message is lost.
  if (record("visible? " + std::string(label), Op::is_visible)) return std::nullopt;
  auto* w = find(label);
  if (!w) return std::nullopt;
  return w->visible;
}

std::optional<bool> FakeShell::is_minimized(std::string_view label) {
  std::lock_guard lk(mu_);
  if (record("minimized? " + std::string(label), Op::is_minimized)) return std::nullopt;
  auto* w = find(label);
  if (!w) return std::nullopt;
  return w->minimized;
}

std::optional<bool> FakeShell::is_focused(std::string_view label) {
  std::lock_guard lk(mu_);
  if (record("focused? " + std::string(label), Op::is_focused)) return std::nullopt;
  auto* w = find(label);
  if (!w) return std::nullopt;
  return w->focused;
}

std::optional<std::pair<double, double>> FakeShell::inner_size(std::string_view label) {
  std::lock_guard lk(mu_);
  if (record("size? " + std::string(label), Op::inner_size)) return std::nullopt;
  auto* w = find(label);
  if (!w) return std::nullopt;
  return w->inner;
}

std::optional<double> FakeShell::scale_factor(std::string_view label) {
  std::lock_guard lk(mu_);
  if (record("scale? " + std::string(label), Op::scale_factor)) return std::nullopt;
  auto* w = find(label);
  if (!w) return std::nullopt;
  return w->scale;
}

std::optional<MonitorRect> FakeShell::monitor_of(std::string_view label) {
  std::lock_guard lk(mu_);
  if (record("monitor? " + std::string(label), Op::monitor_of)) return std::nullopt;
  // The label only decides whether there is an answer; every existing window shares the one
  // monitor given to set_monitors.
  if (!find(label)) return std::nullopt;
  return window_monitor_;
}

std::optional<MonitorRect> FakeShell::primary_monitor() {
  std::lock_guard lk(mu_);
  if (record("primary monitor?", Op::primary_monitor)) return std::nullopt;
  return primary_monitor_;
}

void FakeShell::emit_to_pages(std::string_view name, std::string_view payload_json) {
  std::lock_guard lk(mu_);
  record("emit " + std::string(name), std::nullopt);
  // An event is recorded once, however many windows exist, and even when there are none.
  page_events_.push_back({std::string(name), std::string(payload_json)});
}

Status FakeShell::create_tray(TraySpec spec) {
  std::lock_guard lk(mu_);
  if (auto err = record("tray " + spec.id, Op::create_tray)) return std::unexpected(*err);
  // There is room for one tray: a second creation replaces the first with its callbacks, and calls
  // that use the old id then fail as missing.
  tray_ = std::move(spec);
  tray_visible_ = true;
  return {};
}

Status FakeShell::set_tray_icon(std::string_view id, const RgbaImage& icon) {
  std::lock_guard lk(mu_);
  if (auto err = record("tray icon " + std::string(id), Op::set_tray_icon)) return std::unexpected(*err);
  if (!tray_ || tray_->id != id) return std::unexpected(shell_error("tray " + std::string(id) + " missing"));
  tray_->icon = icon;
  return {};
}

Status FakeShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  std::lock_guard lk(mu_);
  if (auto err = record("tray tooltip " + std::string(id), Op::set_tray_tooltip)) return std::unexpected(*err);
  if (!tray_ || tray_->id != id) return std::unexpected(shell_error("tray " + std::string(id) + " missing"));
  tray_->tooltip = std::string(text);
  return {};
}

Status FakeShell::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  std::lock_guard lk(mu_);
  if (auto err = record("tray menu " + std::string(id), Op::set_tray_menu)) return std::unexpected(*err);
  if (!tray_ || tray_->id != id) return std::unexpected(shell_error("tray " + std::string(id) + " missing"));
  tray_->menu = std::move(menu);
  return {};
}

Status FakeShell::set_tray_visible(std::string_view id, bool visible) {
  std::lock_guard lk(mu_);
  if (auto err = record("tray visible " + std::string(id), Op::set_tray_visible)) return std::unexpected(*err);
  if (!tray_ || tray_->id != id) return std::unexpected(shell_error("tray " + std::string(id) + " missing"));
  tray_visible_ = visible;
  return {};
}

HotkeyOutcome FakeShell::register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) {
  std::lock_guard lk(mu_);
  record("hotkey " + std::string(accelerator), std::nullopt);
  // The outcome a test sets is not used up; it holds for later registrations too.
  HotkeyOutcome outcome = next_hotkey_outcome_.value_or(HotkeyOutcome{true, false, {}});
  // The former hotkey goes before the outcome is looked at, so a refused registration leaves none
  // and press_hotkey then answers false.
  hotkey_.reset();
  hotkey_handler_ = nullptr;
  if (outcome.registered) {
    hotkey_ = std::string(accelerator);
    hotkey_handler_ = std::move(on_pressed);
  }
  return outcome;
}

void FakeShell::unregister_hotkey() {
  std::lock_guard lk(mu_);
  record("unhotkey", std::nullopt);
  hotkey_.reset();
  hotkey_handler_ = nullptr;
}

void FakeShell::ask_confirmation(ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) {
  std::lock_guard lk(mu_);
  record("dialog " + spec.title, std::nullopt);
  // The spec is kept twice: here as lasting history and below as an open question that
  // answer_dialog removes. The copy has to come before the move.
  dialogs_.push_back(spec);
  open_dialogs_.push_back({std::move(spec), std::move(on_answer)});
}

Status FakeShell::show_notification(const DesktopNotice& notice, std::function<void()> on_click) {
  std::lock_guard lk(mu_);
  // The notice is stored ahead of the failure check, so a refused one still appears in notices()
  // and takes up an index for click_notice.
  notices_.push_back({notice, std::move(on_click)});
  if (auto err = record("notify " + notice.title, Op::show_notification)) return std::unexpected(*err);
  return {};
}

Result<std::optional<std::string>> FakeShell::pick_folder(std::optional<std::string> initial_path) {
  std::lock_guard lk(mu_);
  if (auto err = record("pick " + initial_path.value_or("-"), Op::pick_folder)) return std::unexpected(*err);
  // Without a folder set, this is a success that holds nothing, distinct from the error of a
  // failing pick.
  return picked_folder_;
}

Status FakeShell::open_uri(std::string_view uri) {
  std::lock_guard lk(mu_);
  if (auto err = record("open " + std::string(uri), Op::open_uri)) return std::unexpected(*err);
  opened_.emplace_back(uri);
  return {};
}

bool FakeShell::request_exit(int code) {
  std::lock_guard lk(mu_);
  // A refused request appears in calls() but not in exit_requests(), which holds accepted codes
  // only. Nothing is actually ended.
  if (record("exit " + std::to_string(code), Op::request_exit)) return false;
  exits_.push_back(code);
  return true;
}

void FakeShell::request_restart() {
  std::lock_guard lk(mu_);
  record("restart", std::nullopt);
  ++restarts_;
}

}  // namespace orvane::platform::fake
