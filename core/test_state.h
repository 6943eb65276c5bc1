// TestState: an application state built by AppState::make in a fresh temporary folder, with a
// recording emitter, a fake clock, a fake environment, fixed machine id and UUIDs, a fake
// network probe and a small runtime; for tests only, used from the test's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/app_state.h"
#include "core/emitter.h"
#include "core/runtime.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/fake/network_fake.h"

namespace orvane::testing {

class TestState {
 public:
  // What a test may change before the state is built. The environment, clock and probes given
  // here are the ones the state uses.
  struct Options {
    JobServiceFactory make_jobs;
    ShellHooks shell_hooks;
    std::shared_ptr<platform::ShellPort> shell;
    std::shared_ptr<platform::DiskProbe> disk_probe;  // null: the real statvfs
    std::function<bool(ProcessTable&, const std::filesystem::path&)> process_running;
    // Runs on the fresh folder before the state is built (for example to write settings.json).
    std::function<void(const DataDirs&)> prepare;
    // Folders of an earlier state to build on instead of fresh ones under `dir` (a restart on
    // the same data); the caller keeps them.
    std::optional<DataDirs> dirs;
    // Variables of the fake environment (ORVANE_API_BASE, XDG_CONFIG_HOME, ...).
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days(std::chrono::year{2024} / 5 / 6) + std::chrono::hours(7);
  };

  TestState() : TestState(Options{}) {}

  explicit TestState(Options options)
      : emitter(std::make_shared<RecordingEmitter>()),
        clock(std::make_shared<platform::fake::FakeClock>(options.now)),
        env(std::make_shared<platform::fake::FakeEnvironment>()),
        network(std::make_shared<platform::fake::FakeNetworkProbe>()),
        runtime(std::make_shared<Runtime>(RuntimeOptions{.workers = 2})) {
    for (const auto& [name, value] : options.environment) env->set(name, value);
    if (options.dirs) {
      dirs = *options.dirs;
    } else {
      dirs.local = dir / "local";
      dirs.programData = dir / "programdata";
    }
    if (options.prepare) options.prepare(dirs);

    AppStateDeps deps;
    deps.emitter = emitter;
    deps.runtime = runtime;
    deps.shell = std::move(options.shell);
    deps.shell_hooks = std::move(options.shell_hooks);
    deps.clock = clock;
    deps.env = env;
    deps.machine_id = std::make_shared<platform::fake::FakeMachineId>("0123456789abcdef0123456789abcdef");
    deps.uuid = std::make_shared<platform::fake::SequenceUuid>();
    deps.make_jobs = std::move(options.make_jobs);
    if (options.disk_probe) deps.disk_probe = std::move(options.disk_probe);
    deps.network_probe = network;
    deps.process_running = std::move(options.process_running);

    auto made = AppState::make(dirs, std::move(deps));
    if (!made) throw std::runtime_error("AppState::make failed: " + made.error().display());
    state = std::move(*made);
  }

  ~TestState() {
    // Tasks still running refer to the state: stop them first.
    runtime->shutdown();
  }

  TestState(const TestState&) = delete;
  TestState& operator=(const TestState&) = delete;

  // Runs a command body or another task to its end on the runtime and gives its result.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  AppState& operator*() const { return *state; }
  AppState* operator->() const { return state.get(); }

  TempDir dir;
  DataDirs dirs;
  std::shared_ptr<RecordingEmitter> emitter;
  std::shared_ptr<platform::fake::FakeClock> clock;
  std::shared_ptr<platform::fake::FakeEnvironment> env;
  std::shared_ptr<platform::fake::FakeNetworkProbe> network;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<AppState> state;
};

}  // namespace orvane::testing
