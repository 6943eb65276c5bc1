// The notification pause: one instant in the setting "notify.pause_until" (RFC 3339 text, or
// null for none), its two interface commands and the store that the tray menu shares. Any
// thread; the command bodies run as runtime tasks.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::shell {

// Writes the setting (the text as given, or null), logs "pause.set {until: ...}" and refreshes
// the tray. A failed write is returned and nothing else happens.
Status store_notification_pause(AppState& state, const std::optional<std::string>& until);

// The stored end while the pause is active, else null (an expired pause is cleared).
nlohmann::json platform_get_notification_pause(AppState& state);

// Null or absent clears the pause; an RFC 3339 text is stored exactly as given (also one in
// the past); any other text is "E-SYS-002" "until must be an ISO 8601 time". Answers null.
Result<nlohmann::json> platform_set_notification_pause(AppState& state, std::optional<std::string> until);

}  // namespace orvane::shell
