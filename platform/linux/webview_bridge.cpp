/*
 * Builds the texts exchanged between the native side and an interface page, and decides which page
 * keys count. A fresh key goes through PageKeys::start_load into bridge_script, and the page's
 * `invoke` sends it back in each message. parse_bridge_message takes that message apart, and
 * PageKeys::accepts judges its key. Answers return as envelopes that `invoke` unpacks, while
 * events travel the other way through deliver_script. Text becomes part of a script only as a
 * quoted literal from js_string_literal.
 */
#include "platform/linux/webview_bridge.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "config/permissions.h"
#include "core/error_codes.h"
#include "core/json.h"

namespace orvane::platform::gtk {
namespace {

// The injected script. "@KEY@", "@PROTOCOL@", "@HANDLER@", "@GLOBAL@" and "@SERVICE@" are
// replaced by string literals. Everything the script relies on is taken from the page's globals
// before any page script runs, so later changes to them (JSON, Promise, Object) cannot reach the
// key or change how answers are read.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  "use strict";
  if (window.top !== window || window.location.protocol !== @PROTOCOL@) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers[@HANDLER@];
  if (!port || typeof port.postMessage !== "function") return;
  const key = @KEY@;
  const post = port.postMessage.bind(port);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const createObject = Object.create;
  const freeze = Object.freeze;
  const defineProperty = Object.defineProperty;
  const PromiseCtor = Promise;
  const resolved = (value) => PromiseCtor.resolve(value);
  const rejected = (reason) => PromiseCtor.reject(reason);
  const later = setTimeout;
  const listeners = new Map();

  const invoke = (command, args) => {
    let text;
    try {
      // No prototype: nothing the page adds to Object.prototype (a toJSON, a getter) sees
      // this object or its key.
      const message = createObject(null);
      message.key = key;
      message.command = String(command);
      message.args = args === undefined ? null : args;
      text = stringify(message);
    } catch (err) {
      return rejected(err);
    }
    let sent;
    try {
      sent = post(text);
    } catch (err) {
      return rejected(err);
    }
    return resolved(sent).then((answer) => {
      const outcome = parse(answer);
      if (outcome.ok === true) return outcome.value;
      throw outcome.error;
    });
  };

  const listen = (event, handler) => {
    if (typeof handler !== "function") return rejected(new TypeError("listen needs a handler function"));
    const name = String(event);
    let entries = listeners.get(name);
    if (!entries) {
      entries = new Set();
      listeners.set(name, entries);
    }
    const entry = (payload) => handler(payload);
    entries.add(entry);
    return resolved(() => {
      entries.delete(entry);
      if (entries.size === 0 && listeners.get(name) === entries) listeners.delete(name);
    });
  };

  const deliver = (event, payloadText) => {
    const entries = listeners.get(String(event));
    if (!entries) return;
    for (const entry of Array.from(entries)) {
      try {
        entry(parse(payloadText));
      } catch (err) {
        later(() => { throw err; }, 0);
      }
    }
  };

  const bridge = freeze({ version: 1, serviceBase: @SERVICE@, invoke, listen, deliver });
  defineProperty(window, @GLOBAL@, { value: bridge, writable: false, enumerable: false, configurable: false });

  // The page's first requests go to the service (the session's refresh, home's catalogue): its
  // connection and TLS handshake are made while the page's scripts load rather than after.
  // Anonymous, as the page's requests to the service are, so that they can use it.
  const root = document.documentElement;
  if (bridge.serviceBase && root) {
    const link = document.createElement("link");
    link.rel = "preconnect";
    link.href = bridge.serviceBase;
    link.crossOrigin = "anonymous";
    root.appendChild(link);
  }
})();
)JS";

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again and the loop ends. `what` must not be empty, as an empty one would match forever.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string new_page_key() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  // getrandom may be interrupted or return fewer bytes than asked for; each round continues at
  // `filled`, so no byte is left at its initial zero.
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's generator is always there on the systems we run on; without it no key
      // can be made and the bridge must not run with a guessable one.
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // High half first: 0x3f becomes "3f".
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

