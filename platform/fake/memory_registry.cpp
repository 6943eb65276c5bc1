/*
 * Keeps registry values as raw bytes, filed under hive, view and key path together, so the same
 * path in two views is two separate keys. The typed setters encode their argument to bytes and
 * pass it to set, which replaces a value of the same name or appends a new one. Lookups compare
 * key and value names exactly, including case, and return copies made under the lock.
 */
#include "platform/fake/memory_registry.h"

namespace orvane::platform::fake {

std::string utf16le(std::string_view utf8) {
  std::string out;
  auto put = [&out](std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    std::uint32_t cp = b;
    int extra = 0;
    if (b >= 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    }
    ++i;
    // The bound on i keeps a sequence cut off at the end of the text from reading past it.
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    // Code points above 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, which gives the units
    // D83D and DE00, stored as bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

std::optional<RegValue> MemoryRegistry::read_value(RegHive hive, RegView view, std::string_view key,
                                                   std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(KeyId{hive, view, std::string(key)});
  if (it == keys_.end()) return std::nullopt;
  for (const auto& [n, v] : it->second) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> MemoryRegistry::value_names(RegHive hive, RegView view,
                                                                    std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find(KeyId{hive, view, std::string(key)});
  // A missing key gives nullopt, but a key without values gives an empty list; read_value answers
  // nullopt in both cases.
  if (it == keys_.end()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : it->second) out.push_back(entry.first);
  return out;
}

void MemoryRegistry::add_key(RegHive hive, RegView view, const std::string& key) {
  std::lock_guard lock(mu_);
  // The lookup alone inserts an empty value list, and leaves the values of an existing key
  // untouched.
  keys_[KeyId{hive, view, key}];
}

void MemoryRegistry::set(RegHive hive, RegView view, const std::string& key, const std::string& name, RegValue value) {
  std::lock_guard lock(mu_);
  auto& values = keys_[KeyId{hive, view, key}];
  for (auto& [n, v] : values) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(name, std::move(value));
}

void MemoryRegistry::set_dword(RegHive hive, RegView view, const std::string& key, const std::string& name,
                               std::uint32_t v) {
  // Little-endian, lowest byte first: 0x01020304 is stored as 04 03 02 01. No lock is taken here
  // because set takes it, and the mutex is not recursive.
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  set(hive, view, key, name, RegValue{RegType::dword, std::move(data)});
}

void MemoryRegistry::set_string(RegHive hive, RegView view, const std::string& key, const std::string& name,
                                const std::string& utf8, RegType type) {
  set(hive, view, key, name, RegValue{type, utf16le(utf8) + std::string(2, '\0')});
}

void MemoryRegistry::clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

}  // namespace orvane::platform::fake
