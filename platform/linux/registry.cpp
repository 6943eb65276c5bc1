/*
 * Stands in for the registry where there is none: every read or listing answers nothing, whatever
 * is asked, and all callers share one stateless backend made on first use.
 */
#include "platform/registry.h"

namespace orvane::platform {

namespace {

class NoRegistry final : public RegistryBackend {
 public:
  std::optional<RegValue> read_value(RegHive, RegView, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::vector<std::string>> value_names(RegHive, RegView, std::string_view) const override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<const RegistryBackend> system_registry() {
  static const auto registry = std::make_shared<const NoRegistry>();
  return registry;
}

}  // namespace orvane::platform
