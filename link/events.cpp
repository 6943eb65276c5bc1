/*
 * Forwards events and name queries to whichever server the state's slot holds at the moment of the
 * call. The two senders work on a copied pointer, so they send without holding the slot's lock,
 * while the name query keeps that lock until its list is built.
 */
#include "link/events.h"

namespace orvane::link {

nlohmann::json shutdown_payload(std::string_view reason) {
  nlohmann::json payload{{"reason", std::string(reason)}};
  if (reason == "update") payload["restartInSec"] = 10;
  return payload;
}

std::shared_ptr<AppLink> current_link(AppState& state) { return state.ipc_server.load().value_or(nullptr); }

void broadcast_event(AppState& state, std::string_view event, const nlohmann::json& payload) {
  if (auto link = current_link(state)) link->broadcast_event(event, payload);
}

void send_app_close(AppState& state, std::string_view app_id, const nlohmann::json& payload) {
  if (auto link = current_link(state)) link->send_app_close(app_id, payload);
}

std::vector<std::string> connected_app_names(AppState& state) {
  auto slot = state.ipc_server.lock();
  if (!slot || !**slot) return {};
  return (**slot)->connected_app_names();
}

}  // namespace orvane::link
