// SystemProbe: the read-only view of the system through which applicability and detection of
// system components see registry values, system files, the OS build, the user's interface
// language and the launcher's markers. Implementations keep no state and cache nothing; any
// thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/dirs.h"
#include "core/error.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/registry.h"

namespace orvane::prereq {

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // A DWORD value (REG_DWORD or REG_DWORD_BIG_ENDIAN of exactly 4 bytes); nothing otherwise.
  virtual std::optional<std::uint32_t> read_dword(std::string_view hive, std::uint32_t view, std::string_view key,
                                                  std::string_view value) const = 0;
  // A string value (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ with line feeds between its
  // parts) as UTF-8, trailing NULs removed; nothing otherwise.
  virtual std::optional<std::string> read_string(std::string_view hive, std::uint32_t view, std::string_view key,
                                                 std::string_view value) const = 0;
  // The key's value names; empty when it cannot be opened.
  virtual std::vector<std::string> value_names(std::string_view hive, std::uint32_t view,
                                               std::string_view key) const = 0;
  // Whether `file` is a file in the system folder named by `folder_word` ("system32" or
  // "syswow64").
  virtual bool system_file_exists(std::string_view folder_word, std::string_view file) const = 0;
  // The OS build number; 0 when unknown.
  virtual std::uint32_t os_build() const = 0;
  // The user's interface language as a Windows language id.
  virtual std::uint16_t ui_langid() const = 0;
  // Whether the markers file lists the component id.
  virtual bool has_marker(std::string_view id) const = 0;
};

// Where the probe over the running system reads from.
struct ProbeSources {
  std::shared_ptr<const platform::RegistryBackend> registry = platform::system_registry();
  std::shared_ptr<const platform::Environment> env = platform::process_environment();
};

// The probe over the running system, with the data folders (the per-user one holds the markers
// file). The Windows folder is "SystemRoot", else "windir", from the environment; without
// either no system file exists. The build is the registry's CurrentBuildNumber (0 here, where
// the registry is empty). The interface language comes from the locale (LC_ALL, LC_MESSAGES,
// LANG, the first that is set and not empty).
std::shared_ptr<const SystemProbe> make_system_probe(DataDirs dirs, ProbeSources sources = {});

// The Windows language id of a POSIX locale name ("pt_BR.UTF-8", "zh_HK", "de"); en-US (1033)
// for "C", "POSIX", an empty name and languages without an id here.
std::uint16_t langid_from_locale(std::string_view locale);

// The number in `text` as CurrentBuildNumber is read: Unicode white space trimmed, an optional
// leading "+", decimal digits that fit 32 bits; anything else is 0.
std::uint32_t parse_build_number(std::string_view text);

// UTF-16LE bytes as UTF-8, unpaired surrogates becoming U+FFFD (an odd last byte is dropped).
std::string utf16le_to_utf8(std::string_view bytes);

// The ids of a markers file: one JSON array of texts, else "E-SYS-001" naming what is wrong.
Result<std::set<std::string, std::less<>>> parse_prereq_markers(std::string_view bytes);

// The ids of the markers file "prereq/markers.json" of the per-user data folder; empty when the
// file is missing, cannot be read or is not one JSON array of texts (one warn line naming the
// file; the file is left for the next writer to keep aside). Never fails.
std::set<std::string, std::less<>> read_prereq_markers(const std::filesystem::path& local_dir);

// Adds the ids to the markers file. A file that is no markers list is kept aside first
// ("markers.json.corrupt-<UTC time>"); one that cannot be read now is left as it is and the new
// marks are only logged. Never fails.
void add_prereq_markers(const std::filesystem::path& local_dir, const std::vector<std::string>& ids,
                        const platform::Clock& clock);

}  // namespace orvane::prereq
