/*
 * Puts an application's request to the interface and waits for the answer. relay_app_request
 * registers the sending end of a one-shot channel under a fresh id, emits the event and waits;
 * platform_respond_app_request takes that entry out by its id and sends the answer into it. The
 * two meet only in the table of pending requests in AppState.
 */
#include "link/relay.h"

#include "core/error_codes.h"
#include "platform/ids.h"

namespace orvane::link {

void from_json(const nlohmann::json& in, AppRequestResponse& out) {
  // "ok" is required: at() and get<bool>() throw when it is missing or not a boolean.
  out.ok = in.at("ok").get<bool>();
  auto data = in.find("data");
  out.data = data == in.end() ? nlohmann::json(nullptr) : *data;
  auto code = in.find("errorCode");
  if (code == in.end() || code->is_null()) {
    out.errorCode.reset();
  } else {
    out.errorCode = code->get<std::string>();
  }
}

void to_json(nlohmann::json& out, const AppRequestResponse& response) {
  out = nlohmann::json::object();
  out["ok"] = response.ok;
  out["data"] = response.data;
  if (response.errorCode) out["errorCode"] = *response.errorCode;
}

asio::awaitable<std::optional<AppRequestResponse>> relay_app_request(AppState& state, std::string app, std::string kind,
                                                                     std::chrono::steady_clock::duration deadline) {
  std::string request_id = app + "-" + platform::system_uuid()->new_v4();
  auto [sender, receiver] = Oneshot<AppRequestResponse>::make();
  auto entry = std::make_shared<PendingAppRequest>(std::move(sender));
  const PendingAppRequest* mine = entry.get();
  // Registered before the event goes out, since an answer could otherwise arrive before its entry.
  if (auto pending = state.pending_app_requests.lock()) {
    // An earlier wait under the same id ends at once: its sending end goes with its entry.
    (**pending)[request_id] = std::move(entry);
  }
  entry.reset();  // without a usable table nobody can answer: the wait ends at once

  state.emit("platform://app-request", nlohmann::json{{"appId", app}, {"kind", kind}, {"requestId", request_id}});
  auto answer = co_await receiver.recv_for(deadline);

  // Locked anew: the lock is not held across the co_await, so the answering side can reach the
  // table meanwhile.
  if (auto pending = state.pending_app_requests.lock()) {
    auto it = (*pending)->find(request_id);
    // Erases only this wait's own entry. `mine` is compared and never dereferenced, as the entry
    // may be gone by now.
    if (it != (*pending)->end() && it->second.get() == mine) (*pending)->erase(it);
  }
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

asio::awaitable<Result<nlohmann::json>> platform_respond_app_request(AppState& state, std::string requestId,
                                                                     AppRequestResponse response) {
  std::shared_ptr<PendingAppRequest> entry;
  if (auto pending = state.pending_app_requests.lock()) {
    auto it = (*pending)->find(requestId);
    if (it != (*pending)->end()) {
      // Taken out under the lock, so a second answer to the same id finds nothing and gets the
      // error below.
      entry = std::move(it->second);
      (*pending)->erase(it);
    }
  }
  if (!entry) {
    co_return std::unexpected(AppError::make(codes::kLinkListen, "the app request is no longer waiting (3 s timeout)"));
  }
  // When the relay has just given up, the answer is dropped; the interface is not told.
  entry->sender.send(std::move(response));
  co_return nlohmann::json(nullptr);
}

}  // namespace orvane::link
