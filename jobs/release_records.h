// Release, Installer, Bundle and BundleFile as a job carries them in its record and in the job
// store, with their JSON reading and writing and the checks a bundle passes before a job may act
// on it; plain values and pure functions that any thread may use.
//
// These mirror the application subsystem's release and bundle records field for field; the job
// record switches to those types once they are available to this library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane::jobs {

struct Installer {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> installedSize;
  std::optional<std::string> silentArgs;
  std::optional<std::string> repairArgs;

  bool operator==(const Installer&) const = default;
};

struct Release {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> channel;
  std::optional<std::string> notes;
  Installer installer;
  std::optional<bool> requiresClose;
  std::optional<std::string> minLauncher;
  std::optional<bool> revoked;
  std::optional<bool> securityFix;

  bool operator==(const Release&) const = default;
};

struct BundleFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::string url;

  bool operator==(const BundleFile&) const = default;
};

struct Bundle {
  std::string product;
  std::string channel;
  std::string os;
  std::string arch;
  std::string version;
  std::string published;
  std::string notes;
  std::string exe;
  std::uint64_t totalSize = 0;
  std::vector<BundleFile> files;

  bool operator==(const Bundle&) const = default;
};

// Reading: unknown keys are skipped; an optional key may be absent or null; a record may also be
// an array of its values in field order. `Installer.size` may be absent (0) but not null;
// `Bundle.published` and `Bundle.notes` may be absent (empty) but not null. Errors are
// "E-SYS-001" naming the record and the field.
Result<Installer> read_installer(const nlohmann::json& value);
Result<Release> read_release(const nlohmann::json& value);
Result<BundleFile> read_bundle_file(const nlohmann::json& value);
Result<Bundle> read_bundle(const nlohmann::json& value);

// Writing: every key in field order, an absent optional value as null.
nlohmann::ordered_json installer_json(const Installer& installer);
nlohmann::ordered_json release_json(const Release& release);
nlohmann::ordered_json bundle_file_json(const BundleFile& file);
nlohmann::ordered_json bundle_json(const Bundle& bundle);

// Whether a bundle path may be joined to a folder: 1 to 240 bytes, relative, "/" between
// non-empty parts, no "." or ".." part, no backslash, none of the characters " * : < > ? | or a
// control character, no part ending in a blank or ".", and no reserved device stem (CON, PRN,
// AUX, NUL, COM0-COM9, LPT0-LPT9) before the first ".".
bool is_safe_relative_path(std::string_view path);

// The checks a fetched bundle passes before a job is made from it, in this order ("E-UPD-002"):
// every file has a safe path, is listed once (paths compared without regard to case), has a
// digest of 64 lower-case hexadecimal characters and an https address; the program is one of the
// files; the sizes add up to `totalSize`; `product` is `app_id`.
Status check_bundle(const Bundle& bundle, std::string_view app_id);

}  // namespace orvane::jobs
