#include "platform/network.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

// The monitor is created on first use from whichever thread asks (the runtime's blocking pool);
// later probes from other threads reuse it.
TEST(GioNetworkProbeTest, AnswersFromAnyThread) {
  std::thread([] { EXPECT_NO_THROW(system_network_probe()->probe()); }).join();
  EXPECT_NO_THROW(system_network_probe()->probe());
}

}  // namespace
}  // namespace orvane::platform
