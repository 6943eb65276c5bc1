// Device and system information for problem reports: the records the report page shows and
// attaches, built fresh on every call. The plain functions read files (the device file and the
// system's files under a root folder) and so run on the blocking pool; the command bodies are
// runtime tasks that hand that work to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/ids.h"
#include "platform/machine.h"

namespace orvane::diagnostics {

struct DeviceInfo {
  std::string deviceId;
  std::string deviceName;
  std::string os;
  std::string osVersion;
  std::string arch;
  std::string launcherVersion;
  bool operator==(const DeviceInfo&) const = default;
};

struct SystemInfo {
  std::string os;
  std::string osVersion;
  std::string arch;
  std::string cpu;
  std::uint64_t ramBytes = 0;
  std::string gpu;
  std::string launcherVersion;
  std::map<std::string, std::string> appVersions;  // ascending byte order of the ids
  bool operator==(const SystemInfo&) const = default;
};

// The answers to the interface (its JSON keeps keys in byte order).
void to_json(nlohmann::ordered_json& out, const DeviceInfo& info);
void to_json(nlohmann::ordered_json& out, const SystemInfo& info);

// The computer's name: the host name when it can be read and is UTF-8, else empty.
std::string device_name(const std::filesystem::path& root);

// "<distribution>; kernel <release>" (either part alone when the other is unknown), "unknown"
// when neither is.
std::string os_version(const std::filesystem::path& root);

// "<brand trimmed> (<N> threads)"; empty when no processor is listed.
std::string cpu_text(const platform::CpuFacts& cpu);

// One text per display device: its names ("<vendor> <device>", the PCI ids when the id list
// does not name them, the bus name off PCI), then " (driver <name>[ <version>])" when a driver
// is bound. Equal texts are given once, in card order, joined by "; "; "unknown" without any.
std::string gpu_text(const std::vector<platform::DisplayDevice>& devices);
std::string gpu_list(const std::filesystem::path& root);

// The device record. The identifier comes from the device file (made when missing, as at
// start-up); never fails.
DeviceInfo device_info(const std::filesystem::path& device_file, const std::filesystem::path& root,
                       const platform::MachineIdSource& machine, platform::UuidSource& uuids);

// Application id to version (empty without one) of a registry scan, the later of equal ids
// winning; only the entry whose id equals `app_id` byte for byte when one is given.
struct AppVersionEntry {
  std::string id;
  std::optional<std::string> version;
};
std::map<std::string, std::string> app_versions(const std::vector<AppVersionEntry>& scanned,
                                                const std::optional<std::string>& app_id);

// The whole record with the given application versions.
SystemInfo collect_system_info(std::map<std::string, std::string> versions, const std::filesystem::path& root);

// Interface commands.
asio::awaitable<Result<nlohmann::ordered_json>> platform_get_device_info(AppState& state);
asio::awaitable<Result<nlohmann::ordered_json>> platform_collect_sys_info(AppState& state,
                                                                          std::optional<std::string> appId);

}  // namespace orvane::diagnostics
