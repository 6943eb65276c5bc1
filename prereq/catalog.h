// The catalogue of system components (what each installer is, where it comes from, how it is
// checked and run, where it applies and how its presence is detected) and its strict reader;
// plain values and pure functions that any thread may use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace orvane::prereq {

// One registry value: hive ("HKLM" or "HKCU"), view (32 or 64), key path with "\" separators
// and the value's name.
struct RegRef {
  std::string hive;
  std::uint32_t view = 0;
  std::string key;
  std::string value;

  bool operator==(const RegRef&) const = default;
};

// An extra DWORD that must hold exactly `eq`.
struct Require {
  std::string value;
  std::uint64_t eq = 0;

  bool operator==(const Require&) const = default;
};

// A self-extracting download: unpacked into `dir` (with `args`, "{dir}" standing for that
// folder), then `run` inside it is started.
struct Extract {
  std::string dir;
  std::string args;
  std::string run;

  bool operator==(const Extract&) const = default;
};

// The five kinds of presence detection.
struct DetectRegistryDwordMin {
  std::string hive;
  std::uint32_t view = 0;
  std::string key;
  std::string value;
  std::uint64_t min = 0;
  std::optional<Require> require;
  bool operator==(const DetectRegistryDwordMin&) const = default;
};
struct DetectRegistryNamePrefix {
  std::string hive;
  std::uint32_t view = 0;
  std::string key;
  std::string prefix;
  bool operator==(const DetectRegistryNamePrefix&) const = default;
};
struct DetectRegistryString {
  std::vector<RegRef> any;
  std::optional<std::string> not_equal;
  bool operator==(const DetectRegistryString&) const = default;
};
struct DetectFilesExist {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  bool operator==(const DetectFilesExist&) const = default;
};
struct DetectLauncherMarker {
  bool operator==(const DetectLauncherMarker&) const = default;
};

// How presence is detected: one of the five kinds.
struct Detect {
  using RegistryDwordMin = DetectRegistryDwordMin;
  using RegistryNamePrefix = DetectRegistryNamePrefix;
  using RegistryString = DetectRegistryString;
  using FilesExist = DetectFilesExist;
  using LauncherMarker = DetectLauncherMarker;

  std::variant<RegistryDwordMin, RegistryNamePrefix, RegistryString, FilesExist, LauncherMarker> rule;

  bool operator==(const Detect&) const = default;
};

struct Component {
  std::string id;
  std::string name;
  std::string file;  // relative path with "/" separators inside the staging folder
  std::string url;
  std::string verify = "sha256";
  std::string sha256;
  std::uint64_t size = 0;
  std::string version;
  std::string args;
  Detect detect;
  std::vector<std::int32_t> ok_exit;
  std::vector<std::int32_t> reboot_exit;
  bool optional = false;
  std::optional<Extract> extract;
  std::optional<std::uint32_t> min_os_build;
  std::optional<std::uint32_t> max_os_build;
  std::optional<std::string> requires_id;  // the key "requires"; informational only
  std::optional<std::uint32_t> ui_primary_lang;
  std::vector<std::uint32_t> ui_langids;
  std::vector<std::uint32_t> ui_langids_not;

  // True when the download is judged by its code signature rather than its digest.
  bool verified_by_signature() const { return verify == "signature"; }

  bool operator==(const Component&) const = default;
};

struct Catalog {
  std::uint32_t schema = 0;
  std::string generated;
  std::vector<Component> components;
};

// The built-in catalogue's JSON text.
std::string_view builtin_catalog_text();

// Reads a catalogue text: leading U+FEFF characters are skipped, then exactly one JSON object
// (white space around it) is read strictly: unknown keys skipped, repeated keys, missing
// required keys, wrong types, integers out of range and nulls where none is allowed refused.
// Errors: "E-PRQ-001" "prereq catalog: <what is wrong and where>"; a document that reads but
// whose schema is not 2: "E-PRQ-001" "prereq catalog schema <n> is not supported".
Result<Catalog> parse_prereq_catalog(std::string_view text);

// The built-in catalogue, read afresh on every call.
Result<Catalog> load_prereq_catalog();

// A catalogue path ("a/b/c.exe") as a relative path: every piece between the "/" must be
// non-empty, hold neither ":" nor "\\", and not be "." or "..". Otherwise "E-PRQ-001"
// "unsafe path in catalog: <text>".
Result<std::filesystem::path> catalog_relative_path(std::string_view text);

// The first component whose id is exactly `id`.
const Component* find_component(const Catalog& catalog, std::string_view id);

}  // namespace orvane::prereq
