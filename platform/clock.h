// Clock: the source of wall-clock (UTC) and monotonic time; implementations are thread-safe.
#pragma once

#include <chrono>
#include <memory>

namespace orvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Current UTC time (system clock).
  virtual std::chrono::system_clock::time_point now_utc() const = 0;
  // Monotonic time for intervals and limits.
  virtual std::chrono::steady_clock::time_point now_steady() const = 0;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

}  // namespace orvane::platform
