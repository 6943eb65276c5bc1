// The answers to the applications' requests on the local link (hello, bye, ping, focus,
// sign-in page, token, crash report): the request handler given to the socket server, called on
// a connection's reader; the requests that wait (token, crash report, and focus and sign-in,
// which wait for the desktop's main loop on the blocking pool) run as runtime tasks of their
// own. The handler keeps no state between requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "link/protocol.h"
#include "link/relay.h"
#include "link/server.h"

namespace orvane::link {

// Brings the launcher forward with the arguments of an application's "focus" request, exactly
// as a second launch with those arguments does.
using FocusHook = std::function<void(std::vector<std::string> args)>;

struct HandlerOptions {
  // How long a token request waits for the interface.
  std::chrono::steady_clock::duration token_deadline = kAppRequestDeadline;
};

// Percent-encoding of route query values: "0"-"9", "A"-"Z", "a"-"z", "-", ".", ":", "_" and "~"
// stay, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string url_encode(std::string_view text);

// Answers one request: at once, except "token.get" and "report.crash", which give the task that
// answers them. Errors on the link: "PROTOCOL_UNSUPPORTED" (hello with another protocol),
// "UNKNOWN_TYPE", "TOKEN_FAILED" (refused or unanswered token request), and the outbox's error
// for a crash report that could not be queued. `state` and `options` must outlive the returned
// task (request_handler's handler owns them).
HandlerAnswer handle_request(AppState& state, const FocusHook& focus, Request request, const HandlerOptions& options);

// The handler for start_ipc_server: handle_request with this state, hook and options.
RequestHandler request_handler(std::shared_ptr<AppState> state, FocusHook focus, HandlerOptions options = {});

}  // namespace orvane::link
