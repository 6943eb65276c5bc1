/*
 * Keeps the pause as one setting. The set command checks the text and hands it to the store
 * function, which writes, logs and refreshes the tray in that order; the get command asks
 * notification_pause_until.
 */
#include "shell/notification_pause.h"

#include "core/error_codes.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/time_text.h"
#include "shell/tray.h"

namespace orvane::shell {

Status store_notification_pause(AppState& state, const std::optional<std::string>& until) {
  nlohmann::json value = until ? nlohmann::json(*until) : nlohmann::json(nullptr);
  if (auto set = set_setting(state.store, "notify.pause_until", std::move(value), *state.clock); !set) return set;
  log("info", "tray", "pause.set {until: " + until.value_or("null") + "}");
  refresh_tray(state);
  return {};
}

nlohmann::json platform_get_notification_pause(AppState& state) {
  auto until = notification_pause_until(state);
  return until ? nlohmann::json(*until) : nlohmann::json(nullptr);
}

Result<nlohmann::json> platform_set_notification_pause(AppState& state, std::optional<std::string> until) {
  // The parsed time is dropped, so "2024-05-06T09:30:00.123+02:00" keeps its offset and fraction
  // in the setting.
  if (until && !parse_rfc3339(*until)) return fail(codes::kBadArgument, "until must be an ISO 8601 time");
  if (auto stored = store_notification_pause(state, until); !stored) return std::unexpected(std::move(stored.error()));
  return nullptr;
}

}  // namespace orvane::shell
