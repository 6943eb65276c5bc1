// TrayClickReader: turns the button events of a tray icon into the clicks the launcher acts
// on, as desktop trays do: a left click on the release of the button pressed on the icon, a
// double-click on the second press (its release is no further click), the other buttons on
// their press. A pure state machine, used on the main thread.
#pragma once

#include <optional>

#include "platform/shell.h"

namespace orvane::platform::gtk {

enum class ButtonEvent { press, double_press, triple_press, release };

class TrayClickReader {
 public:
  // The click that `event` of `button` (1 left, 2 middle, 3 right) completes, if any.
  std::optional<TrayClick> read(ButtonEvent event, unsigned button) {
    if (button == 1) return read_left(event);
    if (event != ButtonEvent::press) return std::nullopt;
    if (button == 2) return TrayClick::middle;
    if (button == 3) return TrayClick::right;
    return std::nullopt;
  }

 private:
  std::optional<TrayClick> read_left(ButtonEvent event) {
    switch (event) {
      case ButtonEvent::press:
        left_ = Left::pressed;
        return std::nullopt;
      case ButtonEvent::double_press:
        left_ = Left::after_double;
        return TrayClick::double_left;
      case ButtonEvent::triple_press:
        left_ = Left::after_double;
        return std::nullopt;
      case ButtonEvent::release: {
        const bool click = left_ == Left::pressed;
        left_ = Left::up;
        if (click) return TrayClick::left;
        return std::nullopt;  // pressed elsewhere, or the end of a double-click
      }
    }
    return std::nullopt;
  }

  enum class Left { up, pressed, after_double };
  Left left_ = Left::up;
};

}  // namespace orvane::platform::gtk
