// What the kernel and the distribution publish about this machine (host name, distribution,
// kernel, processor, memory, display devices), read from their files under a root folder: "/"
// for the running system, a fixture tree in tests. Any thread; the readers block on file reads,
// so callers run them on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// The key/value assignments of an os-release file: "KEY=value" lines whose value may be quoted
// with double quotes (backslash escapes \" \\ \$ \` inside) or single quotes; blank lines and
// "#" comments are skipped, as are lines that are not assignments. A later key replaces an
// earlier one.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// The distribution's name: PRETTY_NAME when it is not empty, else NAME and VERSION_ID joined
// by a blank (either alone when the other is missing or empty); empty when none is given.
std::string os_release_name(const std::map<std::string, std::string>& fields);

// The processor as /proc/cpuinfo lists it.
struct CpuFacts {
  std::string brand;        // the "model name" value of the first processor, as written
  std::size_t logical = 0;  // how many "processor" entries there are
  bool operator==(const CpuFacts&) const = default;
};
CpuFacts parse_cpuinfo(std::string_view text);

// "MemTotal" of /proc/meminfo in bytes; nothing when it is missing or not a number of kB.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view text);

// A display device as the kernel lists it under /sys/class/drm ("card<N>").
struct DisplayDevice {
  // The PCI vendor and device ids as four lower-case hexadecimal digits; empty for a device
  // that is not on a PCI bus.
  std::string vendor_id;
  std::string device_id;
  // Their names in the PCI id list; empty when the list is missing or does not name them.
  std::string vendor_name;
  std::string device_name;
  std::string bus_name;        // the device's folder name, e.g. "0000:00:02.0" or "vkms"
  std::string driver;          // the bound driver's name; empty when none is bound
  std::string driver_version;  // the driver module's version, when the kernel gives one
  bool operator==(const DisplayDevice&) const = default;
};

// Names of PCI vendors and devices from a pci.ids list (vendor lines "vvvv  Name", device
// lines "\tdddd  Name" below them). Ids are four lower-case hexadecimal digits.
struct PciNames {
  std::string vendor;
  std::string device;
};
PciNames lookup_pci_names(std::string_view pci_ids_text, std::string_view vendor_id, std::string_view device_id);

// The readers. Each takes the root folder the system's files lie under.

// /proc/sys/kernel/hostname without its line end, as bytes; nothing when it cannot be read.
std::optional<std::string> read_host_name(const std::filesystem::path& root);
// os_release_name of /etc/os-release, else of /usr/lib/os-release; empty when neither is read.
std::string read_os_name(const std::filesystem::path& root);
// /proc/sys/kernel/osrelease without white space at the ends; empty when it cannot be read.
std::string read_kernel_release(const std::filesystem::path& root);
// parse_cpuinfo of /proc/cpuinfo; no processors when it cannot be read.
CpuFacts read_cpu(const std::filesystem::path& root);
// parse_meminfo_total of /proc/meminfo.
std::optional<std::uint64_t> read_total_memory(const std::filesystem::path& root);
// The "card<N>" devices of /sys/class/drm in the order of N, with names from
// /usr/share/misc/pci.ids (else /usr/share/hwdata/pci.ids) and the driver's
// /sys/module/<driver>/version. A card whose device cannot be resolved is left out.
std::vector<DisplayDevice> read_display_devices(const std::filesystem::path& root);

}  // namespace orvane::platform
