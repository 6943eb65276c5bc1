// Asking an installed application to close (over the pipe and through its windows) and ending
// its processes, for the interface. The command bodies run on the runtime; the other functions
// block and belong on the blocking pool or a plain thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane {

class AppState;
struct ProcessTable;

// The manifest's executable, or "E-INST-002" "<id> is not installed" (also for an id that
// could not name a manifest file).
Result<std::filesystem::path> installed_exe_path(const AppState& state, std::string_view app_id);

// Every visible top-level window of the executable's running processes is asked to close.
void post_close_to_windows(ProcessTable& table, const std::filesystem::path& exe);

// Sends SIGKILL to each running process of the executable, each re-checked against the
// executable right before its signal; the table's lock is held meanwhile.
void kill_app_processes(ProcessTable& table, const std::filesystem::path& exe);

// The close request: "app.close" with {"reason": "update"} to the application's pipe
// connections (when the pipe server runs), then the window close requests.
Status request_close_app(AppState& state, std::string_view app_id);

// kill_app_processes for the application's executable.
Status force_close_app(AppState& state, std::string_view app_id);

// Command bodies: null, or the error of installed_exe_path.
asio::awaitable<Result<nlohmann::json>> platform_request_close_app(AppState& state, std::string app_id);
asio::awaitable<Result<nlohmann::json>> platform_force_close_app(AppState& state, std::string app_id);

}  // namespace orvane
