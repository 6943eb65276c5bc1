/*
 * Builds two descriptions of the running machine: a short one that identifies the device, and a
 * fuller one with processor, memory, graphics and application versions. Small functions turn the
 * facts from the platform readers into display text and take the root folder as a parameter, so
 * they can work on another directory tree. The two coroutines at the end bind them to the real
 * root, run the reading on the blocking pool and convert the finished struct through to_json.
 * Facts that are absent become empty text, zero or "unknown" instead of an error.
 */
#include "diagnostics/system_info.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "apps/registry.h"
#include "config/app_context.h"
#include "core/device_id.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/system.h"

namespace orvane::diagnostics {
namespace fs = std::filesystem;

namespace {

// The system's own files: the commands read the running machine.
const fs::path kSystemRoot = "/";

}  // namespace

void to_json(nlohmann::ordered_json& out, const DeviceInfo& info) {
  out = nlohmann::ordered_json{{"deviceId", info.deviceId},
                               {"deviceName", info.deviceName},
                               {"os", info.os},
                               {"osVersion", info.osVersion},
                               {"arch", info.arch},
                               {"launcherVersion", info.launcherVersion}};
}

void to_json(nlohmann::ordered_json& out, const SystemInfo& info) {
  out = nlohmann::ordered_json{{"os", info.os},
                               {"osVersion", info.osVersion},
                               {"arch", info.arch},
                               {"cpu", info.cpu},
                               {"ramBytes", info.ramBytes},
                               {"gpu", info.gpu},
                               {"launcherVersion", info.launcherVersion},
                               {"appVersions", info.appVersions}};
}

// A name that is not valid UTF-8 is dropped, not repaired, so the result is either the exact host
// name or empty.
std::string device_name(const fs::path& root) {
  auto name = platform::read_host_name(root);
  if (!name || !is_valid_utf8(*name)) return {};
  return *name;
}

std::string os_version(const fs::path& root) {
  std::string distribution = platform::read_os_name(root);
  std::string kernel = platform::read_kernel_release(root);
  // Unlike the host name, these texts are repaired when invalid, because JSON output needs valid
  // UTF-8.
  if (!is_valid_utf8(distribution)) distribution = to_utf8_lossy(distribution);
  if (!is_valid_utf8(kernel)) kernel = to_utf8_lossy(kernel);
  // With both parts the result reads like "Name 1.0; kernel 6.1". With only the release it is
  // "kernel 6.1", and with only the distribution just "Name 1.0".
  if (distribution.empty() && kernel.empty()) return "unknown";
  if (kernel.empty()) return distribution;
  if (distribution.empty()) return "kernel " + kernel;
  return fmt::format("{}; kernel {}", distribution, kernel);
}

std::string cpu_text(const platform::CpuFacts& cpu) {
  // A logical count of zero is taken as no processor facts, and the brand is then ignored as well.
  if (cpu.logical == 0) return {};
  return fmt::format("{} ({} threads)", trim_unicode(to_utf8_lossy(cpu.brand)), cpu.logical);
}

std::string gpu_text(const std::vector<platform::DisplayDevice>& devices) {
  std::vector<std::string> entries;
  for (const auto& d : devices) {
    std::string name;
    // Without a vendor id the bus name stands in. Otherwise each missing name falls back to its
    // own id, as in "PCI 1234 device 5678".
    if (!d.vendor_id.empty()) {
      std::string vendor = d.vendor_name.empty() ? "PCI " + d.vendor_id : d.vendor_name;
      std::string device = d.device_name.empty() ? "device " + d.device_id : d.device_name;
      name = vendor + " " + device;
    } else {
      name = d.bus_name;
    }
    if (!d.driver.empty()) {
      name += d.driver_version.empty() ? fmt::format(" (driver {})", d.driver)
                                       : fmt::format(" (driver {} {})", d.driver, d.driver_version);
    }
    name = to_utf8_lossy(name);
    // Duplicates are compared on the finished text, driver included. Two equal cards on one driver
    // give one entry, in the place of the first.
    if (std::find(entries.begin(), entries.end(), name) == entries.end()) entries.push_back(std::move(name));
  }
  if (entries.empty()) return "unknown";
  return fmt::format("{}", fmt::join(entries, "; "));
}

std::string gpu_list(const fs::path& root) { return gpu_text(platform::read_display_devices(root)); }

DeviceInfo device_info(const fs::path& device_file, const fs::path& root, const platform::MachineIdSource& machine,
                       platform::UuidSource& uuids) {
  return DeviceInfo{
      .deviceId = load_or_create_device_file(device_file, machine, uuids),
      .deviceName = device_name(root),
      .os = platform::os_arch().os,
      .osVersion = os_version(root),
      .arch = platform::os_arch().arch,
      .launcherVersion = std::string(config::kVersion),
  };
}

std::map<std::string, std::string> app_versions(const std::vector<AppVersionEntry>& scanned,
                                                const std::optional<std::string>& app_id) {
  std::map<std::string, std::string> versions;
  for (const auto& entry : scanned) {
    if (app_id && entry.id != *app_id) continue;
    // Without app_id every entry is kept; an id that was not scanned gives an empty map. An entry
    // without a version stays with an empty text, and a later entry with the same id replaces the
    // earlier one.
    versions[entry.id] = entry.version.value_or("");
  }
  return versions;
}

SystemInfo collect_system_info(std::map<std::string, std::string> versions, const fs::path& root) {
  return SystemInfo{
      .os = platform::os_arch().os,
      .osVersion = os_version(root),
      .arch = platform::os_arch().arch,
      .cpu = cpu_text(platform::read_cpu(root)),
      .ramBytes = platform::read_total_memory(root).value_or(0),
      .gpu = gpu_list(root),
      .launcherVersion = std::string(config::kVersion),
      .appVersions = std::move(versions),
  };
}

// The jobs handed to the blocking pool are named locals: g++ 12 destroys a closure that is a
// temporary of a co_await expression twice.

asio::awaitable<Result<nlohmann::ordered_json>> platform_get_device_info(AppState& state) {
  // The identity is captured by reference, so the state must outlive the job; the file path is the
  // closure's own copy.
  auto job = [&identity = state.device_id, file = device_file_path(state.dirs.local)] {
    // The state's id is made first, so the file read here holds the id the link answers.
    (void)identity.get();
    return device_info(file, kSystemRoot, *platform::system_machine_id(), *platform::system_uuid());
  };
  auto info = co_await state.runtime->spawn_blocking(std::move(job));
  co_return nlohmann::ordered_json(info);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_collect_sys_info(AppState& state,
                                                                          std::optional<std::string> appId) {
  // The registry scan reads and may repair manifest files, so it runs on the blocking pool
  // too; a failed scan only leaves the versions empty.
  const AppState* s = &state;
  auto scan = [s, appId = std::move(appId)] {
    std::vector<AppVersionEntry> scanned;
    if (auto registry = load_app_registry(*s)) {
      for (const auto& entry : registry->entries) scanned.push_back({entry.manifest.id, entry.manifest.version});
    }
    return app_versions(scanned, appId);
  };
  // The scan has to finish first, because its map is moved into the second job.
  auto versions = co_await state.runtime->spawn_blocking(std::move(scan));
  // The closure is mutable so that the map can be moved out of it; in a const closure the move
  // would turn into a copy.
  auto job = [versions = std::move(versions)]() mutable {
    return collect_system_info(std::move(versions), kSystemRoot);
  };
  auto info = co_await state.runtime->spawn_blocking(std::move(job));
  co_return nlohmann::ordered_json(info);
}

}  // namespace orvane::diagnostics
