// The program's desktop shell: the GTK shell built from the configuration, with its main window,
// its page invocations handed to the dispatcher's callback and its loop run for start-up. Built
// and run on the main thread.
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

}  // namespace orvane::shell
