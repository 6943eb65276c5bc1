/*
 * Takes a notification from the interface's JSON to the desktop and a click on it back to the main
 * window. The command moves the blocking work to the pool, where the settings, pause and window
 * state are gathered, the gate decides under the limiter's lock, and the shell is called after
 * that lock is released. Refusals and failures along this path all come out as a plain false.
 */
#include "shell/os_notification.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "shell/windows.h"

namespace orvane::shell {

namespace {

using nlohmann::json;

Result<OsNotification> read_notification(const json& value) {
  auto rec = JsonRecord::open(value, "struct OsNotification", {"id", "kind", "title", "body", "target", "important"});
  if (!rec) return std::unexpected(std::move(rec.error()));
  OsNotification n;
  // Each pointer leads into n, so a field is filled as soon as its key is read; the first key that
  // fails, in this order, decides the error.
  for (auto [field, out] : {std::pair{"id", &n.id}, {"kind", &n.kind}, {"title", &n.title}, {"body", &n.body}}) {
    auto text = rec->required_string(field);
    if (!text) return std::unexpected(std::move(text.error()));
    *out = std::move(*text);
  }
  auto target = rec->optional_string("target");
  if (!target) return std::unexpected(std::move(target.error()));
  n.target = std::move(*target);
  auto important = rec->optional_bool("important");
  if (!important) return std::unexpected(std::move(important.error()));
  n.important = important->value_or(false);
  return n;
}

// A switch among the settings: its boolean, true for anything else.
bool allowed(const AppState& state, std::string_view key) {
  const json value = get_setting(state.store, key);
  // Only a JSON boolean can switch a kind off: the text "false" or a missing key counts as on.
  return value.is_boolean() ? value.get<bool>() : true;
}

// A failed visibility query counts as not in view, but a failed minimised query counts as not
// minimised, so a visible window then holds notices back.
bool main_in_view(platform::ShellPort& shell) {
  if (!shell.window_exists(kMainWindow)) return false;
  return shell.is_visible(kMainWindow).value_or(false) && !shell.is_minimized(kMainWindow).value_or(false);
}

}  // namespace

void from_json(const json& j, OsNotification& notification) {
  if (!j.is_object()) {
    throw json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  auto read = read_notification(j);
  if (!read) throw json::type_error::create(302, read.error().message, &j);
  // Assigned only after the whole record was read, so a throw leaves the caller's object as it
  // was.
  notification = std::move(*read);
}

void to_json(json& j, const OsNotification& n) {
  j = json{{"id", n.id},
           {"kind", n.kind},
           {"title", n.title},
           {"body", n.body},
           {"target", n.target ? json(*n.target) : json(nullptr)},
           {"important", n.important}};
}

bool admit_notice(ToastLimits& limits, const OsNotification& n, const NoticeConditions& c,
                  std::chrono::steady_clock::time_point now) {
  const bool urgent = n.kind == "urgent";
  if (!urgent) {
    bool pass = false;
    // For both kinds "important" overrides a pause, but neither the main switch nor a main window
    // in view. It also overrides the updates switch, yet not the news switch. An unknown kind
    // leaves pass false.
    if (n.kind == "update") {
      pass = c.allow_all && !c.main_in_view && (c.allow_updates || n.important) && (!c.paused || n.important);
    } else if (n.kind == "new-app") {
      pass = c.allow_all && !c.main_in_view && c.allow_news && (!c.paused || n.important);
    }
    if (!pass) return false;
    if (auto last = limits.last_by_key.find(n.kind); last != limits.last_by_key.end()) {
      // The first test catches a last instant that lies ahead of now. Exactly 600 seconds after
      // the last one the kind may show again.
      if (now < last->second || now - last->second < kPerKindInterval) return false;
    }
    while (!limits.recent.empty() && now - limits.recent.front() >= kHourWindow) limits.recent.pop_front();
    // The queue is in time order, so dropping from the front leaves just the last hour. With
    // notices at minutes 0, 5 and 10, a fourth is refused at minute 59 and admitted at minute 60.
    if (limits.recent.size() >= kPerHourLimit) return false;
  }
  // Reached only by admitted notices, so a refusal never extends a wait. Urgent ones stay out of
  // the queue and use up none of the three places.
  limits.last_by_key[n.kind] = now;
  if (!urgent) limits.recent.push_back(now);
  return true;
}

bool show_os_notification(AppState& state, const OsNotification& notice) {
  NoticeConditions conditions;
  conditions.main_in_view = state.shell && main_in_view(*state.shell);
  conditions.paused = notification_pause_until(state).has_value();
  conditions.allow_all = allowed(state, "notify.windows");
  conditions.allow_updates = allowed(state, "notify.updates");
  conditions.allow_news = allowed(state, "notify.news");
  {
    // The clock is read while the lock is held, which keeps the recorded instants in order between
    // threads. A lock that cannot be had refuses even urgent notices.
    auto limits = state.toast_limits.lock();
    if (!limits) return false;
    if (!admit_notice(**limits, notice, conditions, state.clock->now_steady())) return false;
  }
  if (!state.shell) return false;
  platform::DesktopNotice desktop{state.app_identifier, notice.title, notice.body};
  AppState* target = &state;  // the state lives until the process ends
  auto shown = state.shell->show_notification(
      desktop, [target, id = notice.id, route = notice.target] { on_notice_clicked(*target, id, route); });
  // The gate has already recorded the notice, so a failed one still takes up its kind's interval.
  if (!shown) {
    log("warn", "core", "toast failed: " + shown.error().message);
    return false;
  }
  return true;
}

void on_notice_clicked(AppState& state, const std::string& id, const std::optional<std::string>& target) {
  std::optional<std::string> route;
  // The empty check must come first, since front() needs at least one character.
  if (target && !target->empty() && target->front() == '/') route = *target;
  show_main_window(state, std::move(route));
  state.emit("platform://notification-clicked", json{{"id", id}, {"target", target ? json(*target) : json(nullptr)}});
}

asio::awaitable<Result<nlohmann::json>> platform_show_os_notification(AppState& state, OsNotification notification) {
  // A named closure: see the note on temporaries passed to coroutines in docs/ARCHITECTURE.md.
  auto show = [&state, n = std::move(notification)] { return show_os_notification(state, n); };
  auto work = state.runtime->spawn_blocking(std::move(show));
  const bool shown = co_await std::move(work);
  co_return json(shown);
}

}  // namespace orvane::shell
