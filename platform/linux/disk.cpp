/*
 * Answers whether a path exists and how much room its volume has, through one shared probe that
 * holds no state.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platform/disk.h"

namespace orvane::platform {
namespace {

class StatvfsProbe final : public DiskProbe {
 public:
  bool exists(const std::filesystem::path& path) const override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  std::expected<VolumeCounts, std::error_code> volume_counts(const std::filesystem::path& path) const override {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    // f_blocks and f_bavail count in units of f_frsize, not f_bsize; f_bavail leaves out blocks
    // reserved for root.
    return VolumeCounts{.block_size = vfs.f_frsize, .blocks = vfs.f_blocks, .blocks_available = vfs.f_bavail};
  }
};

}  // namespace

std::shared_ptr<DiskProbe> system_disk_probe() {
  static auto probe = std::make_shared<StatvfsProbe>();
  return probe;
}

}  // namespace orvane::platform
