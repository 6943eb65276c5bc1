// Facts about the running process (its arguments as the kernel holds them and its user); any
// thread may ask.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// The process arguments, program path first, as raw bytes (/proc/self/cmdline); empty when
// they cannot be read.
std::vector<std::string> process_arguments();

// The real user id of the process.
unsigned current_uid();
// The effective user id of the process (root in a copy started with administrator rights).
unsigned effective_uid();
// The home folder of the user `uid` from the user database; nothing when the user is unknown.
std::optional<std::string> home_of_user(unsigned uid);

}  // namespace orvane::platform
