// The interface's commands for the autostart entry and for what the last second launch passed
// on. Command bodies: they run as runtime tasks (file work goes to the blocking pool).
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::shell {

// Repairs the entry unless the user switched it off; {"enabled", "disabledByUser"}, or the
// "E-SYS-003" error of the repair.
asio::awaitable<Result<nlohmann::ordered_json>> platform_ensure_autostart(AppState& state);
// {"enabled", "disabledByUser"} for the running program; never fails.
asio::awaitable<Result<nlohmann::ordered_json>> platform_get_autostart_status(AppState& state);
// {"primary": true, "lastForwardedArgs": [...]}; a broken lock reads as no arguments.
asio::awaitable<Result<nlohmann::json>> platform_get_single_instance_info(AppState& state);

}  // namespace orvane::shell
