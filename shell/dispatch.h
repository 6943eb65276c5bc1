// The command bridge: the one entry through which the pages invoke the launcher's 56 commands.
// dispatch_command is called on the thread that receives the pages' messages and never blocks
// it; every command body runs as a task of its own on the runtime and answers exactly once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "core/error.h"
#include "platform/app_shell.h"
#include "shell/state_registry.h"

namespace orvane::shell {

using platform::CommandReply;
using platform::Invocation;

// What every invocation is checked against and handed.
struct DispatchContext {
  std::shared_ptr<const config::PermissionTable> permissions;
  std::shared_ptr<StateRegistry> states;
};

// The rejection value of a failed command: the JSON string "<code>: <message>".
nlohmann::json error_to_invoke_string(const AppError& error);

// "Command <name> not found".
std::string command_not_found(std::string_view command);

// Answers every invocation, exactly once:
//  - a page that may not invoke it (not one of the program's own pages) is refused with
//    "Command <name> not allowed by ACL";
//  - a name that is not one of the 55 (compared byte for byte) is rejected with
//    "Command <name> not found";
//  - otherwise the command's task is started on the runtime and true is returned at once; the
//    task decodes the arguments ("invalid args `<key>` for command `<name>`: <reason>"), runs the
//    body and resolves with its JSON result or rejects with error_to_invoke_string. A body that
//    throws rejects with "E-SYS-003: <exception text>"; a task dropped before it answered (the
//    runtime stopped) rejects with "E-SYS-003" too.
// Returns whether a command's task was started.
bool dispatch_command(const DispatchContext& context, Invocation invocation);

// Whether `command` is one of the 56 names (the same matching as dispatch_command).
bool is_known_command(std::string_view command);

}  // namespace orvane::shell
