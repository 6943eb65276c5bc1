#include "prereq/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/test_files.h"
#include "core/test_other_user.h"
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

// The command-line mode over a catalogue that cannot be loaded: it ends at once, appending
// only its result line to the progress file named by `progress`.
int run_cli_with_progress(const fs::path& local, const fs::path& progress) {
  CliDeps deps;
  deps.env = std::make_shared<platform::fake::FakeEnvironment>(
      std::initializer_list<std::pair<const std::string, std::string>>{{"ORVANE_LOCAL_DIR", local.string()}});
  deps.load_catalog = [] { return Result<Catalog>(fail(AppError::make("E-PRQ-001", "no catalogue"))); };
  return run_prereq_cli({"orvane", "--prereq-cli", "--progress", progress.string()}, deps);
}

// The progress file is written only when it is a regular file reached without a link, and
// never waited for.
TEST(CommandLine, ProgressGoesOnlyToARegularFileAndNeverWaits) {
  testing::TempDir tmp;
  const std::string result = "result|2|E-PRQ-001|no catalogue\n";
  EXPECT_EQ(run_cli_with_progress(tmp / "local", tmp / "progress.txt"), 2);
  EXPECT_EQ(testing::slurp(tmp / "progress.txt"), result);

  // A link, even to a file that could be written, is not followed.
  testing::put(tmp / "target.txt", "");
  fs::create_symlink(tmp / "target.txt", tmp / "link.txt");
  EXPECT_EQ(run_cli_with_progress(tmp / "local", tmp / "link.txt"), 2);
  EXPECT_EQ(testing::slurp(tmp / "target.txt"), "");

  // A named pipe with a reader gets nothing.
  const fs::path fifo = tmp / "progress.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(run_cli_with_progress(tmp / "local", fifo), 2);
  char buf[64];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "nothing reached the pipe";
  ::close(reader);

  // One without a reader is not waited for: the mode ends (the alarm only guards a hang).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(120);
    ::_exit(run_cli_with_progress(tmp / "local", fifo));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
}

// Another user's link in a folder both may write must not make this user append to a file of
// its own (as root: a file of root's).
TEST(CommandLine, AnotherUsersLinkAsTheProgressFileIsNotFollowed) {
  testing::TempDir tmp;
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  testing::put(tmp / "mine.txt", "mine\n");
  auto planted =
      testing::run_as_other_user([&] { return ::symlink((tmp / "mine.txt").c_str(), (shared / "p").c_str()); });
  if (!planted) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(*planted, 0);
  EXPECT_EQ(run_cli_with_progress(tmp / "local", shared / "p"), 2);
  EXPECT_EQ(testing::slurp(tmp / "mine.txt"), "mine\n");
  EXPECT_TRUE(fs::is_symlink(shared / "p"));
}

}  // namespace
}  // namespace orvane::prereq
