#include "platform/self_exe.h"

#include <system_error>

namespace orvane::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

}  // namespace orvane::platform
