#include "prereq/install.h"

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/fake/memory_registry.h"
#include "prereq/cli.h"

namespace orvane::prereq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(InstallPlan, SpaceNeeded) {
  EXPECT_EQ(prereq_space_needed(0), 314572800u);
  EXPECT_EQ(prereq_space_needed(1ull << 30), 2147483648u + 314572800u);
  EXPECT_EQ((prereq_space_needed(1ull << 30)) >> 20, 2348u);
  EXPECT_EQ(prereq_space_needed(~0ull / 2), ~0ull);
  EXPECT_EQ(prereq_space_needed(~0ull), ~0ull);
}

TEST(InstallPlan, TooLittleSpaceEndsTheRunBeforeAnyDownload) {
  testing::TempDir dir;
  Component big;
  big.id = "big";
  big.name = "Big";
  big.file = "big/setup.exe";
  big.url = "https://download.microsoft.com/big.exe";
  big.size = 1ull << 30;
  big.detect.rule = Detect::LauncherMarker{};
  Catalog cat{2, "", {big}};
  DataDirs dirs;
  dirs.local = dir.path() / "local";
  InstallDeps deps;
  deps.probe_sources.registry = std::make_shared<platform::fake::MemoryRegistry>();
  deps.disk = std::make_shared<platform::fake::FixedFreeDisk>(1u << 20);
  Runtime runtime(RuntimeOptions{.workers = 2});
  std::vector<json> events;
  PrereqContext ctx{dirs, dir.path() / "cache", [&events](const json& p) { events.push_back(p); }};
  auto got = runtime.block_on(install_prereqs(runtime, std::nullopt, ctx, cat, deps));
  EXPECT_EQ(got.error(), AppError::make("E-UPD-011", "not enough disk space: 1 MB free, 2348 MB needed"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "cache" / "prereq"));
  EXPECT_TRUE(events.empty());

  // An empty id list plans nothing: no folder, no event.
  fs::remove_all(dir.path() / "cache");
  got = runtime.block_on(install_prereqs(runtime, std::vector<std::string>{}, ctx, cat, deps));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, PrereqInstallResult{});
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST(CommandLine, ProgressAndResultLines) {
  const std::pair<json, std::optional<std::string>> cases[] = {
      {{{"phase", "downloading"},
        {"id", "a"},
        {"name", "A|b\r\nc"},
        {"done", 5},
        {"total", 10},
        {"index", 1},
        {"count", 3}},
       "downloading|1|3|5|10|A b  c"},
      {{{"phase", "downloading"}, {"done", "5"}, {"total", -1}}, "downloading|0|0|0|0|"},
      {{{"phase", "installing"}, {"done", 2}, {"total", 4}}, "installing|2|4"},
      {{{"phase", "done"}}, "done"},
      {{{"phase", "planning"}}, std::nullopt},
      {{{"phase", 1}}, std::nullopt},
      {json::array({"done"}), std::nullopt},
  };
  for (const auto& [payload, want] : cases) EXPECT_EQ(cli_progress_line(payload), want) << payload.dump();
  EXPECT_EQ(format_result_line(2, "E-UPD-051", "cancelled"), "result|2|E-UPD-051|cancelled");
  EXPECT_EQ(format_result_line(1, "", "A, B|C"), "result|1||A, B C");
  EXPECT_EQ(progress_file_of({"/p", "--prereq-cli", "--progress", "f", "--progress", "g"}), fs::path("f"));
  EXPECT_EQ(progress_file_of({"/p", "--prereq-cli", "--progress"}), std::nullopt);
}

}  // namespace
}  // namespace orvane::prereq
