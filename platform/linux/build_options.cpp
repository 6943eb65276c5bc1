/*
 * Reports whether ORVANE_AUTOMATION was nonzero when this was compiled.
 */
#include "platform/build_options.h"

namespace orvane::platform {

bool automation_built_in() {
#if ORVANE_AUTOMATION
  return true;
#else
  return false;
#endif
}

}  // namespace orvane::platform
