// The operating system and processor architecture the launcher reports to the web service;
// any thread may call it.
#pragma once

#include <string>

namespace orvane::platform {

struct OsArch {
  std::string os;    // "linux"
  std::string arch;  // the kernel's machine name, for example "x86_64" or "aarch64"

  bool operator==(const OsArch&) const = default;
};

// The one place where the operating system and architecture are named; the answer is worked out
// once and then kept for the life of the process.
const OsArch& os_arch();

}  // namespace orvane::platform
