// The check of a per-user data folder before the launcher keeps anything in it; a plain
// function that blocks briefly on the file system (call it at start-up, off the runtime's
// workers).
#pragma once

#include <filesystem>

#include "core/error.h"

namespace orvane::platform {

// Makes sure `folder` is this user's private folder and can be written: created 0700 (with
// missing parents) when absent, whatever the umask. An existing folder must be a folder owned
// by this user, also when `folder` is a symbolic link to it, and not writable by other users;
// one readable by others is narrowed to 0700. Then a file is created in it and removed again.
// Errors ("E-SYS-001"): "data folder <path>: " followed by "is not a folder", "belongs to
// another user", "is a link to a folder of another user", "is writable by other users", or
// "cannot be written: <system text>" (also "cannot be created: ...").
Status ensure_private_data_folder(const std::filesystem::path& folder);

}  // namespace orvane::platform