bool same_key(std::string_view a, std::string_view b) {
  // PageKeys holds empty strings where it has no key; without this test a message with an empty
  // key would match them.
  if (a.empty() || b.empty()) return false;
  const std::size_t n = std::max(a.size(), b.size());
  // Missing bytes read as 0 below, so "ab" and "ab\0" would compare equal if the differing lengths
  // were not recorded here.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are collected instead of returning at the first one, so the time taken does not
    // tell how many leading characters were right.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::string js_string_literal(std::string_view text) {
  // With the default error handler, dump throws on bytes that are not UTF-8; `replace` lets any
  // text through.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view key, std::string_view service_base) {
  std::string script(kBridgeTemplate);
  // The placeholders stand without quotes in the template because each literal brings its own: a"b
  // is inserted as "a\"b".
  replace_all(script, "@PROTOCOL@", js_string_literal(std::string(config::kInterfaceScheme) + ":"));
  replace_all(script, "@HANDLER@", js_string_literal(kMessageHandlerName));
  replace_all(script, "@GLOBAL@", js_string_literal(kBridgeGlobal));
  replace_all(script, "@KEY@", js_string_literal(key));
  // Last: outside text must not be searched for placeholders.
  replace_all(script, "@SERVICE@", js_string_literal(service_base));
  return script;
}

std::string deliver_script(std::string_view event, std::string_view payload_json) {
  std::string script = "(() => { const b = window[";
  script += js_string_literal(kBridgeGlobal);
  // Where the injected script returned early there is no bridge object, and the event is then
  // dropped without a script error.
  script += "]; if (b && typeof b.deliver === \"function\") b.deliver(";
  script += js_string_literal(event);
  script += ", ";
  script += js_string_literal(payload_json);
  script += "); })();";
  return script;
}

// Checks only the shape of the message. Whether the key is a valid one is a separate question for
// PageKeys::accepts, to be asked before the command is acted on.
Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(codes::kBadArgument, "bridge message is not JSON: " + parsed.error().message);
  nlohmann::json& value = *parsed;
  if (!value.is_object()) return fail(codes::kBadArgument, "bridge message is not a JSON object");
  const auto key = value.find("key");
  if (key == value.end() || !key->is_string()) return fail(codes::kBadArgument, "bridge message has no key");
  const auto command = value.find("command");
  if (command == value.end() || !command->is_string()) {
    return fail(codes::kBadArgument, "bridge message has no command name");
  }
  BridgeMessage message;
  message.key = key->get<std::string>();
  message.command = command->get<std::string>();
  // Moved rather than copied, which is possible because `value` refers to the local parse result.
  // Without "args" the member keeps its default, null.
  if (const auto args = value.find("args"); args != value.end()) message.args = std::move(*args);
  return message;
}

// The result is spliced in unparsed: [1,2] gives {"ok":true,"value":[1,2]}. An empty or malformed
// text would make the page's parse throw, and the invocation would reject instead of resolving.
std::string resolve_envelope(std::string_view result_json) {
  std::string text = R"({"ok":true,"value":)";
  text += result_json;
  text += '}';
  return text;
}

std::string resolve_value_envelope(const nlohmann::ordered_json& result) {
  return resolve_envelope(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string reject_envelope(std::string_view rejection_json) {
  std::string text = R"({"ok":false,"error":)";
  text += rejection_json;
  text += '}';
  return text;
}

// The page's promise rejects with a plain string here, not with an object.
std::string reject_text_envelope(std::string_view text) { return reject_envelope(js_string_literal(text)); }

// The reference is to `pending_` itself, so use or copy it before the next call that changes the
// load state. `current_` is left alone: the page still on display can go on invoking while the
// next one loads.
const std::string& PageKeys::start_load(std::string fresh_key) {
  pending_ = std::move(fresh_key);
  return pending_;
}

void PageKeys::load_committed() {
  // A commit without a started load, or a second commit for the same one, must not overwrite the
  // current key with an empty string.
  if (pending_.empty()) return;
  current_ = std::move(pending_);
  // A moved-from string has unspecified contents; clearing it makes sure that no pending key
  // remains.
  pending_.clear();
}

// Only the coming page's key is dropped, so the page that stays on display keeps its own.
void PageKeys::load_failed() { pending_.clear(); }

bool PageKeys::accepts(std::string_view key) const {
  // Both comparisons always run, so the time taken says nothing about which key matched.
  const bool current = same_key(key, current_);
  const bool pending = same_key(key, pending_);
  return current || pending;
}

}  // namespace orvane::platform::gtk
