// What the tray does when the user works it: the menu entries, clicks on the icon (the quick
// panel, the main window), the pause entries and the stop entry with its confirmation. The
// handlers run on the main thread; the stop confirmation's work runs on a thread of its own;
// pause_until_tomorrow and the message builders are pure.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/time_text.h"
#include "platform/shell.h"
#include "shell/stop.h"

namespace orvane::shell {

// The longest application name the stop confirmation shows, in characters.
inline constexpr std::size_t kMaxShownAppName = 64;

// "platform://tray-action" with the payload ({action, ...}, action first); dropped without an
// emitter.
void emit_tray_action(AppState& state, const nlohmann::ordered_json& payload);

// 08:00 local time on the next morning: tomorrow's date from 05:00 local on, today's before.
// When that time occurs twice the earlier instant; when the day has no such time, now + 10 h.
SystemTime pause_until_tomorrow(SystemTime now);

// The menu entries by id; an unknown id does nothing. "stop" starts the stop confirmation on a
// thread of its own, which stops through `exit`.
void handle_tray_menu(AppState& state, const std::string& item_id, const ExitDeps& exit = process_exit_deps());

// A double click opens the main window; a left click toggles the quick panel (not within
// 300 ms after the panel hid itself on losing the focus, which that very click caused).
void handle_tray_icon_event(const std::shared_ptr<AppState>& state, const platform::TrayIconEvent& event);

// A connected application's name for the stop confirmation: the name in its machine-wide
// manifest when `name` is a valid application id whose manifest has one, else `name` itself;
// control characters become blanks and the text is cut at kMaxShownAppName characters.
std::string stop_app_display_name(const AppState& state, const std::string& name);

// The confirmation's message: the applications' line (when any), the downloads' line (when
// any jobs are unfinished) and the note, separated by blank lines.
std::string stop_message(const std::string& language, const std::vector<std::string>& display_names,
                         std::size_t unfinished_jobs);

// The stop entry's work: without connected applications and unfinished jobs it stops at once
// (reason "pause"); otherwise it emits "quit-temporarily" and asks, and a confirmation stops.
void stop_confirmation(AppState& state, const ExitDeps& exit);

}  // namespace orvane::shell
