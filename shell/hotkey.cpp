/*
 * Moves the palette hotkey from one combination to the next and answers its presses. The interface
 * command runs register_quick_hotkey on the blocking pool and saves the setting afterwards; a
 * press comes back through the closure given to the shell and ends in handle_quick_hotkey. Both
 * sides meet in state.hotkey_combo, which is written only after the shell has accepted a
 * combination.
 */
#include "shell/hotkey.h"

#include "core/error_codes.h"
#include "core/log.h"
#include "core/main_thread.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/hotkey_text.h"
#include "shell/startup.h"
#include "shell/windows.h"

namespace orvane::shell {

void to_json(nlohmann::ordered_json& j, const HotkeyResult& result) {
  j = nlohmann::ordered_json{{"registered", result.registered}, {"conflict", result.conflict}};
}

HotkeyResult register_quick_hotkey(AppState& state, const std::string& combo) {
  if (!platform::hotkey_accelerator(combo)) {
    log("warn", "core", "hotkey " + quote_text(combo) + " is not a valid combination");
    return {false, false};
  }
  if (!state.shell) {
    log("warn", "core",
        std::string(codes::kHotkeyRefused) + ": hotkey " + quote_text(combo) + " not registered: no desktop shell");
    return {false, true};
  }
  // A failed load counts as no earlier combination, so registration still goes ahead.
  const std::optional<std::string> old = state.hotkey_combo.load().value_or(std::nullopt);
  // The old combination goes first, so a refusal below leaves none active while hotkey_combo still
  // holds the old text.
  if (old && platform::hotkey_accelerator(*old)) state.shell->unregister_hotkey();

  AppState* target = &state;  // the state outlives the shell's hotkey
  const platform::HotkeyOutcome outcome =
      state.shell->register_hotkey(combo, [target] { handle_quick_hotkey(*target); });
  if (!outcome.registered) {
    log("warn", "core", std::string(codes::kHotkeyRefused) + ": hotkey " + combo + " not registered: " + outcome.error);
    return {false, true};
  }
  (void)state.hotkey_combo.store(combo);
  return {true, false};
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_register_hotkey(AppState& state, std::string combo) {
  // A named closure: see the note on temporaries passed to coroutines in docs/ARCHITECTURE.md.
  auto work = [&state, combo] { return register_quick_hotkey(state, combo); };
  auto registration = state.runtime->spawn_blocking(std::move(work));
  // The coroutine is suspended here; `combo` is its own by-value copy, so the text is still there
  // for set_setting.
  const HotkeyResult result = co_await std::move(registration);
  if (result.registered) (void)set_setting(state.store, "quick.hotkey", combo, *state.clock);
  co_return nlohmann::ordered_json(result);
}

void handle_quick_hotkey(AppState& state) {
  ORVANE_ASSERT_MAIN_THREAD();
  // The first value_or covers a failed load, the second a state in which nothing was registered;
  // both end at kDefaultHotkey.
  const std::string combo = state.hotkey_combo.load().value_or(std::nullopt).value_or(std::string(kDefaultHotkey));
  show_main_window(state, "/palette");
  state.emit("platform://hotkey-triggered", nlohmann::json{{"combo", combo}});
}

}  // namespace orvane::shell
