#include "platform/env.h"

#include <cstdlib>
#include <string>

namespace orvane::platform {
namespace {
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv is safe to call concurrently as long as nobody calls setenv; the launcher changes
    // its environment only before other threads exist (prepare_launcher_process, a restart).
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  }
};
}  // namespace

std::shared_ptr<Environment> process_environment() {
  static auto env = std::make_shared<ProcessEnvironment>();
  return env;
}

}  // namespace orvane::platform
