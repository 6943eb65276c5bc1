/*
 * Turns a menu id or a click on the icon into window changes, a stored notification pause or a
 * stop, and reports menu choices and double clicks to the interface through emit_tray_action. Menu
 * entries either open the main window at a route or store a pause; the event follows the window
 * call or a successful store. A left click decides between hiding, ignoring, showing and creating
 * the quick panel. Stopping leaves the main thread: stop_confirmation gathers application names
 * and unfinished jobs, then stops directly or asks first.
 */
#include "shell/tray_actions.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>
#include <thread>

#include "apps/manifest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/settings.h"
#include "core/text.h"
#include "jobs/job_service.h"
#include "link/events.h"
#include "shell/notification_pause.h"
#include "shell/quick_panel.h"
#include "shell/tray_text.h"
#include "shell/windows.h"

namespace orvane::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The comparison is strict: a click 299 ms after the panel hid is ignored, one at 300 ms shows it
// again.
constexpr auto kPanelReopenGuard = 300ms;
constexpr int kMorningSwitch = 5 * 3600;  // from 05:00 on, "tomorrow" is the next date

// Tells whether a broken-down time is the full hour asked for on that date. Year and month use the
// std::tm counting (years since 1900, months from 0).
bool same_local_time(const std::tm& a, int year, int month, int day, int hour) {
  return a.tm_year == year && a.tm_mon == month && a.tm_mday == day && a.tm_hour == hour && a.tm_min == 0 &&
         a.tm_sec == 0;
}

// The same text is stored and sent, so the interface shows the end that was really saved. When
// storing fails no event goes out.
void pause_for(AppState& state, SystemTime until) {
  const std::string text = format_rfc3339_utc(until);
  if (!store_notification_pause(state, text)) return;
  emit_tray_action(state, ordered_json{{"action", "pause-set"}, {"until", text}});
}

void open_at(AppState& state, std::optional<std::string> route, const ordered_json& payload) {
  show_main_window(state, std::move(route));
  emit_tray_action(state, payload);
}

// Counts the jobs whose state is not terminal, so a paused or queued job counts too. Another kind
// of job service or a failed table lock gives 0, which the stop confirmation treats as no jobs.
std::size_t unfinished_jobs(AppState& state) {
  auto* service = dynamic_cast<jobs::JobService*>(state.jobs.get());
  if (service == nullptr) return 0;
  auto table = service->lock_table();
  if (!table) return 0;
  return static_cast<std::size_t>(std::count_if((*table)->begin(), (*table)->end(), [](const auto& entry) {
    return !jobs::job_is_terminal(entry.second.record.snap.state);
  }));
}

// At most `limit` characters of `text` (UTF-8), with control characters as blanks.
std::string shown_text(std::string_view raw, std::size_t limit) {
  // The conversion comes first because the loop trusts each lead byte for the length of its
  // character.
  const std::string text = to_utf8_lossy(raw);
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Checked before the next character is added, so a text of exactly `limit` characters gets no
    // ellipsis, and a longer one yields `limit` characters plus the ellipsis.
    if (characters == limit) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    if (lead < 0x20 || lead == 0x7F) {
      out += ' ';
    } else {
      out.append(text, i, length);
    }
    ++characters;
    i += length;
  }
  return out;
}

}  // namespace

void emit_tray_action(AppState& state, const ordered_json& payload) { state.emit("platform://tray-action", payload); }

