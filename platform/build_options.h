// What this build of the program allows beyond the product's defaults, fixed when it is
// compiled; plain functions that any thread may call.
#pragma once

namespace orvane::platform {

// True in builds made with the CMake option ORVANE_AUTOMATION (the development presets): a
// WebDriver may then drive the web views of a program started for it.
bool automation_built_in();

}  // namespace orvane::platform
