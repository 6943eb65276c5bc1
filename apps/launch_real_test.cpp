// Starts the demo program for real: launch from a manifest, see it through /proc, ask it to
// close (through its X11 window when a display is available) and end it.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/close.h"
#include "apps/launch.h"
#include "apps/registry.h"
#include "apps/test_fixture.h"
#include "core/runtime.h"
#include "core/test_eventually.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppsTest;
using testing::eventually;
using testing::put;

// Gone for good: no /proc entry, so no zombie either.
bool process_gone(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class RealLaunchTest : public AppsTest {
 protected:
  void SetUp() override {
    if (!fs::exists(ORVANE_DEMOAPP_PATH)) GTEST_SKIP() << "demo program not built";
    ports.reset();  // the real seams from here on
    use_runtime();
    exe = user_apps() / "demo" / "demo-app";
    fs::create_directories(exe.parent_path());
    fs::copy_file(ORVANE_DEMOAPP_PATH, exe);
    put(manifest_path(user_apps(), "demo"), manifest_json("demo", exe));
    record = tmp / "record.jsonl";
    // The started program inherits the launcher's environment.
    ::setenv("ORVANE_DEMOAPP_RECORD", record.c_str(), 1);
  }
  void TearDown() override {
    for (int pid : started) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
    ::unsetenv("ORVANE_DEMOAPP_RECORD");
  }

  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::optional<json> record_of(std::string_view event, int pid) const {
    for (auto& r : records()) {
      if (r["event"] == event && r["pid"] == pid) return r;
    }
    return std::nullopt;
  }
  // The start line of a process of `program` not seen before.
  std::optional<json> new_start(const fs::path& program) const {
    for (auto& r : records()) {
      if (r["event"] == "start" && r["exe"] == program.native() &&
          std::find(started.begin(), started.end(), r["pid"].get<int>()) == started.end()) {
        return r;
      }
    }
    return std::nullopt;
  }
  // Launches through the command and waits for the program's start line; its process id.
  int launch(std::vector<std::string> args) {
    auto answer = runtime->block_on(platform_launch_app(*state, "demo", LaunchOptions{args}));
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer.value_or(json()), (json{{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return new_start(exe).has_value(); }));
    started.push_back(new_start(exe).value_or(json{{"pid", -1}})["pid"].get<int>());
    return started.back();
  }

  fs::path exe, record;
  std::vector<int> started;
};

TEST_F(RealLaunchTest, LaunchSeeRunningCloseAndForceClose) {
  const int pid = launch({"two words"});
  const json start = *record_of("start", pid);
  EXPECT_EQ(start["exe"], exe.native());
  EXPECT_EQ(start["cwd"], exe.parent_path().native());
  EXPECT_EQ(start["args"], (json{"--from-launcher", "two words"}));

  // Seen running through /proc, and announced so about 1.5 seconds after the launch.
  EXPECT_EQ(pids_of_exe(*state->process_table, exe), std::vector<int>{pid});
  ASSERT_TRUE(eventually([&] {
    for (const auto& rows : emitter->payloads("platform://installed-apps-changed")) {
      if (rows.size() == 1 && rows[0]["running"] == true) return true;
    }
    return false;
  }));

  // A copy of the same program elsewhere is a different application.
  const fs::path other = tmp / "elsewhere" / "demo-app";
  fs::create_directories(other.parent_path());
  fs::copy_file(ORVANE_DEMOAPP_PATH, other);
  auto other_pid = platform::system_processes()->spawn({other, {"--from-launcher"}, std::nullopt});
  ASSERT_TRUE(other_pid);
  ASSERT_TRUE(eventually([&] { return new_start(other).has_value(); }));
  started.push_back(*other_pid);

  const char* display = std::getenv("DISPLAY");
  if (display && *display) {
    // The window may not be up yet: ask again until the program has closed itself.
    ASSERT_TRUE(eventually([&] {
      EXPECT_TRUE(runtime->block_on(platform_request_close_app(*state, "demo")));
      std::this_thread::sleep_for(100ms);
      return record_of("exit", pid).has_value();
    }));
    EXPECT_EQ((*record_of("exit", pid))["reason"], "close");
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  } else {
    // Without a display only the pipe could be asked, and no pipe server runs here.
    auto asked = runtime->block_on(platform_request_close_app(*state, "demo"));
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->is_null());
    std::cout << "[ NOTE     ] no display: the window close request was not exercised\n";
    auto forced = runtime->block_on(platform_force_close_app(*state, "demo"));
    ASSERT_TRUE(forced);
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  }

  // Force close of a fresh start: killed outright (no exit line), reaped, and the copy elsewhere
  // keeps running.
  const int second = launch({});
  EXPECT_TRUE(is_process_running(*state->process_table, exe));
  auto forced = runtime->block_on(platform_force_close_app(*state, "demo"));
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_TRUE(eventually([&] { return process_gone(second); }));
  EXPECT_FALSE(record_of("exit", second).has_value());
  EXPECT_FALSE(is_process_running(*state->process_table, exe));
  EXPECT_FALSE(process_gone(*other_pid));
  EXPECT_TRUE(platform::system_processes()->kill_if_exe(*other_pid, other));
  EXPECT_TRUE(eventually([&] { return process_gone(*other_pid); }));
}

TEST_F(RealLaunchTest, AProgramThatEndsByItselfIsShownStoppedAtOnce) {
  const int pid = launch({});
  const auto last_running = [&]() -> std::optional<bool> {
    const auto all = emitter->payloads("platform://installed-apps-changed");
    if (all.empty() || all.back().size() != 1) return std::nullopt;
    return all.back()[0]["running"].get<bool>();
  };
  ASSERT_TRUE(eventually([&] { return last_running() == true; }));
  // Ended from outside the launcher: no close request, no rescan asked for.
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_TRUE(eventually([&] { return last_running() == false; }));
}

TEST_F(RealLaunchTest, UnstartableProgramAnswersStartFailure) {
  // Present but not executable.
  ::chmod(exe.c_str(), 0644);
  auto answer = runtime->block_on(platform_launch_app(*state, "demo", std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (json{{"ok", false}, {"errorCode", "E-INST-011"}}));
  EXPECT_EQ(log_lines_with("E-INST-011: start " + exe.native() + ": Permission denied (os error 13)").size(), 1u);
}

}  // namespace
}  // namespace orvane
