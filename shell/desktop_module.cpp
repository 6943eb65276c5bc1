/*
 * Finds the desktop module beside the running executable, opens it and lets its entry function
 * supply the factory that builds the shell.
 */
#include "shell/desktop_module.h"

#include <chrono>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/module.h"
#include "platform/self_exe.h"
#include "shell/gtk_desktop.h"

namespace orvane::shell {

std::optional<std::filesystem::path> desktop_module_path() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path() / ORVANE_DESKTOP_MODULE;
}

Result<std::unique_ptr<platform::DesktopShell>> open_gtk_desktop(const config::AppContext& context,
                                                                 platform::ShellCallbacks callbacks,
                                                                 const std::vector<std::string>& args) {
  const auto path = desktop_module_path();
  if (!path) return fail(codes::kSystem, "the program's own path is unknown, so its desktop module is not found");
  // The measured time covers opening the module and calling its entry, but not the building of the
  // shell, which starts after the log line.
  const auto started = std::chrono::steady_clock::now();
  ORVANE_ASSIGN_OR_RETURN(void* entry, platform::open_module_entry(*path, kDesktopEntry));
  // The cast is unchecked: the symbol must be a function without arguments that returns a
  // MakeDesktop pointer, since a different signature would still compile here.
  const auto make = reinterpret_cast<MakeDesktop (*)()>(entry)();
  log("info", "shell",
      fmt::format(
          "desktop module loaded in {} ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
  return make(context, std::move(callbacks), args);
}

}  // namespace orvane::shell
