// A desktop shell without a display, standing in until the desktop shell is wired into the
// program: no windows (window calls fail, queries answer nothing), events to pages dropped, a
// tray that only remembers its spec, no hotkey. Its loop runs set-up, then logs that this build
// has no desktop shell and ends with exit code 0. Any thread may call its port.
#pragma once

#include <memory>

#include "platform/app_shell.h"

namespace orvane::shell {

std::unique_ptr<platform::DesktopShell> make_headless_shell(platform::ShellCallbacks callbacks);

}  // namespace orvane::shell
