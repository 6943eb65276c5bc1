// RegistryBackend: read-only access to a Windows-style registry of keys and typed values, which
// the detection of system components consults. This system has no such registry, so its backend
// is empty; tests use an in-memory one. Implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class RegHive { local_machine, current_user };
enum class RegView { bits32, bits64 };

// The value types a registry knows; `other` stands for any type not listed.
enum class RegType { sz, expand_sz, multi_sz, dword, dword_big_endian, qword, binary, other };

// One value: its type and its raw data (strings as UTF-16LE bytes with their NULs).
struct RegValue {
  RegType type = RegType::other;
  std::string data;

  bool operator==(const RegValue&) const = default;
};

class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  // The value `name` of `key`; nothing when the key cannot be opened or has no such value.
  virtual std::optional<RegValue> read_value(RegHive hive, RegView view, std::string_view key,
                                             std::string_view name) const = 0;
  // The names of the key's values in the registry's order; nothing when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> value_names(RegHive hive, RegView view,
                                                              std::string_view key) const = 0;
};

// The registry of this system: none, so every key is absent.
std::shared_ptr<const RegistryBackend> system_registry();

}  // namespace orvane::platform
