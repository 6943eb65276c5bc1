// The text form of a global hotkey ("Ctrl+Alt+Space") read into X key symbol and modifier
// names; a pure function, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// "Ctrl+Alt+Space" -> "<Control><Alt>space": the modifiers, then the X key symbol's name, in
// the accelerator form that GTK and the hotkey library read. Words are joined by "+", may carry
// blanks around them and are compared ignoring case: modifiers ALT/OPTION, CONTROL/CTRL (and the
// COMMANDORCONTROL family), SHIFT, SUPER/CMD/COMMAND/META; exactly one key: A-Z or KEYA-KEYZ,
// 0-9 or DIGIT0-DIGIT9, F1-F24, SPACE, ENTER, TAB, ESCAPE/ESC, BACKSPACE, DELETE, INSERT, HOME,
// END, PAGEUP, PAGEDOWN, the arrows (ARROWUP or UP and so on), the punctuation keys by name
// and the numeric pad (NUMPAD0 or NUM0 ..., NUMPADADD ...). Nothing for any other text.
std::optional<std::string> hotkey_accelerator(std::string_view text);

}  // namespace orvane::platform
