// The autostart entry: the launcher starts hidden with the user's session through its XDG
// autostart file, checked and repaired at every start; a switch-off by the user is reported and
// never overridden. Blocking file work that any thread may do (one writer at a time).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/autostart.h"
#include "platform/env.h"

namespace orvane {

struct AutostartStatus {
  bool enabled = false;         // the entry starts this program and the user has not switched it off
  bool disabledByUser = false;  // the user switched the entry off
  bool operator==(const AutostartStatus&) const = default;
};

// {"enabled", "disabledByUser"} in this order.
void to_json(nlohmann::ordered_json& out, const AutostartStatus& status);

// The running program's executable path; "orvane" when the system cannot tell it.
std::string launcher_exe_path();

// The command line the entry must hold for that program: the quoted path and " --background".
std::string expected_autostart_exec(std::string_view exe_path);

// Rewrites the entry when it is missing, unreadable or starts anything else (logging
// "autostart.repaired", info, "core"), keeping the user's switch; then answers its status.
// Errors: "E-SYS-003" "open Run key: <system text>" when the entry's folder cannot be made,
// "E-SYS-003" "write Run key: <system text>" when the file cannot be written.
Result<AutostartStatus> ensure_autostart(platform::AutostartEntry& entry, std::string_view exe_path);

// For a launcher that does not run from its per-user install (a development run from a build
// folder): writes no entry, since it would start a program that may be gone tomorrow; removes
// an entry left by such a run (platform::is_leftover_launcher_entry for `exe_path`, logging
// "autostart: removed the entry left for <program>", info, "core"); then answers the status.
// Errors: "E-SYS-003" "delete autostart entry: <system text>".
Result<AutostartStatus> remove_leftover_autostart(platform::AutostartEntry& entry, std::string_view exe_path);

// The XDG entry of `env` for launcher_exe_path(): ensure_autostart when the launcher runs from
// its per-user install, else remove_leftover_autostart.
Result<AutostartStatus> ensure_autostart(const platform::Environment& env = *platform::process_environment());

// enabled: the entry holds the expected command line for `exe_path` and is not switched off;
// disabledByUser: it is switched off. Never fails.
AutostartStatus autostart_status(const platform::AutostartEntry& entry, std::string_view exe_path);
AutostartStatus autostart_status(std::string_view exe_path,
                                 const platform::Environment& env = *platform::process_environment());

}  // namespace orvane
