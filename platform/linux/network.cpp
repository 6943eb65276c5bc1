#include <gio/gio.h>

#include "platform/network.h"

namespace orvane::platform {
namespace {

class GioNetworkProbe final : public NetworkProbe {
 public:
  NetworkReading probe() override {
    // The default monitor is made once per process and then kept current by the main loop.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    if (monitor == nullptr || !g_network_monitor_get_network_available(monitor)) return {};
    const GNetworkConnectivity level = g_network_monitor_get_connectivity(monitor);
    return NetworkReading{
        .online = level == G_NETWORK_CONNECTIVITY_FULL || level == G_NETWORK_CONNECTIVITY_LIMITED,
        .metered = g_network_monitor_get_network_metered(monitor) != FALSE,
    };
  }
};

}  // namespace

std::shared_ptr<NetworkProbe> system_network_probe() {
  static auto probe = std::make_shared<GioNetworkProbe>();
  return probe;
}

}  // namespace orvane::platform
