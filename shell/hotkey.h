// The global hotkey that opens the command palette: its registration (one combination at a
// time), the interface command that changes it and the action of a key press.
// register_quick_hotkey waits for the main loop, so it runs on the main thread or a thread that
// may block (never a runtime worker); handle_quick_hotkey runs on the main thread.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::shell {

struct HotkeyResult {
  bool registered = false;  // the combination is now active
  bool conflict = false;    // the system or the shell refused it
  bool operator==(const HotkeyResult&) const = default;
};

// {"registered": ..., "conflict": ...}
void to_json(nlohmann::ordered_json& j, const HotkeyResult& result);

// Text that does not parse: (false, false) and a warn line, nothing unregistered. Otherwise the
// previous combination is unregistered and this one registered: (true, false) and it becomes
// the state's registered combination, or (false, true) with an "E-MAIN-005" warn line.
HotkeyResult register_quick_hotkey(AppState& state, const std::string& combo);

// Command body: register_quick_hotkey (on the blocking pool); once registered, the setting
// "quick.hotkey" is written with the text as given (a failed write is ignored).
asio::awaitable<Result<nlohmann::ordered_json>> platform_register_hotkey(AppState& state, std::string combo);

// A press of the hotkey: the main window at "/palette" and "platform://hotkey-triggered" with
// the registered combination (else the default).
void handle_quick_hotkey(AppState& state);

}  // namespace orvane::shell
