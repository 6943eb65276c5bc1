// The HTTP, archive and secret-store libraries, GIO, Xlib and the Brotli decoder are opened on
// their first use, not at exec, so the program starts and its application socket answers
// without loading them. A library that
// cannot be opened fails each of its calls with the library's own failure code; the reason is
// reported once, through the reporter set here. Any thread may call.
#pragma once

#include <functional>
#include <string>

namespace orvane::platform {

// Where the one line saying that a library (or one of its functions) could not be had goes:
// standard error until the program sets its log here. The reporter must not itself use one of
// these libraries.
void set_library_failure_reporter(std::function<void(const std::string& line)> reporter);

}  // namespace orvane::platform
