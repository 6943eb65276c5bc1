// A shared library opened once, on the first call of one of its functions from any thread, and
// kept until the process ends; the forwarding definitions in lazy_*.cpp use it. Any thread may
// call.
#pragma once

#include <mutex>
#include <string>

namespace orvane::platform {

class LazyLibrary {
 public:
  explicit LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The library's function `name`, or nullptr when the library cannot be opened or lacks it;
  // either is reported once (platform/libraries.h).
  void* symbol(const char* name);
  // "<soname> could not be loaded: <loader's text>" once opening it failed, else empty. For the
  // library's own error texts.
  const std::string& failure();

 private:
  void open();

  const char* soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string failure_;
};

// Defines `accessor()`, this file's one LazyLibrary of `soname`, made on its first call.
#define ORVANE_LAZY_LIBRARY(accessor, soname)             \
  static orvane::platform::LazyLibrary& accessor() {      \
    static orvane::platform::LazyLibrary library(soname); \
    return library;                                       \
  }

// `variable`: the address of the library's function `name`, resolved on the first call and kept.
#define ORVANE_LAZY_REAL(variable, library, name) \
  static const auto variable = reinterpret_cast<decltype(&name)>((library).symbol(#name))

// Defines the library's function `name` in the program, forwarding to the library's own.
// Hidden: the program never exports it, so the library's calls to its own functions stay
// inside the library. `failed` is what the call answers when the function cannot be had
// (nothing for a function without a result).
#define ORVANE_LAZY_FUNCTION(library, result, name, failed, params, args) \
  __attribute__((visibility("hidden"))) result name params {              \
    ORVANE_LAZY_REAL(real, library, name);                                \
    if (real == nullptr) return failed;                                   \
    return real args;                                                     \
  }

}  // namespace orvane::platform
