/*
 * Turns a volume's block counts into bytes, and serves them to the interface by running the
 * blocking measurement as a job that the command awaits.
 */
#include "core/disk_space.h"

#include <limits>

#include "core/runtime.h"
#include "core/settings.h"

namespace orvane {
namespace {

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // Caps the product at the maximum, since wrapping would make a huge volume look full: 2^60
  // blocks of 4096 bytes would give 0.
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

Result<DiskSpace> disk_free(const std::filesystem::path& path, const platform::DiskProbe& probe) {
  std::filesystem::path at = path;
  while (!probe.exists(at)) {
    std::filesystem::path parent = at.parent_path();
    // Without this the climb might never end, as "/" is its own parent; a relative "a/b" stops at
    // "a", whose parent is empty.
    if (parent.empty() || parent == at) break;
    at = std::move(parent);
  }
  auto counts = probe.volume_counts(at);
  if (!counts) return fail(system_error("statvfs", counts.error()));
  return DiskSpace{.free_bytes = times(counts->blocks_available, counts->block_size),
                   .total_bytes = times(counts->blocks, counts->block_size)};
}

Result<DiskSpace> disk_free(const std::filesystem::path& path) {
  return disk_free(path, *platform::system_disk_probe());
}

asio::awaitable<Result<nlohmann::json>> platform_get_disk_free(AppState& state, std::optional<std::string> path) {
  // The job captures this by reference, so it must outlive the job; the coroutine frame holds it
  // across the co_await.
  std::string chosen;
  if (path) {
    chosen = std::move(*path);
  } else {
    chosen = new_install_root(state.store.settings_file, state.dirs.local).string();
  }
  // The job is made before the co_await: g++ 12 destroys a temporary with a destructor that
  // appears inside a co_await expression twice.
  auto measure =
      state.runtime->spawn_blocking([&chosen, probe = state.disk_probe] { return disk_free(chosen, *probe); });
  ORVANE_CO_ASSIGN_OR_RETURN(auto space, co_await std::move(measure));
  co_return nlohmann::json{{"freeBytes", space.free_bytes}, {"path", chosen}, {"totalBytes", space.total_bytes}};
}

}  // namespace orvane
