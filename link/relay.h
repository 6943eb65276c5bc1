// The relay of application requests that only the interface can answer (an access token): the
// request is shown to the interface as "platform://app-request" and waits a short time for its
// answer through platform_respond_app_request. Both calls are runtime tasks.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/async_sync.h"
#include "core/error.h"

namespace orvane::link {

// How long a relayed request waits for the interface's answer.
inline constexpr std::chrono::milliseconds kAppRequestDeadline{2500};

// The interface's answer to one relayed request.
struct AppRequestResponse {
  bool ok = false;
  nlohmann::json data;                   // what the application receives when ok; null when missing
  std::optional<std::string> errorCode;  // the code the application receives when not ok
  bool operator==(const AppRequestResponse&) const = default;
};
// Object with "ok" (boolean, required), "data" (any) and "errorCode" (text or null); unknown
// keys are ignored. A missing "ok" or a value of the wrong kind throws nlohmann's exception.
void from_json(const nlohmann::json& in, AppRequestResponse& out);
void to_json(nlohmann::json& out, const AppRequestResponse& response);

}  // namespace orvane::link

namespace orvane::link {

// The application state's table entry of one waiting relay.
struct PendingAppRequest {
  explicit PendingAppRequest(Oneshot<AppRequestResponse>::Sender s) : sender(std::move(s)) {}
  Oneshot<AppRequestResponse>::Sender sender;
};

// Shows the request to the interface ({"appId", "kind", "requestId": "<app>-<uuid>"}) and
// waits up to `deadline` for its answer: the answer, or nothing when none came in time (or the
// wait was superseded). The state's table holds the request only while it waits.
asio::awaitable<std::optional<AppRequestResponse>> relay_app_request(
    AppState& state, std::string app, std::string kind,
    std::chrono::steady_clock::duration deadline = kAppRequestDeadline);

// Interface command: hands `response` to the relay waiting under `requestId`. Fails with
// "E-GATE-010" "the app request is no longer waiting (3 s timeout)" when none waits.
asio::awaitable<Result<nlohmann::json>> platform_respond_app_request(AppState& state, std::string requestId,
                                                                     AppRequestResponse response);

}  // namespace orvane::link
