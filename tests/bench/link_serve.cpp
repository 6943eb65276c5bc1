// The launcher's local link alone in a process, for the link figures (link_bench.cpp): the
// clients that drive it then live in another process, as they do beside the echo server, and
// the link's system calls cost what they cost in the launcher.
//
//     orvane-link-serve <kind> <socket path> <data folder>
//
// kind: "link" (the launcher's handler on the runtime's socket thread), "workers" (the same on
// the runtime's shared workers), "logged" (as "link", with the launcher's log file in
// <data folder>/logs, a line for every request) or "transport" (a handler that answers null at
// once). Before the link listens, the socket thread's id is written to <socket path>.tid (for
// the benchmark to read that thread's CPU time); then the process waits to be killed.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <asio/post.hpp>

#include "core/app_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "link/requests.h"
#include "link/server.h"
#include "platform/fake/fakes.h"

namespace fs = std::filesystem;
using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: orvane-link-serve link|workers|logged|transport <socket path> <data folder>\n", stderr);
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::string path = argv[2];
  const fs::path dir = argv[3];
  if (kind != "link" && kind != "workers" && kind != "logged" && kind != "transport") {
    std::fprintf(stderr, "orvane-link-serve: unknown kind %s\n", argv[1]);
    return 2;
  }

  auto clock = std::make_shared<platform::fake::FakeClock>(
      std::chrono::system_clock::time_point(std::chrono::seconds(1797298878)));
  // The worker threads of the link's runtime (the link itself runs on its socket thread).
  auto runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 4});
  AppStateDeps deps;
  deps.runtime = runtime;
  deps.clock = clock;
  auto state = std::make_shared<AppState>(DataDirs{dir / "local", dir / "machine"}, deps);
  state->device_id.set("dev_0123456789abcdef0123456789");

  link::RequestHandler handler = link::request_handler(state, {});
  if (kind == "transport") {
    handler = [](std::uint64_t, link::Request) -> link::HandlerAnswer { return Result<nlohmann::json>(nullptr); };
  }
  if (kind == "logged") init_logging(dir / "logs", clock);

  // Written before the link listens: a client that has connected finds it.
  std::promise<long> tid;
  asio::post(runtime->socket_executor(), [&tid] { tid.set_value(::syscall(SYS_gettid)); });
  std::ofstream(path + ".tid") << tid.get_future().get() << '\n';

  auto server =
      link::start_ipc_server_on(kind == "workers" ? runtime->executor() : runtime->socket_executor(), path, handler);
  if (!server) {
    std::fprintf(stderr, "orvane-link-serve: %s\n", server.error().display().c_str());
    return 1;
  }
  for (;;) ::pause();
}
