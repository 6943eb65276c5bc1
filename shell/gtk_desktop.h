// The program's desktop shell: the GTK shell built from the configuration, with its main window,
// its page invocations handed to the dispatcher's callback and its loop run for start-up. Built
// and run on the main thread. It is the desktop module's code (orvane-desktop.so), which the
// program opens through shell/desktop_module.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/app_context.h"
#include "core/error.h"
#include "platform/app_shell.h"

namespace orvane::shell {

// Opens the display, builds the shell (`args` decide the automation mode) and creates the main
// window from its declaration, hidden. "E-SYS-003" when there is no display or the shell or the
// window cannot be made. Its loop runs `on_ready` before the main loop and, after a restart
// request, starts the program anew (answering 1 if that fails).
Result<std::unique_ptr<platform::DesktopShell>> make_gtk_desktop(const config::AppContext& context,
                                                                 platform::ShellCallbacks callbacks,
                                                                 const std::vector<std::string>& args);

// The signature of make_gtk_desktop, which the module's entry point hands out.
using MakeDesktop = Result<std::unique_ptr<platform::DesktopShell>> (*)(const config::AppContext& context,
                                                                        platform::ShellCallbacks callbacks,
                                                                        const std::vector<std::string>& args);

// The name of the module's entry point: an extern "C" function without arguments that answers
// make_gtk_desktop as a MakeDesktop.
inline constexpr char kDesktopEntry[] = "orvane_desktop_entry";

}  // namespace orvane::shell
