// The environment the launcher mode gives itself: the socket for the programs it starts, the web
// engine's signal, and no developer facility unless the build allows them.
#include "platform/launcher_process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(LauncherProcess, SetsTheSocketAndTheEngineSignalAndDropsDeveloperFacilitiesUnlessAllowed) {
  const std::vector<std::string> present{"HOME",
                                         "WEBKIT_INSPECTOR_HTTP_SERVER",
                                         "WEBKIT_INSPECTOR_SERVER",
                                         "WEBKIT_INJECTED_BUNDLE_PATH",
                                         "JSC_useDollarVM",
                                         "JSC_SIGNAL_FOR_GC",
                                         "WEBKIT_DISABLE_DMABUF_RENDERER",
                                         "XJSC_x"};
  const std::vector<std::pair<std::string, std::string>> set{{"ORVANE_PIPE_NAME", "/run/user/7/orvane.launcher.7"},
                                                             {"JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + 4)}};

  const auto release = launcher_environment_changes(present, "/run/user/7/orvane.launcher.7", false);
  EXPECT_EQ(release.set, set);
  EXPECT_EQ(release.unset, (std::vector<std::string>{"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER",
                                                     "WEBKIT_INJECTED_BUNDLE_PATH", "JSC_useDollarVM"}));

  const auto development = launcher_environment_changes(present, "/run/user/7/orvane.launcher.7", true);
  EXPECT_EQ(development.set, set);
  EXPECT_TRUE(development.unset.empty());

  // The engine's signal is one nobody sends by chance, never SIGUSR1 or SIGUSR2.
  EXPECT_GE(web_engine_gc_signal(), SIGRTMIN);
  EXPECT_LE(web_engine_gc_signal(), SIGRTMAX);
}

}  // namespace
}  // namespace orvane::platform
