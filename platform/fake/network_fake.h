// A network probe for tests: answers what the test set, or throws when told to; thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "platform/network.h"

namespace orvane::platform::fake {

class FakeNetworkProbe final : public NetworkProbe {
 public:
  explicit FakeNetworkProbe(NetworkReading reading = {.online = true, .metered = false}) : reading_(reading) {}

  NetworkReading probe() override {
    calls_.fetch_add(1);
    std::lock_guard lk(mu_);
    if (failing_) throw std::runtime_error("network information unavailable");
    return reading_;
  }

  void set(NetworkReading reading) {
    std::lock_guard lk(mu_);
    reading_ = reading;
    failing_ = false;
  }
  // The next probes throw until set() is called again.
  void fail() {
    std::lock_guard lk(mu_);
    failing_ = true;
  }
  int calls() const { return calls_.load(); }

 private:
  std::mutex mu_;
  NetworkReading reading_;
  bool failing_ = false;
  std::atomic<int> calls_{0};
};

}  // namespace orvane::platform::fake
