// The per-user install of the launcher itself: a root folder with one folder per version and the
// link "current" to the running one. Unpacks an update package into a new version folder (only
// plain files and folders, only inside it), switches "current" in one rename, and the helper run
// mode that does this for a launcher that has ended. Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/disk.h"

namespace orvane::jobs {

// The argument that selects the helper run mode.
inline constexpr std::string_view kApplyUpdateFlag = "--apply-launcher-update";

// What the helper is given: the checked package, the install root, the new version, the
// process to wait for, the program's file name and the arguments to start the new version with.
struct UpdateHelperRequest {
  std::filesystem::path package;
  std::filesystem::path root;
  std::string version;
  int wait_pid = 0;
  std::string program;
  std::vector<std::string> args;
  bool operator==(const UpdateHelperRequest&) const = default;
};

// Starts `program` with `args` in a process group of its own that outlives this process.
// "E-SYS-003" "start <program>: <system text>" when it cannot be started.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// "--apply-launcher-update --package P --root R --version V --wait-pid N --program F -- args…"
std::vector<std::string> update_helper_arguments(const UpdateHelperRequest& request);
// The request in such arguments (the program's own path first or not); "E-SYS-002" naming what
// is missing or malformed.
Result<UpdateHelperRequest> parse_update_helper_arguments(const std::vector<std::string>& args);

// A version text usable as a version folder's name: one safe component that is a valid version.
bool is_version_folder_name(std::string_view version);

// What a launcher package may unpack to: the program carries its interface inside and is a few
// tens of MiB, so a package that unpacks to more (a small archive can claim gigabytes) is
// refused before anything is written.
inline constexpr std::uint64_t kMaxUnpackedLauncherBytes = 512ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxLauncherPackageEntries = 10000;
// Free space left over on top of what the package needs.
inline constexpr std::uint64_t kUnpackSpareBytes = 16ull * 1024 * 1024;

struct PackageLimits {
  std::uint64_t max_bytes = kMaxUnpackedLauncherBytes;
  std::uint64_t max_entries = kMaxLauncherPackageEntries;
  // Measures the free space where the package is unpacked; statvfs when empty.
  std::shared_ptr<const platform::DiskProbe> disk;
};

// What a package unpacks to, from its headers alone: the bytes its files take (each file's size
// rounded up to whole 4 KiB blocks, as the disk stores it) and its entries. A package that
// cannot be read, or passes `limits` (bytes or entries), is refused ("E-UPD-002" naming what it
// claims) without anything written.
struct PackageSize {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};
Result<PackageSize> measure_launcher_package(const std::filesystem::path& package, const PackageLimits& limits = {});

// Unpacks a .tar.gz into `dest`, which is created and must not exist. Only regular files and
// folders whose names are relative and free of ".." are taken; anything else (absolute names,
// "..", links, hard links, devices, FIFOs) refuses the whole package ("E-UPD-002" naming the
// entry) and leaves nothing behind. Before anything is written the package is measured
// (measure_launcher_package) and the volume of `dest` must have that much free and
// kUnpackSpareBytes besides ("E-UPD-010" with both figures); while unpacking, the entries may
// not add up to more than was measured. Files keep their owner execute bit; everything is
// flushed to disk before the answer.
Status extract_launcher_package(const std::filesystem::path& package, const std::filesystem::path& dest,
                                const PackageLimits& limits = {});

// Unpacks the package into "<root>/<version>" (through a hidden temporary folder renamed into
// place; an earlier folder of that version that "current" does not lead to is replaced), checks
// that it holds the program, then points "current" at it with one rename. The previous version
// folder stays; older version folders and the hidden folders of unfinished attempts go
// (`prune_launcher_versions`). "E-UPD-002" for a version that cannot name a folder.
Status install_launcher_version(const std::filesystem::path& package, const std::filesystem::path& root,
                                std::string_view version, std::string_view program);

// The helper run mode: waits (at most 60 s) for the old launcher to end, installs the version
// and starts "<root>/current/<program>" with the arguments; when the install fails the version
// "current" leads to is started again. Exit status 0 when the new version was started.
// Removes the version folders under `root` other than those named in `keep`, and the hidden
// folders that an interrupted install leaves (".<version>.partial-<pid>", ".<version>.old-<pid>").
// Links and anything else stay. Failures are logged and skipped.
void prune_launcher_versions(const std::filesystem::path& root, const std::vector<std::string>& keep);

int run_update_helper(const std::vector<std::string>& args);

}  // namespace orvane::jobs
