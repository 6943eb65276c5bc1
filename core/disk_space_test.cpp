/*
 * Checks the free-space query through disk_free and then through the platform_get_disk_free
 * command, mostly on a fake volume and once on the real file system. The fake answers existence
 * from a set and records each path whose counts are asked for, so a test sees which folder the
 * query settled on as well as the numbers it got. That record and the failure switch last across
 * calls, which is why the loops clear the record before each case.
 */
#include "core/disk_space.h"

#include <set>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/test_state.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::TestState;

// A file system of a few existing folders on one volume of 4 KiB blocks.
class FakeDisk final : public platform::DiskProbe {
 public:
  // Root is there from the start, so the walk up from an absolute path has somewhere to end.
  std::set<fs::path> existing{"/"};
  std::optional<std::error_code> failure;
  mutable std::vector<fs::path> measured;

  bool exists(const fs::path& path) const override { return existing.contains(path); }
  std::expected<platform::VolumeCounts, std::error_code> volume_counts(const fs::path& path) const override {
    measured.push_back(path);
    if (failure) return std::unexpected(*failure);
    return platform::VolumeCounts{.block_size = 4096, .blocks = 1'000'000, .blocks_available = 250'000};
  }
};

TEST(DiskSpaceTest, MeasuresTheNearestExistingAncestor) {
  FakeDisk disk;
  disk.existing.insert("/srv");
  struct Case {
    fs::path asked;
    fs::path measured;
  };
  // "/nowhere/at/all" climbs to the root. "relative/path" has no existing part at all, so the walk
  // stops at "relative", whose own parent is empty.
  const Case cases[] = {
      {"/srv/apps/orvane", "/srv"}, {"/srv", "/srv"}, {"/srv/", "/srv"},
      {"/nowhere/at/all", "/"},     {"/", "/"},       {"relative/path", "relative"},
  };
  for (const auto& c : cases) {
    disk.measured.clear();
    auto space = disk_free(c.asked, disk);
    ASSERT_TRUE(space) << c.asked;
    EXPECT_EQ(space->free_bytes, 250'000ull * 4096);
    // The ull suffix keeps the product out of int, which 4,096,000,000 would overflow.
    EXPECT_EQ(space->total_bytes, 1'000'000ull * 4096);
    EXPECT_EQ(disk.measured, std::vector<fs::path>{c.measured}) << c.asked;
  }
}

TEST(DiskSpaceTest, AFailedQueryIsASystemError) {
  FakeDisk disk;
  disk.failure = std::error_code(EIO, std::generic_category());
  auto space = disk_free("/srv/apps", disk);
  ASSERT_FALSE(space);
  EXPECT_EQ(space.error(), AppError::make("E-SYS-003", "statvfs: Input/output error (os error 5)"));
}

TEST(DiskSpaceTest, TheRealVolumeOfAMissingFolderIsThatOfItsAncestor) {
  orvane::testing::TempDir tmp;
  auto here = disk_free(tmp.path());
  auto below = disk_free(tmp / "not" / "yet" / "made");
  ASSERT_TRUE(here);
  ASSERT_TRUE(below);
  EXPECT_GT(here->total_bytes, 0u);
  EXPECT_LE(here->free_bytes, here->total_bytes);
  // Totals are compared, not free bytes, because other programs may write between the two queries.
  EXPECT_EQ(below->total_bytes, here->total_bytes);
}

TEST(DiskSpaceTest, CommandAsksAboutTheArgumentElseTheFolderNewInstallsGoInto) {
  // Shared, so the test can still change the failure and read the record after the state has taken
  // the probe.
  auto disk = std::make_shared<FakeDisk>();
  TestState::Options options;
  options.disk_probe = disk;
  TestState t(std::move(options));
  const json space_of = {{"freeBytes", 250'000ull * 4096}, {"totalBytes", 1'000'000ull * 4096}};
  auto answer_for = [&](const std::string& path) {
    json a = space_of;
    a["path"] = path;
    return a;
  };

  struct Case {
    std::optional<std::string> argument;
    json install_dir;  // the setting; null: not in the file
    std::string path;
  };
  // The machine-wide default, the root and settings that name no folder leave installs in the
  // per-user "apps" folder, as the job start does.
  const std::string own = (t->dirs.local / "apps").string();
  const Case cases[] = {
      {std::nullopt, nullptr, own},
      {std::nullopt, "/OPT/orvane", own},
      {std::nullopt, "/", own},
      {std::nullopt, "/srv/apps", "/srv/apps"},
      {std::nullopt, 42, own},
      {std::nullopt, "apps", own},
      {"/mnt/games", "/srv/apps", "/mnt/games"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the folder set by the previous case would leak into one that expects no
    // setting.
    fs::remove(t->store.settings_file);
    if (!c.install_dir.is_null()) {
      ASSERT_TRUE(set_setting(t->store, "storage.install_dir", c.install_dir));
    }
    disk->measured.clear();
    auto r = t.run(platform_get_disk_free(*t, c.argument));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, answer_for(c.path));
    EXPECT_EQ(r->dump(), answer_for(c.path).dump());  // keys in byte order
    // None of the chosen folders exists on the fake, so the root is measured while the answer
    // still names the folder asked about.
    EXPECT_EQ(disk->measured, std::vector<fs::path>{"/"});
  }

  disk->failure = std::error_code(ENOENT, std::generic_category());
  auto r = t.run(platform_get_disk_free(*t, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "E-SYS-003: statvfs: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orvane
