// DiskProbe: the file-system queries behind the disk-space check (does a path exist, how large
// and how full is its volume); implementations are thread-safe and block (call them off the
// runtime's workers).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

namespace orvane::platform {

// The counts of statvfs for one volume.
struct VolumeCounts {
  std::uint64_t block_size = 0;        // f_frsize: the unit of the block counts
  std::uint64_t blocks = 0;            // f_blocks: size of the volume
  std::uint64_t blocks_available = 0;  // f_bavail: free blocks this user may use
};

class DiskProbe {
 public:
  virtual ~DiskProbe() = default;
  // True when the path's metadata can be read (stat succeeds, following symbolic links).
  virtual bool exists(const std::filesystem::path& path) const = 0;
  // statvfs of the path; the call's error otherwise.
  virtual std::expected<VolumeCounts, std::error_code> volume_counts(const std::filesystem::path& path) const = 0;
};

// stat and statvfs of this machine.
std::shared_ptr<DiskProbe> system_disk_probe();

}  // namespace orvane::platform
