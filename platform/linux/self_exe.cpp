/*
 * Finds the running program through /proc and tells whether it belongs to an install, meaning that
 * its folder is the one the `current` link beside that folder leads to.
 */
#include "platform/self_exe.h"

#include <system_error>

namespace orvane::platform {

namespace fs = std::filesystem;

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/self/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target;
}

std::optional<LauncherInstall> launcher_install_of(const fs::path& exe) {
  if (!exe.is_absolute() || !exe.has_filename()) return std::nullopt;
  const fs::path version_dir = exe.parent_path();
  const fs::path root = version_dir.parent_path();
  // For "/app" both parents come out as "/", so no folder above is left to hold `current`.
  if (root == version_dir) return std::nullopt;
  const fs::path current = root / "current";
  std::error_code ec;
  if (fs::symlink_status(current, ec).type() != fs::file_type::symlink) return std::nullopt;
  if (!fs::equivalent(current, version_dir, ec) || ec) return std::nullopt;
  return LauncherInstall{root, version_dir, exe.filename()};
}

std::optional<LauncherInstall> installed_launcher() {
  auto exe = current_executable();
  return exe ? launcher_install_of(*exe) : std::nullopt;
}

bool is_leftover_launcher_entry(const fs::path& program, const fs::path& own) {
  if (!program.is_absolute()) return false;
  // Comes before the comparison with `own`: a program in a working install is no leftover, even
  // when it is the running one.
  if (launcher_install_of(program)) return false;
  if (program == own) return true;
  std::error_code ec;
  // Looks at the link itself, so a dangling link still counts as present.
  return fs::symlink_status(program, ec).type() == fs::file_type::not_found;
}

std::optional<fs::path> launcher_program_path() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  if (auto install = launcher_install_of(*exe)) return install->through_current();
  return exe;
}

}  // namespace orvane::platform
