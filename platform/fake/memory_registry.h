// MemoryRegistry: a registry image held in memory for tests of detection; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/registry.h"

namespace orvane::platform::fake {

class MemoryRegistry final : public RegistryBackend {
 public:
  std::optional<RegValue> read_value(RegHive hive, RegView view, std::string_view key,
                                     std::string_view name) const override;
  std::optional<std::vector<std::string>> value_names(RegHive hive, RegView view, std::string_view key) const override;

  // Creates the key (without values) when it is missing.
  void add_key(RegHive hive, RegView view, const std::string& key);
  // Sets a value, creating its key; values keep the order in which they were first set.
  void set(RegHive hive, RegView view, const std::string& key, const std::string& name, RegValue value);
  void set_dword(RegHive hive, RegView view, const std::string& key, const std::string& name, std::uint32_t v);
  // A REG_SZ (or the given string type) from UTF-8 text, stored as UTF-16LE with its NUL.
  void set_string(RegHive hive, RegView view, const std::string& key, const std::string& name, const std::string& utf8,
                  RegType type = RegType::sz);
  void clear();

 private:
  using KeyId = std::tuple<RegHive, RegView, std::string>;
  mutable std::mutex mu_;
  std::map<KeyId, std::vector<std::pair<std::string, RegValue>>> keys_;
};

// UTF-16LE bytes of UTF-8 text (no NUL added).
std::string utf16le(std::string_view utf8);

}  // namespace orvane::platform::fake
