// Whether another local user could have put or changed a folder or a program: the checks made
// before a folder receives applications or a program is recorded or started. Plain functions
// that read the file system (they block briefly); any thread off the event loop.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace orvane::platform {

// A folder that nobody but this user and root can write, nor have written: the folder, when it
// exists, is a folder (links resolved) owned by this user or root and not writable by its group
// or others; every folder above it is owned by this user or root and is either not writable by
// group or others or sticky (like /tmp, where nobody can rename another's entries). A missing
// folder is judged by the folders above it, in which it would be made. Errors ("E-SYS-002"):
// "<path> is not an absolute path", "<path> belongs to another user (uid <n>)", "<path> can be
// written by other users (mode <mode>)", "<path> is not a folder", "<path> cannot be checked:
// <system text>".
Status check_private_folder(const std::filesystem::path& folder);

// A program file that only this user or root can have put there: a regular file owned by this
// user or root and not writable by group or others, in a folder that passes
// check_private_folder. A link is followed, and then the folder it lies in must pass as well.
// The same errors, and "<path> is not a regular file".
Status check_private_program(const std::filesystem::path& file);

}  // namespace orvane::platform
