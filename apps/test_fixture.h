// AppsTest: a test fixture with both data folders, a home folder and fake seams in a temporary
// folder, an application state over them and the log captured; for tests only, one thread sets
// it up.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/manifest.h"
#include "apps/ports.h"
#include "core/app_state.h"
#include "core/emitter.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/fake/process_fakes.h"

namespace orvane::testing {

namespace fs = std::filesystem;

// The fixture builds its fakes first, installs them behind the application ports, then prepares
// the folders and the log, and last creates the state that uses them all. Tests keep shared
// pointers to the same fakes, so they can steer or inspect them while the code under test runs. A
// test that needs commands to run calls use_runtime() first, which replaces the state. The log
// helpers read back the files that logging wrote under the temporary folder.
inline Manifest manifest_of(std::string id, std::string exe) {
  Manifest m;
  m.id = std::move(id);
  m.exe = std::move(exe);
  return m;
}

inline std::chrono::system_clock::time_point utc_seconds(std::int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

class AppsTest : public ::testing::Test {
 protected:
  AppsTest() {
    emitter = std::make_shared<RecordingEmitter>();
    env = std::make_shared<platform::fake::FakeEnvironment>();
    // Members are initialised before this body runs, so tmp already exists here. The home folder
    // is only named, not created.
    env->set("HOME", home().native());
    clock = std::make_shared<platform::fake::FakeClock>(utc_seconds(1'700'000'000));
    processes = std::make_shared<platform::fake::FakeProcesses>();
    windows = std::make_shared<platform::fake::FakeWindowCloser>();
    watch = std::make_shared<platform::fake::FakeFolderWatcher::Shared>();
    signatures = std::make_shared<platform::fake::FakeSignatureCheck>(false);

    AppsPorts p;
    p.processes = processes;
    p.windows = windows;
    p.make_watcher = platform::fake::FakeFolderWatcher::factory(watch);
    p.signatures = signatures;
    // Records every URL, even when it returns nothing, and ignores the timeout. Until a test sets
    // fetch_body, each fetch yields an empty optional.
    p.fetch = [this](std::string_view url, std::chrono::seconds) -> std::optional<std::string> {
      fetched.emplace_back(url);
      return fetch_body;
    };
    ports = std::make_unique<ScopedAppsPorts>(std::move(p));

    fs::create_directories(dirs.local);
    fs::create_directories(dirs.programData);
    // Logging starts before the state is built, so lines logged during its construction are
    // captured too.
    init_logging(tmp / "logs", clock);
    state = std::make_shared<AppState>(dirs, deps());
  }

  ~AppsTest() override {
    // Tasks still waiting on the runtime refer to the state; end them first.
    if (runtime) runtime->shutdown();
    init_logging({});
  }

  // Copies the members as they are at the call: runtime is still null in the constructor, so
  // use_runtime() must assign it before calling this.
  AppStateDeps deps() {
    AppStateDeps d;
    d.emitter = emitter;
    d.env = env;
    d.clock = clock;
    d.runtime = runtime;
    return d;
  }

  // A state whose commands can run: with a runtime of two workers.
  void use_runtime() {
    runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
    // Code that already holds the earlier state keeps that one, so call this before handing out
    // state.
    state = std::make_shared<AppState>(dirs, deps());
  }

  fs::path home() const { return tmp / "home"; }
  fs::path programs() const { return home() / ".local/opt/orvane"; }
  fs::path machine_apps() const { return dirs.machine_apps_dir(); }
  fs::path user_apps() const { return dirs.local_apps_dir(); }

  // An executable file (any bytes) at `p`.
  static fs::path put_exe(const fs::path& p) {
    put(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // `extra` goes in unescaped before the closing brace, so it must bring its own leading comma: `,
  // "x": 1` gives {"id": "a", "exe": "/b", "x": 1}.
  static std::string manifest_json(std::string_view id, const fs::path& exe, std::string_view extra = "") {
    return "{\"id\": \"" + std::string(id) + "\", \"exe\": \"" + exe.native() + "\"" + std::string(extra) + "}";
  }

  // Every log line written so far, in order.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::error_code ec;
    std::vector<fs::path> files;
    // If the folder cannot be opened, the error code makes this an empty range and the result has
    // no lines.
    for (const auto& e : fs::directory_iterator(tmp / "logs", ec)) files.push_back(e.path());
    // Directory iteration has no fixed order; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::istringstream in(slurp(f));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    return lines;
  }

  // Log lines whose text after the time contains `needle`.
  std::vector<std::string> log_lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Declared first because dirs is built from it, and so destroyed last, after everything that may
  // use its folders.
  TempDir tmp;
  DataDirs dirs{tmp / "local", tmp / "programdata"};
  std::shared_ptr<RecordingEmitter> emitter;
  std::shared_ptr<platform::fake::FakeEnvironment> env;
  std::shared_ptr<platform::fake::FakeClock> clock;
  std::shared_ptr<platform::fake::FakeProcesses> processes;
  std::shared_ptr<platform::fake::FakeWindowCloser> windows;
  std::shared_ptr<platform::fake::FakeFolderWatcher::Shared> watch;
  std::shared_ptr<platform::fake::FakeSignatureCheck> signatures;
  std::optional<std::string> fetch_body;
  std::vector<std::string> fetched;
  std::unique_ptr<ScopedAppsPorts> ports;
  std::shared_ptr<Runtime> runtime;
  // Declared last, so the fixture's reference is released before the runtime, ports and fakes.
  std::shared_ptr<AppState> state;
};

}  // namespace orvane::testing
