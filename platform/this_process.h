// Facts about the running process (its arguments as the kernel holds them, its user and its
// executable); any thread may ask.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// The process arguments, program path first, as raw bytes (/proc/self/cmdline); empty when
// they cannot be read.
std::vector<std::string> process_arguments();

// The real user id of the process.
unsigned current_uid();

// The program file of the running process (/proc/self/exe), when it can be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace orvane::platform
