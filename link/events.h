// Events to the connected applications through the application state's server slot, and the
// names of the connected applications. Any thread; none waits for an application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"

namespace orvane::link {

// {"reason": reason}, plus "restartInSec": 10 when the reason is "update": the payload of
// "launcher.shutdown".
nlohmann::json shutdown_payload(std::string_view reason);

// The server in the state's slot, if one runs (a copy that stays usable after the slot's lock).
std::shared_ptr<AppLink> current_link(AppState& state);

// Sends `event` with `payload` to every connection; nothing when no server runs.
void broadcast_event(AppState& state, std::string_view event, const nlohmann::json& payload);

// Sends "app.close" with `payload` to the connections that announced `app_id`; nothing when no
// server runs.
void send_app_close(AppState& state, std::string_view app_id, const nlohmann::json& payload);

// The application ids that connections announced, sorted in byte order, each once; empty when
// no server runs. Takes the slot's lock, then the registry's.
std::vector<std::string> connected_app_names(AppState& state);

}  // namespace orvane::link
