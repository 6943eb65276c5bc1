// The running program's own executable and the per-user install layout it may run from; any
// thread may ask.
#pragma once

#include <filesystem>
#include <optional>

namespace orvane::platform {

// The target of /proc/self/exe; nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The launcher installed per user: a root folder holding one folder per version and the link
// "current" to the running one, "<root>/<version>/<program>".
struct LauncherInstall {
  std::filesystem::path root;
  std::filesystem::path version_dir;  // the folder the program runs from
  std::filesystem::path program;      // its file name
  // "<root>/current/<program>": the path every entry that starts the launcher uses.
  std::filesystem::path through_current() const { return root / "current" / program; }
};

// The layout `exe` belongs to: its folder's parent holds a symbolic link "current" that leads
// to that folder. Nothing otherwise (a development build, a program copied elsewhere).
std::optional<LauncherInstall> launcher_install_of(const std::filesystem::path& exe);

// The layout of the running program: launcher_install_of(current_executable()). Nothing for a
// launcher started from anywhere else, such as a development run from a build folder.
std::optional<LauncherInstall> installed_launcher();

// Whether a desktop entry (the autostart entry, the application entry) that starts `program` was
// left by a launcher run from outside its per-user install, such as a development run from a
// build folder: it starts `own` (the running program, which is not installed per user) or a
// program that no longer exists. An entry that starts a launcher installed per user never is.
bool is_leftover_launcher_entry(const std::filesystem::path& program, const std::filesystem::path& own);

// The path by which the launcher is started again (autostart, deep links, restart): through
// "current" when installed per user, else the executable itself; nothing when unknown.
std::optional<std::filesystem::path> launcher_program_path();

}  // namespace orvane::platform
