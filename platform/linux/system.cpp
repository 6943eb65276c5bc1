/*
 * Names the platform once, on first use; the architecture stays "unknown" when uname fails or
 * reports an empty machine.
 */
#include "platform/system.h"

#include <sys/utsname.h>

namespace orvane::platform {

const OsArch& os_arch() {
  static const OsArch value = [] {
    OsArch v{"linux", "unknown"};
    struct utsname names {};
    if (::uname(&names) == 0 && names.machine[0] != '\0') v.arch = names.machine;
    return v;
  }();
  return value;
}

}  // namespace orvane::platform
