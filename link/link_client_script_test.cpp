// Runs tools/orvane_link_client_test.py against a real server, playing the launcher's side of
// its event test.
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "link/events.h"
#include "link/requests.h"
#include "link/test_support.h"

namespace orvane::link {
namespace {

using testing::eventually;

TEST(LinkClientScriptTest, ThePythonClientSpeaksTheProtocol) {
  const char* source = ::getenv("ORVANE_SOURCE_DIR");
  if (!source) GTEST_SKIP() << "ORVANE_SOURCE_DIR is not set (run through ctest)";
  // A missing interpreter skips the test instead of failing it.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  testing::StateFixture f;
  auto path = f.dir / "link.sock";
  auto started = start_ipc_server_on(f.runtime->executor(), path.string(), request_handler(f.state, f.focus_hook()));
  ASSERT_TRUE(started.has_value()) << started.error();
  auto server = *started;

  // The script runs on its own thread because reading its output blocks until it ends, while its
  // listener waits for an event that this thread has to send.
  auto run = std::async(std::launch::async, [&] {
    // Standard error is merged in, as Python's unittest writes its "Ran N tests" line there.
    std::string command =
        "ORVANE_PIPE_NAME='" + path.string() + "' python3 '" + source + "/tools/orvane_link_client_test.py' 2>&1";
    std::string output;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::make_pair(-1, std::string("popen failed"));
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) output.append(buf.data(), n);
    int status = ::pclose(p);
    // -1 stands for a script that did not exit normally, for example one killed by a signal.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
  });
  // The script's listener announces itself and waits for one event.
  bool listener = eventually(
      [&] {
        // A broadcast reaches only the connections present at that time, so the event has to wait
        // until the listener's name is registered.
        auto names = server->connected_app_names();
        return std::find(names.begin(), names.end(), "py-listener") != names.end();
      },
      std::chrono::seconds(60));
  // Not an ASSERT, so the script's output is still collected and shown below if the listener never
  // appears.
  EXPECT_TRUE(listener);
  if (listener) server->broadcast_event("launcher.shutdown", shutdown_payload("pause"));
  auto [status, output] = run.get();
  EXPECT_EQ(status, 0) << output;
  // Catches a run that succeeds with fewer tests; the number must follow the script's test count.
  EXPECT_NE(output.find("Ran 8 tests"), std::string::npos) << output;
  server->stop();
  EXPECT_TRUE(eventually([&] { return server->connection_count() == 0; }));
}

}  // namespace
}  // namespace orvane::link
