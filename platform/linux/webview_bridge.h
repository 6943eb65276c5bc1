// The page side of the command bridge as text (the script injected into every interface page,
// the event delivery script, the answer envelopes), the reading of one page message, and the
// per-page invocation keys. Pure functions, any thread; a PageKeys object belongs to one web
// view and is used on the main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::platform::gtk {

// Name of the script message handler the injected script posts to
// (window.webkit.messageHandlers.orvane).
inline constexpr std::string_view kMessageHandlerName = "orvane";
// The global under which the injected script defines the bridge object.
inline constexpr std::string_view kBridgeGlobal = "__orvane";

// 32 random bytes from the kernel as 64 lower-case hexadecimal characters.
std::string new_page_key();

// Compares two keys in time that depends only on their lengths; an empty key never matches.
bool same_key(std::string_view a, std::string_view b);

// A JavaScript string literal (double-quoted, JSON escapes) holding `text`; bytes that are not
// UTF-8 become U+FFFD.
std::string js_string_literal(std::string_view text);

// The script injected at document start into the top frame of interface pages. It defines
// window.__orvane, frozen and neither writable nor configurable, with `version`,
// `serviceBase` (the web service's address the page sends its requests to, the same service
// the core uses), `invoke`, `listen` and `deliver`; `key` lives only in the script's closure.
// It does nothing in a frame other than the top one or on a page of another scheme. With a
// `serviceBase` it adds a preconnect link to it, so the connection to the service is open by the
// time the page's scripts send their first requests.
//   invoke(command, args): posts {key, command, args} as JSON text and settles with the
//     envelope of the answer (resolve_envelope / reject_envelope); a failure of the
//     transport itself rejects with an Error.
//   listen(event, handler): resolves with a function that removes this one registration.
//   deliver(event, payloadText): calls every handler of the event with its own parse of the
//     payload; a throwing handler does not stop the others.
std::string bridge_script(std::string_view key, std::string_view service_base);

// The script that hands one event to the page's bridge; `payload_json` travels as a string
// and is parsed by the page, so it is never evaluated as code.
std::string deliver_script(std::string_view event, std::string_view payload_json);

// One message as the page posts it. `args` is null when the page sent none.
struct BridgeMessage {
  std::string key;
  std::string command;
  nlohmann::json args;
};

// Reads the JSON text of a page message: an object with a text "key", a text "command" and
// an optional "args". "E-SYS-002" with the reason for anything else.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The answers a bridge invocation settles with, as the injected script reads them:
// {"ok":true,"value":<result>} and {"ok":false,"error":<rejection>}. Both arguments are JSON
// texts and must be valid JSON.
std::string resolve_envelope(std::string_view result_json);
std::string reject_envelope(std::string_view rejection_json);
// reject_envelope of `text` written as a JSON string.
std::string reject_text_envelope(std::string_view text);
// resolve_envelope of a command's result value, written as the page receives it: a record's
// fields in their order, text that is not UTF-8 as U+FFFD.
std::string resolve_value_envelope(const nlohmann::ordered_json& result);

// The invocation keys of one web view. Each page load gets a fresh key: it becomes pending
// when the load starts (the injected script of the coming page carries it), current when the
// load commits, and is dropped when the load fails before committing. Messages carrying the
// current or the pending key are accepted, no others.
class PageKeys {
 public:
  // Starts a load with a fresh key (replacing a pending one) and returns it.
  const std::string& start_load(std::string fresh_key);
  void load_committed();
  void load_failed();
  bool accepts(std::string_view key) const;

 private:
  std::string current_;
  std::string pending_;
};

}  // namespace orvane::platform::gtk
