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

struct Autostart : ::testing::Test {
  orvane::testing::TempDir config;
  orvane::testing::TestState t{with_config(config.path())};
  std::filesystem::path file = config.path() / "autostart" / "orvane.desktop";

  Result<ordered_json> run(asio::awaitable<Result<ordered_json>> task) { return t.runtime->block_on(std::move(task)); }

  std::string entry() {
    std::ostringstream ss;
    ss << std::ifstream(file).rdbuf();
    return ss.str();
  }
};

TEST_F(Autostart, ThisProgramOutsideAPerUserInstallWritesNoEntryAndRemovesTheOneLeftForIt) {
  // The test program runs from the build folder, as a development run of the launcher does; the
  // entry an installed launcher writes is checked by the self-update's desktop test.
  const ordered_json off{{"enabled", false}, {"disabledByUser", false}};
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), off);
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), off);
  EXPECT_FALSE(std::filesystem::exists(file));

  // An entry that starts this very program, as an earlier build of the launcher wrote it.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=orvane\nExec="
                      << expected_autostart_exec(launcher_exe_path()) << "\nHidden=true\n";
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), (ordered_json{{"enabled", false}, {"disabledByUser", true}}));
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), off);
  EXPECT_FALSE(std::filesystem::exists(file));

  // Another program's entry stays as it is.
  const std::string other = "[Desktop Entry]\nExec=/usr/bin/env --background\n";
  std::ofstream(file) << other;
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), off);
  EXPECT_EQ(entry(), other);
}

TEST_F(Autostart, TheStatusNeverFails) {
  std::ofstream(config.path() / "autostart") << "a file where the folder belongs";
  const ordered_json off{{"enabled", false}, {"disabledByUser", false}};
  EXPECT_EQ(run(platform_get_autostart_status(*t.state)), off);
  EXPECT_EQ(run(platform_ensure_autostart(*t.state)), off);
}

TEST(SingleInstanceInfo, CopiesTheArgumentsOfTheLastSecondLaunch) {
  orvane::testing::TestState t;
  auto info = [&] { return t.runtime->block_on(platform_get_single_instance_info(*t.state)); };
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", json::array()}}));
  handle_second_instance(*t.state, {"--open-app=kestro"});
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", {"--open-app=kestro"}}}));
  try {
    auto held = t.state->forwarded_args.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(info(), (json{{"primary", true}, {"lastForwardedArgs", json::array()}}));
}

}  // namespace
}  // namespace orvane::shell
