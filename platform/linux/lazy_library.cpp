/*
 * Opens a shared library at most once for each LazyLibrary and finds its functions by name.
 * symbol() and failure() go through the same once_flag, so whichever comes first runs open() and
 * concurrent callers wait until the handle and failure text are settled. Failures go to the
 * installed reporter, or to stderr without one.
 */
#include "platform/linux/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/libraries.h"

namespace orvane::platform {

namespace {

std::mutex reporter_lock;
std::function<void(const std::string&)>& reporter() {
  static std::function<void(const std::string&)> current;
  return current;
}

void report(const std::string& line) {
  std::function<void(const std::string&)> to;
  {
    // Copied under the lock but called outside it, so a reporter may itself install another
    // without deadlock.
    std::lock_guard lock(reporter_lock);
    to = reporter();
  }
  if (to) {
    to(line);
  } else {
    std::fprintf(stderr, "orvane: %s\n", line.c_str());
  }
}

std::string loader_text() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown failure";
}

}  // namespace

void set_library_failure_reporter(std::function<void(const std::string& line)> to) {
  std::lock_guard lock(reporter_lock);
  reporter() = std::move(to);
}

void LazyLibrary::open() {
  handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    failure_ = std::string(soname_) + " could not be loaded: " + loader_text();
    report(failure_);
  }
}

const std::string& LazyLibrary::failure() {
  std::call_once(once_, [this] { open(); });
  return failure_;
}

void* LazyLibrary::symbol(const char* name) {
  std::call_once(once_, [this] { open(); });
  if (handle_ == nullptr) return nullptr;
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) report(std::string(soname_) + " has no function " + name + ": " + loader_text());
  return address;
}

}  // namespace orvane::platform
