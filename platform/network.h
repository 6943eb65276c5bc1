// NetworkProbe: asks the system whether the machine reaches the internet and whether the link
// is metered; implementations are thread-safe and may block (call them on the blocking pool).
#pragma once

#include <memory>

namespace orvane::platform {

struct NetworkReading {
  bool online = false;
  bool metered = false;
  bool operator==(const NetworkReading&) const = default;
};

class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;
  // What the system says now. May throw when the system cannot be asked.
  virtual NetworkReading probe() = 0;
};

// GIO's network monitor: online when its connectivity is full or limited, metered as it says;
// no network at all reads as offline and unmetered.
std::shared_ptr<NetworkProbe> system_network_probe();

}  // namespace orvane::platform
