// RegistryImage: a registry held in memory that is loaded afresh, on every read, from a text
// image file which the test's stand-in installers append to; for tests only, thread-safe.
//
// One value per line: HIVE|VIEW|KEY|NAME|TYPE|VALUE, with HIVE "HKLM" or "HKCU", VIEW 32 or 64,
// TYPE "dword" (decimal VALUE) or "sz" (text VALUE); later lines replace earlier ones.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/fake/memory_registry.h"
#include "platform/registry.h"

namespace orvane::testing {

class RegistryImage final : public platform::RegistryBackend {
 public:
  explicit RegistryImage(std::string path) : path_(std::move(path)) {}

  std::optional<platform::RegValue> read_value(platform::RegHive hive, platform::RegView view, std::string_view key,
                                               std::string_view name) const override {
    return load()->read_value(hive, view, key, name);
  }
  std::optional<std::vector<std::string>> value_names(platform::RegHive hive, platform::RegView view,
                                                      std::string_view key) const override {
    return load()->value_names(hive, view, key);
  }

 private:
  std::unique_ptr<platform::fake::MemoryRegistry> load() const {
    auto reg = std::make_unique<platform::fake::MemoryRegistry>();
    std::ifstream in(path_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::size_t start = 0;
      for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos && f.size() < 5; start = bar + 1) {
        f.push_back(line.substr(start, bar - start));
      }
      f.push_back(line.substr(start));
      if (f.size() != 6) continue;
      const auto hive = f[0] == "HKCU" ? platform::RegHive::current_user : platform::RegHive::local_machine;
      const auto view = f[1] == "32" ? platform::RegView::bits32 : platform::RegView::bits64;
      if (f[4] == "dword") {
        reg->set_dword(hive, view, f[2], f[3], static_cast<std::uint32_t>(std::stoul(f[5])));
      } else {
        reg->set_string(hive, view, f[2], f[3], f[5]);
      }
    }
    return reg;
  }

  std::string path_;
};

}  // namespace orvane::testing
