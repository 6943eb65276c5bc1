// Code modules the program opens while it runs (the desktop shell's): a shared object is opened
// once and kept until the process ends. Any thread may call.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace orvane::platform {

// Opens the shared object at `path` (every symbol bound now, none made visible to other
// modules) and answers the address of its symbol `entry`. "E-SYS-003" "open module <path>:
// <loader's text>" when it cannot be opened or has no such symbol; the module is never closed.
Result<void*> open_module_entry(const std::filesystem::path& path, const std::string& entry);

}  // namespace orvane::platform
