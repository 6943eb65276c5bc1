// The description of the command table that the interface's method table and its simulator are
// checked against (ui/src/platform/commands.json, written by the orvane-command-table tool):
// every command's name and the keys of its arguments in order, each required or optional.
// Pure; any thread.
#pragma once

#include <string>

namespace orvane::shell {

// Pretty JSON text (two-space indent, one trailing newline) of
// [{"name": "<command>", "args": [{"key": "<key>", "optional": <bool>}, ...]}, ...], in the
// order of AllCommands.
std::string command_description();

}  // namespace orvane::shell
