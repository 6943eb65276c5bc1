/*
 * Maps exit statuses and Windows codes onto each other by scanning one constant table in either
 * direction; a number without an entry stays itself or, on the way back, may become 1.
 */
#include "platform/exit_codes.h"

#include <array>

namespace orvane::platform {

namespace {

constexpr std::array<ExitCodeMapping, 7> kTable{{
    {90, 740, "the program needs administrator rights; nothing was changed"},
    {91, 1223, "the operation was cancelled by the user"},
    {92, 1602, "the user cancelled the installation"},
    {93, 1603, "a fatal error during installation"},
    {94, 1638, "another version of the product is already installed"},
    {95, 1641, "installed; the installer started a restart"},
    {96, 3010, "installed; a restart is needed to complete it"},
}};

}  // namespace

std::span<const ExitCodeMapping> exit_code_table() { return kTable; }

std::int32_t windows_exit_code(int status) {
  for (const auto& m : kTable) {
    if (m.status == status) return m.windows_code;
  }
  return status;
}

std::int32_t windows_exit_code_for_signal(int signal) { return 128 + signal; }

int exit_status_for_windows_code(std::int32_t code) {
  for (const auto& m : kTable) {
    if (m.windows_code == code) return m.status;
  }
  if (code >= 0 && code <= 255) {
    for (const auto& m : kTable) {
      // A Windows code 93 must not leave as status 93, because windows_exit_code would read that
      // back as 1603; it becomes 1 instead.
      if (m.status == code) return 1;
    }
    return code;
  }
  return 1;
}

}  // namespace orvane::platform
