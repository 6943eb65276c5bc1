// The text form of a global hotkey as GTK's accelerator text; a pure function, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey_text.h"

namespace orvane::platform::gtk {

// hotkey_accelerator's form of the text; text holding "<" is taken to be in GTK's own form
// already and comes back unchanged.
inline std::optional<std::string> to_gtk_accelerator(std::string_view text) {
  if (text.find('<') != std::string_view::npos) return std::string(text);
  return hotkey_accelerator(text);
}

}  // namespace orvane::platform::gtk
