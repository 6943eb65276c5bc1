// The running program's own executable; any thread may ask.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::platform {

// The target of /proc/self/exe; nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

}  // namespace orvane::platform