SystemTime pause_until_tomorrow(SystemTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return now + 10h;
  const int into_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;

  // The calendar date of the end (timegm only normalises the day of the month here).
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  // The day may run past the month's end: 31 December at noon gives day 32, which timegm turns
  // into 1 January of the next year. At 04:59:59 the date stays the same.
  date.tm_mday = local.tm_mday + (into_day >= kMorningSwitch ? 1 : 0);
  date.tm_hour = 12;
  (void)timegm(&date);

  // 08:00 on that date, as standard and as daylight-saving time; only readings that give back
  // 08:00 on that date exist.
  std::optional<std::time_t> end;
  // mktime shifts a reading that does not fit the date, so each candidate is converted back and
  // compared. In a zone three hours behind UTC in winter, 08:00 read as daylight time is 10:00Z,
  // which converts back to 07:00 and is dropped; the standard reading, 11:00Z, stays.
  for (int dst : {0, 1}) {
    std::tm wanted{};
    wanted.tm_year = date.tm_year;
    wanted.tm_mon = date.tm_mon;
    wanted.tm_mday = date.tm_mday;
    wanted.tm_hour = 8;
    wanted.tm_isdst = dst;
    const std::time_t candidate = std::mktime(&wanted);
    if (candidate == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (localtime_r(&candidate, &back) == nullptr) continue;
    if (!same_local_time(back, date.tm_year, date.tm_mon, date.tm_mday, 8)) continue;
    // Both readings survive only when the clocks go back over 08:00; the smaller value is the
    // first of the two.
    end = end ? std::min(*end, candidate) : candidate;
  }
  if (!end) return now + 10h;
  return std::chrono::system_clock::from_time_t(*end);
}

void handle_tray_menu(AppState& state, const std::string& id, const ExitDeps& exit) {
  ORVANE_ASSERT_MAIN_THREAD();
  if (id == "open") {
    open_at(state, std::nullopt, ordered_json{{"action", "open-launcher"}});
  } else if (id == "quick") {
    open_at(state, "/palette", ordered_json{{"action", "open-palette"}});
  } else if (id == "cloud" || id == "credit" || id == "notifications") {
    const std::string route = "/" + id;
    open_at(state, route, ordered_json{{"action", "open-launcher"}, {"route", route}});
  } else if (id == "settings") {
    open_at(state, "/settings", ordered_json{{"action", "open-settings"}});
  } else if (id == "report") {
    open_at(state, "/report", ordered_json{{"action", "open-report"}});
  } else if (id == "resume") {
    if (!store_notification_pause(state, std::nullopt)) return;
    emit_tray_action(state, ordered_json{{"action", "pause-clear"}});
  } else if (id == "pause-1h") {
    pause_for(state, state.clock->now_utc() + 3600s);
  } else if (id == "pause-3d") {
    // Three days of 86400 seconds, and seven for the next entry; a clock change in between shifts
    // the local hour of the end.
    pause_for(state, state.clock->now_utc() + 259200s);
  } else if (id == "pause-7d") {
    pause_for(state, state.clock->now_utc() + 604800s);
  } else if (id == "pause-tomorrow") {
    pause_for(state, pause_until_tomorrow(state.clock->now_utc()));
  } else if (id == "stop") {
    // Reading manifests and asking the user must not hold up the main loop.
    AppState* target = &state;  // the state lives until the process ends
    try {
      // `exit` is captured by value because the caller's object, perhaps the default argument's
      // temporary, may be gone before the thread uses it.
      std::thread([target, exit] { stop_confirmation(*target, exit); }).detach();
    } catch (const std::system_error& e) {
      log("warn", "core", std::string("stop confirmation: ") + e.what());
    }
  }
}

void handle_tray_icon_event(const std::shared_ptr<AppState>& state, const platform::TrayIconEvent& event) {
  ORVANE_ASSERT_MAIN_THREAD();
  if (!state || !state->shell) return;
  platform::ShellPort& shell = *state->shell;
  if (event.click == platform::TrayClick::double_left) {
    open_at(*state, std::nullopt, ordered_json{{"action", "open-launcher"}});
    return;
  }
  if (event.click != platform::TrayClick::left) return;

  if (event.icon_rect) {
    const auto& r = *event.icon_rect;
    (void)state->tray_icon_rect.store(IconRect{r[0], r[1], r[2], r[3]});
  }
  log("info", "tray", "tray.click");
  const bool exists = shell.window_exists(kQuickPanel);
  // A failed visibility query counts as hidden, so the click goes on to show the panel.
  const bool visible = exists && shell.is_visible(kQuickPanel).value_or(false);
  const auto hidden_at = panel_hidden_at();
  if (visible) {
    hide_quick_panel(shell);
  } else if (hidden_at && state->clock->now_steady() - *hidden_at < kPanelReopenGuard) {
    // This click took the focus from the panel and so hid it: it must not reopen it.
  } else if (exists) {
    if (auto shown = show_quick_panel(shell, state.get()); !shown) {
      log("warn", "core", "quick panel: " + shown.error().display());
    }
  } else {
    // The thread receives shared pointers, so the state and the shell outlive this handler.
    quick_panel_thread(state->shell, state);
  }
}

std::string stop_app_display_name(const AppState& state, const std::string& name) {
  std::string shown = name;
  // Only a valid id may name a file; anything else is shown as it came.
  if (is_valid_app_id(name)) {
    auto manifest = read_app_manifest(state.dirs.machine_apps_dir(), name, ManifestFolder::machine_wide);
    // A failed read, an absent manifest and a missing or empty name all keep the name that the
    // application gave.
    if (manifest && *manifest && (*manifest)->name && !(*manifest)->name->empty()) shown = *(*manifest)->name;
  }
  return shown_text(shown, kMaxShownAppName);
}

// The first line present gets no blank line before it. The note is always preceded by one, so
// callers pass at least one name or a job count above zero, as stop_confirmation does.
std::string stop_message(const std::string& language, const std::vector<std::string>& names, std::size_t jobs) {
  std::string message;
  if (!names.empty()) {
    std::string apps;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) apps += ", ";
      apps += names[i];
    }
    message = fill_placeholder(tray_text(language, "tray.stop.desc"), "apps", apps);
  }
  if (jobs > 0) {
    if (!message.empty()) message += "\n\n";
    message += tray_count_text(language, "tray.stop.tasks", jobs, std::to_string(jobs));
  }
  message += "\n\n" + tray_text(language, "tray.stop.note");
  return message;
}

// Collects everything before it decides, because only an empty name list together with zero jobs
// skips the question.
void stop_confirmation(AppState& state, const ExitDeps& exit) {
  std::vector<std::string> names;
  for (const auto& name : link::connected_app_names(state)) names.push_back(stop_app_display_name(state, name));
  const std::size_t jobs = unfinished_jobs(state);
  if (names.empty() && jobs == 0) {
    shutdown_launcher(state, "pause", exit);
    return;
  }
  const std::string language = ui_language(state);
  platform::ConfirmDialogSpec spec;
  spec.title = tray_text(language, "tray.stop.title");
  spec.message = stop_message(language, names, jobs);
  spec.confirm_label = tray_text(language, "tray.stop.confirm");
  spec.cancel_label = tray_text(language, "common.cancel");
  // Sent before the question is asked, so it announces the request and not a stop; the user may
  // still cancel.
  emit_tray_action(state, ordered_json{{"action", "quit-temporarily"}});
  if (!state.shell) return;
  AppState* target = &state;
  // The answer may come after this function has returned, so the callback holds its own copy of
  // `exit` and a pointer to the state.
  state.shell->ask_confirmation(std::move(spec), [target, exit](bool confirmed) {
    if (confirmed) shutdown_launcher(*target, "pause", exit);
  });
}

}  // namespace orvane::shell
