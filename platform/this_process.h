// Facts about the running process (its arguments as the kernel holds them and its user); any
// thread may ask.
#pragma once

#include <string>
#include <vector>

namespace orvane::platform {

// The process arguments, program path first, as raw bytes (/proc/self/cmdline); empty when
// they cannot be read.
std::vector<std::string> process_arguments();

// The real user id of the process.
unsigned current_uid();

}  // namespace orvane::platform
