/*
 * Supplies one process-wide clock that reads the standard library's system and steady clocks.
 */
#include "platform/clock.h"

namespace orvane::platform {
namespace {
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now_steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Built on the first call, even if threads race; later callers share it.
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace orvane::platform
