/*
 * Drives the close functions against a recorded pipe link, recorded window requests and a scripted
 * process list. The setup installs one application, "app", whose executable runs as two processes,
 * while a third process runs a copy at another path and a fourth has no known executable. The
 * tests call the blocking functions directly, or the command bodies through the runtime, and
 * compare what reached the link, the windows and the kill list.
 */
#include "apps/close.h"

#include <gtest/gtest.h>

#include "apps/registry.h"
#include "apps/test_fixture.h"
#include "core/runtime.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::put;

class RecordingLink final : public AppLink {
 public:
  std::string name() const override { return "test"; }
  void send_app_close(std::string_view app_id, const nlohmann::json& payload) override {
    std::lock_guard lk(mu);
    // The id is copied because the view need not outlive this call.
    sent.emplace_back(std::string(app_id), payload);
  }
  void broadcast_event(std::string_view, const nlohmann::json&) override {}
  std::vector<std::string> connected_app_names() override { return {}; }

  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
};

class CloseTest : public AppsTest {
 protected:
  void SetUp() override {
    exe = put_exe(tmp / "bin/app/app");
    put(manifest_path(user_apps(), "app"), manifest_json("app", exe));
    copy = put_exe(tmp / "copy/app/app");
    processes->set_processes({{10, exe}, {11, exe}, {12, copy}, {13, std::nullopt}});
  }
  fs::path exe, copy;
};

TEST_F(CloseTest, UnknownApplicationsAreRejected) {
  for (const std::string id : {"ghost", "../bin/app/app", ""}) {
    // Both functions share one signature, so a pointer to each goes through the same checks.
    for (auto* fn : {&request_close_app, &force_close_app}) {
      auto r = fn(*state, id);
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().display(), "E-INST-002: " + id + " is not installed");
    }
  }
  EXPECT_TRUE(windows->requests().empty());
  EXPECT_TRUE(processes->killed().empty());
}

TEST_F(CloseTest, RequestGoesOverThePipeAndToTheWindowsOfEveryProcess) {
  auto link = std::make_shared<RecordingLink>();
  ASSERT_TRUE(state->ipc_server.store(link));
  ASSERT_TRUE(request_close_app(*state, "app"));
  ASSERT_EQ(link->sent.size(), 1u);
  EXPECT_EQ(link->sent[0].first, "app");
  EXPECT_EQ(link->sent[0].second, (nlohmann::json{{"reason", "update"}}));
  ASSERT_EQ(windows->requests().size(), 1u);
  auto pids = windows->requests()[0];
  // Sorted so that the comparison does not depend on the order in which the processes were found.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{10, 11}));

  // Without a pipe server only the windows are asked; with nothing running, only the pipe.
  ASSERT_TRUE(state->ipc_server.store(nullptr));
  ASSERT_TRUE(request_close_app(*state, "app"));
  EXPECT_EQ(windows->requests().size(), 2u);
  processes->set_processes({});
  ASSERT_TRUE(state->ipc_server.store(link));
  ASSERT_TRUE(request_close_app(*state, "app"));
  // Still 2: an empty process list makes no window request at all, rather than one without pids.
  EXPECT_EQ(windows->requests().size(), 2u);
  EXPECT_EQ(link->sent.size(), 2u);
}

TEST_F(CloseTest, ForceEndsOnlyProcessesOfThatExecutableRecheckedAtTheLastMoment) {
  // Process 11 is replaced by another program between the lookup and its signal.
  processes->before_kill([&](int pid) {
    // The lookup has already matched 10 and 11, so only the recheck right before the signal spares
    // 11.
    if (pid == 11) processes->set_processes({{10, exe}, {11, copy}, {12, copy}});
  });
  ASSERT_TRUE(force_close_app(*state, "app"));
  EXPECT_EQ(processes->killed(), (std::vector<int>{10}));
}

TEST_F(CloseTest, PoisonedProcessTableEndsNothing) {
  try {
    // The exception leaves the scope while the lock is held, which poisons the table for later
    // users.
    auto access = state->process_table->entries.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Both calls still succeed: a poisoned table yields no processes to signal or to ask.
  ASSERT_TRUE(force_close_app(*state, "app"));
  ASSERT_TRUE(request_close_app(*state, "app"));
  EXPECT_TRUE(processes->killed().empty());
  EXPECT_TRUE(windows->requests().empty());
}

TEST_F(CloseTest, CommandsAnswerNullOrTheError) {
  use_runtime();
  auto asked = runtime->block_on(platform_request_close_app(*state, "app"));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->is_null());
  auto forced = runtime->block_on(platform_force_close_app(*state, "app"));
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->is_null());
  EXPECT_EQ(processes->killed().size(), 2u);
  auto rejected = runtime->block_on(platform_force_close_app(*state, "ghost"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().code, "E-INST-002");
}

}  // namespace
}  // namespace orvane
