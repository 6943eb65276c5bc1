// Environment: read access to environment variables; implementations are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value when it is set (possibly empty), else nothing.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process environment.
std::shared_ptr<Environment> process_environment();

}  // namespace orvane::platform
