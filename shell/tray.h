// The tray icon's state, tooltip and menu: the state that the interface reports, the lines of
// the tooltip, the menu model with its item ids, and the refresh that redraws all three. The
// pure functions may be called from any thread; refresh_tray from any thread too (it hands its
// tray calls to the main loop and never waits for them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/shell.h"
#include "shell/tray_icon.h"

namespace orvane {
// The interface's tray state: "unread", "updates" (unsigned 32-bit), "online", "paused"
// (booleans) are required, "attention" is text or null or absent; other keys are ignored.
// Throws the reader's type error with the reason.
void from_json(const nlohmann::json& j, TrayStateInput& input);
void to_json(nlohmann::json& j, const TrayStateInput& input);
}  // namespace orvane

namespace orvane::shell {

Result<TrayStateInput> read_tray_state_input(const nlohmann::json& value);

// The stored tray state, or the start value when its lock is poisoned.
TrayStateInput stored_tray_input(AppState& state);

// An attention text that is present and not empty (blanks count as text).
bool has_attention(const TrayStateInput& input);

// attention, else updates, else offline, else unread, else none.
TrayIconKind tray_icon_kind(const TrayStateInput& input);

// "1" to "9" for those counts, "9+" for 10 or more (and for 0, which no caller shows).
std::string short_count(std::uint32_t n);

// The tooltip: at most three of the attention, updates, offline and unread lines (or the plain
// name when none applies and nothing is unread), joined by line feeds, and the paused line when
// `paused` and there are at most two lines.
std::string tray_tooltip(std::string_view language, const TrayStateInput& input, bool paused);

// A stored pause end in local time as "HH:MM dd/mm"; the text itself when it is not an RFC 3339
// time.
std::string pause_end_label(const std::string& stored);

// The menu: open, quick, notifications (with the unread count), cloud, credit, the pause
// submenu (resume first while paused), settings, report, a separator and stop.
std::vector<platform::TrayMenuItem> tray_menu_items(std::string_view language, std::uint32_t unread,
                                                    const std::optional<std::string>& pause_end);

// tray_menu_items with the unread count stored in the state.
Result<std::vector<platform::TrayMenuItem>> build_tray_menu(AppState& state, const std::string& language,
                                                            const std::optional<std::string>& pause_end);

// Redraws the tray icon, tooltip and menu from the stored state, the notification pause (an
// expired one is cleared) and the interface language. Errors of the tray calls are ignored.
void refresh_tray(AppState& state);

// Command body: stores the state and refreshes the tray; answers null.
void platform_set_tray_state(AppState& state, TrayStateInput input);

}  // namespace orvane::shell
