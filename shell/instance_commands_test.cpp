/*
 * Runs the instance commands to completion on a test runtime and compares their JSON answers. The
 * autostart tests point XDG_CONFIG_HOME at a temporary folder, so they read and write a real
 * desktop entry there and leave the user's own alone. The last test follows the forwarded
 * arguments from a second launch to the answer, and through a broken lock.
 */
#include "shell/instance_commands.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/autostart.h"
#include "core/second_instance.h"
#include "core/test_state.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

orvane::testing::TestState::Options with_config(const std::filesystem::path& folder) {
  orvane::testing::TestState::Options options;
  options.environment = {{"XDG_CONFIG_HOME", folder.string()}};
  return options;
}

// Member order matters: `config` must exist before `t` and `file`, as both are initialised from
// its path.
struct Autostart : ::testing::Test {
  orvane::testing::TempDir config;
  orvane::testing::TestState t{with_config(config.path())};
  std::filesystem::path file = config.path() / "autostart" / "orvane.desktop";

  Result<ordered_json> run(asio::awaitable<Result<ordered_json>> task) { return t.runtime->block_on(std::move(task)); }

  // The whole entry as text; a file that cannot be opened gives an empty string.
  std::string entry() {
    std::ostringstream ss;
    ss << std::ifstream(file).rdbuf();
    return ss.str();
  }
};

// One entry taken through its life: absent, created by the repair, then switched off by the user.
TEST_F(Autostart, StatusRepairAndTheUsersSwitch) {
  // In the record's order, as the page receives it.
  const ordered_json off{{"enabled", false}, {"disabledByUser", false}};
  const ordered_json on{{"enabled", true}, {"disabledByUser", false}};
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), off);
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), on);
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), on);
  EXPECT_NE(entry().find(expected_autostart_exec(launcher_exe_path())), std::string::npos) << entry();

  // The user switches it off: reported, never overridden.
  std::ofstream(file, std::ios::app) << "Hidden=true\n";
  // The appended Hidden=true is what turns the answer to disabledByUser, and the repair must leave
  // that line in place.
  const ordered_json switched_off{{"enabled", false}, {"disabledByUser", true}};
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), switched_off);
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), switched_off);
  EXPECT_NE(entry().find("Hidden=true"), std::string::npos);
}

TEST_F(Autostart, ARepairThatCannotWriteRejects) {
  // A regular file named "autostart" stops the folder of that name from being made, so the repair
  // has nowhere to write.
  std::ofstream(config.path() / "autostart") << "a file where the folder belongs";
  auto r = run(platform_ensure_autostart(*t.state));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E-SYS-003");
  EXPECT_TRUE(r.error().message.starts_with("open Run key: ")) << r.error().message;
  // The status never fails.
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)),
            (ordered_json{{"enabled", false}, {"disabledByUser", false}}));
}

TEST(SingleInstanceInfo, CopiesTheArgumentsOfTheLastSecondLaunch) {
  orvane::testing::TestState t;
  auto info = [&] { return t.runtime->block_on(platform_get_single_instance_info(*t.state)); };
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", json::array()}}));
  // Goes through the real second-launch handler, so the test also covers where it stores the
  // arguments.
  handle_second_instance(*t.state, {"--open-app=kestro"});
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", {"--open-app=kestro"}}}));
  try {
    // The exception unwinds while the lock is held, which marks the value as broken; the next load
    // fails and the command falls back to an empty list.
    auto held = t.state->forwarded_args.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", json::array()}}));
}

}  // namespace
}  // namespace orvane::shell
