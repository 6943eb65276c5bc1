#include "link/requests.h"

#include <fmt/format.h>

#include "config/app_context.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_cache.h"
#include "core/time_text.h"
#include "diagnostics/outbox.h"
#include "platform/ids.h"

namespace orvane::link {
namespace {

using nlohmann::json;

// A thread's last ping answer: its second and its payload text.
struct LastPong {
  std::chrono::system_clock::time_point second = std::chrono::system_clock::time_point::min();
  std::shared_ptr<const std::string> text;
};

// The payload of a ping's answer, {"pong": true, "t": the clock's time as RFC 3339 text with
// whole seconds}. Pings come many to the second: each thread keeps the text of the last second
// it wrote.
PayloadText pong(const platform::Clock& clock) {
  static ThreadCache<LastPong> last;
  auto& [last_second, text] = last.get();
  auto second = std::chrono::floor<std::chrono::seconds>(clock.now_utc());
  if (second != last_second || !text) {
    text = std::make_shared<const std::string>(compact_json(json{{"pong", true}, {"t", format_rfc3339_utc(second)}}));
    last_second = second;
  }
  return PayloadText{text};
}

// Showing a window waits for the desktop's main loop, so it runs on the blocking pool and the
// runtime's workers never wait for that loop. `work` holds copies of what it uses: it may still
// run after the request's task is gone.
asio::awaitable<Result<json>> after_window_work(AppState& state, std::function<void()> work, json answer) {
  auto run = state.runtime->spawn_blocking(std::move(work));
  co_await std::move(run);
  co_return answer;
}

std::function<void()> show_main_window_work(const AppState& state, std::string route) {
  return [show = state.shell_hooks.show_main_window, route = std::move(route)] {
    if (show) show(route);
  };
}

Result<json> hello(const AppState& state, const json& payload) {
  if (payload.is_object()) {
    auto protocol = payload.find("protocol");
    // Only a non-negative whole number names a protocol; anything else is not looked at.
    if (protocol != payload.end() && protocol->is_number_unsigned() &&
        protocol->get<std::uint64_t>() != kProtocolVersion) {
      return fail("PROTOCOL_UNSUPPORTED", fmt::format("launcher speaks protocol {}", kProtocolVersion));
    }
  }
  return json{{"deviceId", state.device_id.get()},
              {"launcherVersion", std::string(config::kVersion)},
              {"protocol", kProtocolVersion}};
}

std::vector<std::string> focus_args(const json& payload) {
  std::vector<std::string> args;
  if (!payload.is_object()) return args;
  auto list = payload.find("args");
  if (list == payload.end() || !list->is_array()) return args;
  for (const auto& item : *list) {
    if (!item.is_string()) return {};
    args.push_back(item.get<std::string>());
  }
  return args;
}

std::string return_target(const Request& request) {
  if (request.payload.is_object()) {
    auto target = request.payload.find("returnTo");
    if (target != request.payload.end() && target->is_string()) return target->get<std::string>();
  }
  return "app:" + request.app;
}

asio::awaitable<Result<json>> token(AppState& state, Request request, const HandlerOptions& options) {
  auto answer = co_await relay_app_request(state, request.app, "token.get", options.token_deadline);
  if (!answer) {
    // No answer is no token: the application must not take it for one.
    co_return std::unexpected(AppError::make("TOKEN_FAILED", "token request was not answered in time"));
  }
  if (!answer->ok) {
    co_return std::unexpected(AppError::make(answer->errorCode.value_or("TOKEN_FAILED"), "token request refused"));
  }
  co_return std::move(answer->data);
}

Result<json> rate_limited(std::string_view what) {
  return fail("RATE_LIMITED", fmt::format("too many {} from this application; try again later", what));
}

asio::awaitable<Result<json>> crash_report(AppState& state, Request request, const HandlerOptions& options) {
  std::string report = compact_json(json{{"app", request.app}, {"kind", "crash"}, {"payload", request.payload}});
  // A named job: g++ 12 destroys a closure that is a temporary of a co_await expression twice.
  auto job = [dir = state.report_outbox_dir, clock = state.clock, report = std::move(report),
              max_items = options.outbox_max_items, max_bytes = options.outbox_max_bytes,
              show = show_main_window_work(
                  state, "/report?app=" + url_encode(request.app) + "&crash=1")]() -> Result<diagnostics::OutboxItem> {
    // A full outbox takes no more: nothing is queued and no page opens.
    const auto usage = diagnostics::outbox_usage(dir);
    if (usage.items >= max_items || usage.bytes >= max_bytes) {
      return fail("OUTBOX_FULL", fmt::format("the report outbox already holds {} reports ({} bytes); "
                                             "the crash report was not queued",
                                             usage.items, usage.bytes));
    }
    auto queued = diagnostics::enqueue_report(dir, report, *platform::system_uuid(), *clock);
    show();
    return queued;
  };
  auto queued = co_await state.runtime->spawn_blocking(std::move(job));
  if (!queued) co_return std::unexpected(queued.error());
  co_return json{{"queued", true}};
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                      c == '.' || c == ':' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

HandlerAnswer handle_request(AppState& state, const FocusHook& focus, std::uint64_t connection, Request&& request,
                             const HandlerOptions& options, RequestBudgets& budgets) {
  // Compared as a view: its length settles most comparisons at once.
  const std::string_view type = request.type;
  if (type == "hello") return hello(state, request.payload);
  if (type == "bye") return json::object();
  if (type == "ping" || type == "launcher.ping") {
    return pong(*state.clock);
  }
  const bool window_request = type == "focus" || type == "signin.request" || type == "auth.request";
  if (window_request && !budgets.window_requests.take(connection, state.clock->now_steady()).allowed) {
    return rate_limited("requests to bring the launcher forward");
  }
  if (type == "focus") {
    return after_window_work(
        state,
        [focus, args = focus_args(request.payload)] {
          if (focus) focus(args);
        },
        json::object());
  }
  if (type == "signin.request" || type == "auth.request") {
    return after_window_work(state,
                             show_main_window_work(state, "/signin?returnTo=" + url_encode(return_target(request))),
                             json{{"opened", true}});
  }
  if (type == "token.get") return token(state, std::move(request), options);
  if (type == "report.crash") {
    if (!budgets.crash_reports.take(connection, state.clock->now_steady()).allowed) {
      return rate_limited("crash reports");
    }
    return crash_report(state, std::move(request), options);
  }
  return Result<json>(std::unexpected(AppError::make("UNKNOWN_TYPE", fmt::format("unknown request type {}", type))));
}

RequestHandler request_handler(std::shared_ptr<AppState> state, FocusHook focus, HandlerOptions options) {
  // The handler owns what each request's task refers to; the server keeps the handler until
  // its last task has ended.
  auto budgets = std::make_shared<RequestBudgets>(options);
  return [state = std::move(state), focus = std::move(focus), options, budgets](std::uint64_t connection,
                                                                                Request&& request) {
    return handle_request(*state, focus, connection, std::move(request), options, *budgets);
  };
}

}  // namespace orvane::link
