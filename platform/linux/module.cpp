/*
 * Opens a shared library by path and returns the address of one named symbol in it, with failures
 * reported as system errors.
 */
#include "platform/module.h"

#include <dlfcn.h>

#include "core/error_codes.h"
#include "core/text.h"

namespace orvane::platform {

namespace {

AppError module_error(const std::filesystem::path& path) {
  // dlerror clears its text as it returns it, so one call serves both the null check and the
  // message.
  const char* why = ::dlerror();
  return AppError::make(codes::kSystem,
                        "open module " + path_text(path) + ": " + (why != nullptr ? why : "unknown failure"));
}

}  // namespace

Result<void*> open_module_entry(const std::filesystem::path& path, const std::string& entry) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(module_error(path));
  ::dlerror();
  void* address = ::dlsym(module, entry.c_str());
  if (address == nullptr) return std::unexpected(module_error(path));
  return address;
}

}  // namespace orvane::platform
