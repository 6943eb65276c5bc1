// Waiting in tests for a change made by another thread or process (tests only).
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

// Polls `done` until it holds or `limit` passes; true when it held. The limit only guards
// against hangs and never judges speed: it is long enough for a machine busy with other builds.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace orvane::testing
