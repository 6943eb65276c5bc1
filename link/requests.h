// The answers to the applications' requests on the local link (hello, bye, ping, focus,
// sign-in page, token, crash report): the request handler given to the socket server, called on
// a connection's reader; the requests that wait (token, crash report, and focus and sign-in,
// which wait for the desktop's main loop on the blocking pool) run as runtime tasks of their
// own. Between requests the handler keeps only the budgets that bound how often clients may
// queue crash reports and bring the window forward.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "link/rate_limit.h"
#include "link/relay.h"
#include "link/server.h"

namespace orvane::link {

// Brings the launcher forward with the arguments of an application's "focus" request, exactly
// as a second launch with those arguments does.
using FocusHook = std::function<void(std::vector<std::string> args)>;

struct HandlerOptions {
  // How long a token request waits for the interface.
  std::chrono::steady_clock::duration token_deadline = kAppRequestDeadline;
  // Crash reports: each connection's and all connections' together; beyond them a report is
  // answered "RATE_LIMITED" and neither queued nor shown.
  RateRule crash_reports_each{3, std::chrono::minutes(10)};
  RateRule crash_reports_all{10, std::chrono::minutes(5)};
  // A crash report is queued only while the outbox holds fewer items and bytes than these
  // (every report in it counts); else "OUTBOX_FULL".
  std::size_t outbox_max_items = 100;
  std::uint64_t outbox_max_bytes = 32ull * 1024 * 1024;
  // Requests that bring the main window forward ("focus", "signin.request", "auth.request"):
  // each connection's and all connections' together; beyond them "RATE_LIMITED".
  RateRule window_requests_each{10, std::chrono::seconds(2)};
  RateRule window_requests_all{30, std::chrono::seconds(5)};
};

// The budgets of one handler (built from its options by request_handler).
struct RequestBudgets {
  explicit RequestBudgets(const HandlerOptions& options)
      : crash_reports(options.crash_reports_each, options.crash_reports_all),
        window_requests(options.window_requests_each, options.window_requests_all) {}
  ClientRateLimiter crash_reports;
  ClientRateLimiter window_requests;
};

// Percent-encoding of route query values: "0"-"9", "A"-"Z", "a"-"z", "-", ".", ":", "_" and "~"
// stay, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string url_encode(std::string_view text);

// Answers one request of connection `connection`: at once, except the requests that wait, which
// give the task that answers them. Errors on the link: "PROTOCOL_UNSUPPORTED" (hello with
// another protocol), "UNKNOWN_TYPE", "TOKEN_FAILED" (refused or unanswered token request),
// "RATE_LIMITED" (too many crash reports or window requests), "OUTBOX_FULL", and the outbox's
// error for a crash report that could not be queued. `state`, `options` and `budgets` must
// outlive the returned task (request_handler's handler owns them).
HandlerAnswer handle_request(AppState& state, const FocusHook& focus, std::uint64_t connection, Request&& request,
                             const HandlerOptions& options, RequestBudgets& budgets);

// The handler for start_ipc_server: handle_request with this state, hook and options.
RequestHandler request_handler(std::shared_ptr<AppState> state, FocusHook focus, HandlerOptions options = {});

}  // namespace orvane::link
