// The desktop shell as the program reaches it: the module "orvane-desktop.so" in the program's
// own folder, which holds the GTK shell and is the only part of the program that loads GTK,
// WebKitGTK and the tray, hotkey and notification libraries. Start-up opens it once the
// application socket answers. Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "core/error.h"
#include "platform/app_shell.h"

namespace orvane::shell {

// "<the program's folder>/orvane-desktop.so"; nothing when the program's path is unknown.
std::optional<std::filesystem::path> desktop_module_path();

// Opens the desktop module and builds the shell with it, as make_gtk_desktop
// (shell/gtk_desktop.h) does. "E-SYS-003" when the module cannot be found or opened.
Result<std::unique_ptr<platform::DesktopShell>> open_gtk_desktop(const config::AppContext& context,
                                                                 platform::ShellCallbacks callbacks,
                                                                 const std::vector<std::string>& args);

}  // namespace orvane::shell
