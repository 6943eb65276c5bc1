#include "apps/watcher.h"

#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/test_fixture.h"
#include "core/test_eventually.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppsTest;
using testing::eventually;
using testing::put;
using testing::slurp;

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct utimbuf t {
    static_cast<time_t>(seconds), static_cast<time_t>(seconds)
  };
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

TEST(FolderSizeTest, CountsFilesNeverFollowsLinks) {
  testing::TempDir tmp;
  put(tmp / "app/a.bin", std::string(100, 'a'));
  put(tmp / "app/sub/deeper/b.bin", std::string(23, 'b'));
  put(tmp / "app/sub/empty", "");
  put(tmp / "big/huge.bin", std::string(100000, 'x'));
  fs::create_symlink(tmp / "big", tmp / "app/link-to-big");  // counts its own size
  fs::create_symlink(tmp / "big/huge.bin", tmp / "app/link-to-file");
  const auto link_sizes = (tmp / "big").native().size() + (tmp / "big/huge.bin").native().size();

  EXPECT_EQ(folder_size(tmp / "app"), 123 + link_sizes);
  EXPECT_EQ(folder_size(tmp / "app/link-to-big"), 0u);  // the folder itself may not be a link
  EXPECT_EQ(folder_size(tmp / "missing"), 0u);
  EXPECT_EQ(folder_size(tmp / "app/a.bin"), 0u);
  EXPECT_EQ(folder_size(""), 0u);
}

TEST(SizesTextTest, Layout) {
  EXPECT_EQ(sizes_text({}), "{}");
  EXPECT_EQ(sizes_text({{"kestro/p1", 7}, {"a", 18446744073709551615u}, {"B", 0}}),
            "{\n  \"B\": 0,\n  \"a\": 18446744073709551615,\n  \"kestro/p1\": 7\n}");
}

class SizeScanTest : public AppsTest {
 protected:
  void SetUp() override {
    put(manifest_path(user_apps(), "a"), manifest_json("a", put_exe(tmp / "inst/a/a")));
    put(tmp / "inst/a/data", std::string(90, 'd'));
    fs::create_directories(dirs.plugins_dir() / "kestro/p1");
    put(dirs.plugins_dir() / "kestro/p1/x", std::string(5, 'x'));
  }
  std::uint64_t a_size() const { return folder_size(tmp / "inst/a"); }
  // The clock `hours` after the stamp's modification time.
  void clock_after_stamp(std::int64_t seconds) {
    clock->set_utc(testing::utc_seconds(mtime_of(dirs.sizes_stamp_file()) + seconds));
  }
  std::size_t announcements() const { return emitter->payloads("platform://installed-apps-changed").size(); }
};

TEST_F(SizeScanTest, FirstScanMeasuresEverythingAndAnnouncesOnce) {
  const auto outcome = installed_size_scan(*state);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(outcome.kind, SizeScanKind::full);
  EXPECT_EQ(outcome.measured, 2u);
  EXPECT_EQ(read_sizes(dirs.local), (SizeMap{{"a", a_size()}, {"kestro/p1", 5}}));
  EXPECT_EQ(slurp(dirs.sizes_stamp_file()), "");
  EXPECT_EQ(announcements(), 1u);
  const auto rows = emitter->payloads("platform://installed-apps-changed")[0];
  EXPECT_EQ(rows[0]["installedSizeBytes"], a_size());

  // Measuring again finds the same sizes: nothing to announce.
  clock_after_stamp(25 * 3600);
  const auto again = installed_size_scan(*state);
  EXPECT_EQ(again.kind, SizeScanKind::full);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(announcements(), 1u);
}

TEST_F(SizeScanTest, NothingInstalledWritesAnEmptyMap) {
  fs::remove_all(user_apps());
  fs::remove_all(dirs.plugins_dir());
  const auto outcome = installed_size_scan(*state);
  EXPECT_TRUE(outcome.ran);
  EXPECT_EQ(slurp(dirs.sizes_file()), "{}");
  EXPECT_TRUE(fs::exists(dirs.sizes_stamp_file()));
  EXPECT_EQ(announcements(), 0u);
}

TEST_F(SizeScanTest, KindOfScanFromTheStamp) {
  put(dirs.sizes_file(), R"({"a": 1, "gone": 5})");
  put(dirs.sizes_stamp_file(), "");
  set_mtime(dirs.sizes_stamp_file(), 1'650'000'000);
  struct Case {
    std::int64_t clock_after_stamp;
    SizeScanKind kind;
  };
  const Case cases[] = {
      {2 * 3600, SizeScanKind::partial},
      {24 * 3600 - 1, SizeScanKind::partial},
      {24 * 3600, SizeScanKind::full},
      {-60, SizeScanKind::full},  // a stamp from the future
  };
  for (const auto& c : cases) {
    put(dirs.sizes_file(), R"({"a": 1, "gone": 5})");
    set_mtime(dirs.sizes_stamp_file(), 1'650'000'000);
    clock->set_utc(testing::utc_seconds(1'650'000'000 + c.clock_after_stamp));
    const auto outcome = installed_size_scan(*state);
    EXPECT_EQ(outcome.kind, c.kind) << c.clock_after_stamp;
    const SizeMap sizes = read_sizes(dirs.local);
    EXPECT_FALSE(sizes.contains("gone")) << "the entry of an application no longer installed is dropped";
    EXPECT_EQ(sizes.at("kestro/p1"), 5u) << "missing keys are always measured";
    if (c.kind == SizeScanKind::partial) {
      EXPECT_EQ(sizes.at("a"), 1u) << "a partial scan keeps known sizes";
      // Only a full scan moves the stamp, so daily starts cannot put the full scan off.
      EXPECT_EQ(mtime_of(dirs.sizes_stamp_file()), 1'650'000'000);
    } else {
      EXPECT_EQ(sizes.at("a"), a_size());
      EXPECT_NE(mtime_of(dirs.sizes_stamp_file()), 1'650'000'000);
    }
  }
}

// The scan replaces a size map it cannot use, but keeps the old file aside first; one that
// cannot be read now is left alone.
TEST_F(SizeScanTest, AnUnusableMapIsKeptAsideBeforeTheScanReplacesIt) {
  for (const char* bad : {"{\"a\": ", "[1]", R"({"a": -1})"}) {
    SCOPED_TRACE(bad);
    fs::remove_all(dirs.sizes_file().parent_path());
    put(dirs.sizes_file(), bad);
    const auto before = log_lines_with("sizes.json: cannot be used (").size();
    installed_size_scan(*state);
    EXPECT_EQ(read_sizes(dirs.local), (SizeMap{{"a", a_size()}, {"kestro/p1", 5}}));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(dirs.sizes_file().parent_path())) {
      if (e.path().filename().string().starts_with("sizes.json.corrupt-")) kept.push_back(slurp(e.path()));
    }
    EXPECT_EQ(kept, std::vector<std::string>{bad});
    EXPECT_EQ(log_lines_with("sizes.json: cannot be used (").size(), before + 1);
  }
  // A link to itself stands for a file the system refuses to open now.
  fs::remove(dirs.sizes_file());
  fs::create_symlink("sizes.json", dirs.sizes_file());
  installed_size_scan(*state);
  EXPECT_TRUE(fs::is_symlink(dirs.sizes_file()));
}

TEST_F(SizeScanTest, UnloadableRegistryWritesNothing) {
  put(machine_apps(), "not a folder");
  const auto outcome = installed_size_scan(*state);
  EXPECT_FALSE(outcome.ran);
  EXPECT_FALSE(fs::exists(dirs.sizes_file()));
  EXPECT_FALSE(fs::exists(dirs.sizes_stamp_file()));
  EXPECT_EQ(announcements(), 0u);
}

TEST_F(SizeScanTest, AppWithoutFolderMeasuresZero) {
  put(manifest_path(user_apps(), "bare"), manifest_json("bare", "bare.exe"));
  installed_size_scan(*state);
  EXPECT_EQ(read_sizes(dirs.local).at("bare"), 0u);
}

TEST_F(SizeScanTest, ThreadWaitsThenScansOnceOrStopsWithoutScanning) {
  {
    auto waiting = size_scan_thread_main(state, {.delay = 1h});
    waiting.request_stop();
  }  // joined here, long before the hour
  EXPECT_FALSE(fs::exists(dirs.sizes_file()));

  auto thread = size_scan_thread_main(state, {.delay = 0ms});
  thread.join();
  EXPECT_TRUE(fs::exists(dirs.sizes_file()));
  EXPECT_EQ(announcements(), 1u);
}

class PollTest : public AppsTest {
 protected:
  void SetUp() override {
    for (const auto& f : watched_folders(*state)) fs::create_directories(f);
  }
};

TEST_F(PollTest, FirstPassRecordsLaterChangesAreAnnounced) {
  ManifestPoller poller;
  EXPECT_FALSE(poller.pass(*state));  // empty folders: recorded
  EXPECT_FALSE(poller.pass(*state));
  // The first change after an empty pass is announced too.
  put(manifest_path(user_apps(), "a"), manifest_json("a", tmp / "inst/a/a"));
  EXPECT_TRUE(poller.pass(*state));
  EXPECT_FALSE(poller.pass(*state));
  set_mtime(manifest_path(user_apps(), "a"), 1'600'000'000);
  EXPECT_TRUE(poller.pass(*state));
  // Deeper changes are not part of the fingerprint.
  put(dirs.plugins_dir() / "host/p/file", "x");
  EXPECT_TRUE(poller.pass(*state));  // the host folder is new
  put(dirs.plugins_dir() / "host/p/file", "changed");
  set_mtime(dirs.plugins_dir() / "host", 1'600'000'000);
  EXPECT_TRUE(poller.pass(*state));
  put(dirs.plugins_dir() / "host/p/other", "x");
  EXPECT_FALSE(poller.pass(*state));
  fs::remove_all(dirs.programData);
  EXPECT_TRUE(poller.pass(*state));
  EXPECT_EQ(emitter->payloads("platform://installed-apps-changed").size(), 5u);

  // A poller that starts with something present only records on its first pass.
  ManifestPoller fresh;
  EXPECT_FALSE(fresh.pass(*state));
}

TEST_F(PollTest, FingerprintNamesDirectEntriesWithTheirTimes) {
  put(user_apps() / "b.json", "");
  put(user_apps() / "a.json", "");
  set_mtime(user_apps() / "a.json", 1);
  set_mtime(user_apps() / "b.json", 2);
  fs::create_symlink(tmp / "nowhere", machine_apps() / "dangling");
  const std::string fp = folders_fingerprint(watched_folders(*state));
  EXPECT_NE(
      fp.find((user_apps() / "a.json").native() + ":1000000000|" + (user_apps() / "b.json").native() + ":2000000000"),
      std::string::npos)
      << fp;
  EXPECT_NE(fp.find((machine_apps() / "dangling").native() + ":"), std::string::npos) << fp;
}

class WatchTest : public AppsTest {
 protected:
  std::size_t announcements() const { return emitter->payloads("platform://installed-apps-changed").size(); }
  std::jthread start(WatcherTiming timing = {}) {
    return std::jthread(
        [this, timing](std::stop_token stop) { watch_manifests(*state, watched_folders(*state), timing, stop); });
  }
  void push(std::vector<fs::path> paths, std::optional<std::string> error = {}) {
    platform::fake::FakeFolderWatcher::push(*watch, {std::move(paths), std::move(error)});
  }
  int batches_taken() {
    std::lock_guard lk(watch->mu);
    return watch->batches_taken;
  }
};

TEST_F(WatchTest, EachBatchRescansOnceAndErrorsAreDropped) {
  for (const auto& f : watched_folders(*state)) fs::create_directories(f);
  watch->unwatchable.insert(user_apps());
  auto thread = start();
  push({user_apps() / "a.json", user_apps() / "b.json"});
  ASSERT_TRUE(eventually([&] { return announcements() == 1; }));
  push({}, "queue overflow");
  push({machine_apps() / "c.json"});
  ASSERT_TRUE(eventually([&] { return batches_taken() == 3 && announcements() == 2; }));
  thread.request_stop();
  thread.join();
  EXPECT_EQ(announcements(), 2u);
  EXPECT_EQ(watch->watched, (std::vector<fs::path>{machine_apps(), dirs.plugins_dir()}));
  EXPECT_EQ(log_lines_with("[warn] core: watch " + user_apps().native() + ": cannot watch this folder").size(), 1u);
}

TEST_F(WatchTest, ABatchMeasuresNewInstallsBeforeItsRescan) {
  for (const auto& f : watched_folders(*state)) fs::create_directories(f);
  // "old" is known to the map (with a stale number the next full scan will correct); "new"
  // has just been installed; "removed" was uninstalled, so its old size must not come back
  // when it is installed again.
  put(manifest_path(user_apps(), "old"), manifest_json("old", put_exe(tmp / "inst/old/old")));
  put(tmp / "inst/new/data", std::string(70, 'n'));
  put(manifest_path(user_apps(), "new"), manifest_json("new", put_exe(tmp / "inst/new/new")));
  put(dirs.sizes_file(), R"({"old": 1, "removed": 9})");
  auto thread = start();
  push({user_apps() / "new.json"});
  ASSERT_TRUE(eventually([&] { return announcements() == 1; }));
  thread.request_stop();
  thread.join();
  const std::uint64_t new_size = folder_size(tmp / "inst/new");
  EXPECT_GT(new_size, 70u);
  EXPECT_EQ(read_sizes(dirs.local), (SizeMap{{"new", new_size}, {"old", 1}}));
  EXPECT_FALSE(fs::exists(dirs.sizes_stamp_file()));
  std::map<std::string, std::uint64_t> announced;
  const auto rows = emitter->payloads("platform://installed-apps-changed")[0];
  for (const auto& row : rows) announced[row["id"]] = row["installedSizeBytes"];
  EXPECT_EQ(announced["new"], new_size);

  // Nothing new: nothing measured, the map stays as it is.
  EXPECT_EQ(measure_new_installs(*state), 0u);
  EXPECT_EQ(read_sizes(dirs.local), (SizeMap{{"new", new_size}, {"old", 1}}));

  // An uninstall alone (nothing to measure) still drops the entry.
  fs::remove(manifest_path(user_apps(), "old"));
  EXPECT_EQ(measure_new_installs(*state), 0u);
  EXPECT_EQ(read_sizes(dirs.local), (SizeMap{{"new", new_size}}));
}

TEST_F(WatchTest, FoldersNotThereYetAreWatchedToo) {
  // A fresh computer: no machine-wide folder until an installer makes it.
  fs::remove_all(dirs.programData);
  fs::create_directories(user_apps());
  auto thread = start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(watch->mu);
    return watch->watched.size() == 3;
  }));
  thread.request_stop();
  thread.join();
  EXPECT_EQ(watch->watched, (std::vector<fs::path>{machine_apps(), user_apps(), dirs.plugins_dir()}));
  EXPECT_TRUE(log_lines_with("watch").empty());
}

TEST_F(WatchTest, FallsBackToPolling) {
  struct Case {
    std::string name;
    bool watcher_fails;
    std::vector<std::string> warns;
  };
  auto cannot_watch = [](const fs::path& f) {
    return "[warn] core: watch " + f.native() + ": cannot watch this folder";
  };
  const Case cases[] = {
      {"no folder can be watched",
       false,
       {cannot_watch(machine_apps()), cannot_watch(user_apps()), cannot_watch(dirs.plugins_dir())}},
      {"watcher cannot be made", true, {"[warn] core: manifest watcher: no notifications; falling back to polling"}},
  };
  for (const auto& c : cases) {
    const std::size_t warned_before = log_lines_with("[warn]").size();
    fs::remove_all(dirs.local);
    fs::remove_all(dirs.programData);
    emitter->clear();
    AppsPorts p = apps_ports();
    if (c.watcher_fails) {
      p.make_watcher = platform::fake::FakeFolderWatcher::factory(watch, "no notifications");
      for (const auto& f : watched_folders(*state)) fs::create_directories(f);
    } else {
      for (const auto& f : watched_folders(*state)) watch->unwatchable.insert(f);
    }
    ScopedAppsPorts scoped(p);
    auto thread = start({.poll_interval = 10ms});
    // The poll's first pass only records what it finds, and nothing tells when it has run:
    // write until a pass sees a change. (The app's folder is a small one of the test's: a new
    // install is measured before the rescan.) Each copy is written beside the manifest and
    // renamed over it, so no pass reads a half-written one (which it would rightly warn of).
    const fs::path manifest = manifest_path(user_apps(), "a");
    EXPECT_TRUE(eventually([&] {
      put(manifest.string() + ".part", manifest_json("a", tmp / "inst/a/a"));
      fs::rename(manifest.string() + ".part", manifest);
      return announcements() >= 1;
    })) << c.name;
    thread.request_stop();
    thread.join();
    for (const auto& warn : c.warns) EXPECT_EQ(log_lines_with(warn).size(), 1u) << c.name << ": " << warn;
    EXPECT_EQ(log_lines_with("[warn]").size() - warned_before, c.warns.size()) << c.name;
  }
}

// The paths a watcher reports, batch after batch, until one holds `wanted` (or it ends).
std::set<fs::path> reported_until(platform::FolderWatcher& watcher, const fs::path& wanted, std::stop_token stop = {}) {
  std::set<fs::path> seen;
  while (!seen.contains(wanted)) {
    auto batch = watcher.next(stop);
    if (!batch) break;
    EXPECT_FALSE(batch->error);
    seen.insert(batch->paths.begin(), batch->paths.end());
  }
  return seen;
}

TEST(InotifyWatcherTest, BatchesOfSettledPathsFromTheWholeTree) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "root/sub");
  fs::create_directories(tmp / "outside");
  fs::create_symlink(tmp / "outside", tmp / "root/link");
  auto watcher = platform::make_inotify_watcher(50ms);
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(tmp / "root"));

  std::stop_source stop;
  auto collect_until = [&](const fs::path& wanted) { return reported_until(**watcher, wanted, stop.get_token()); };

  put(tmp / "outside/ignored", "x");  // behind a link: never reported
  put(tmp / "root/sub/a.json", "{}");
  auto seen = collect_until(tmp / "root/sub/a.json");
  EXPECT_TRUE(seen.contains(tmp / "root/sub/a.json"));
  EXPECT_FALSE(seen.contains(tmp / "outside/ignored"));

  // A folder made later is watched as well.
  fs::create_directories(tmp / "root/new");
  collect_until(tmp / "root/new");
  put(tmp / "root/new/b.json", "{}");
  seen = collect_until(tmp / "root/new/b.json");
  EXPECT_TRUE(seen.contains(tmp / "root/new/b.json"));

  // A stop ends a waiting call.
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE((*watcher)->next(stop.get_token()));
  stopper.join();
}

TEST(InotifyWatcherTest, AFolderMadeLaterIsWatchedFromItsParentAndAgainAfterItsRemoval) {
  testing::TempDir tmp;
  const fs::path data = tmp / "var/lib/orvane";
  const fs::path apps = data / "apps";
  auto watcher = platform::make_inotify_watcher(20ms);
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->watch_recursive(apps));  // three levels not there yet
  auto collect_until = [&](const fs::path& wanted) { return reported_until(**watcher, wanted); };

  // An installer makes the folders one by one, the last one with its manifest already inside.
  fs::create_directories(tmp / "var/lib");
  put(tmp / "var/lib/unrelated", "x");
  fs::create_directories(tmp / "staging/apps");
  put(tmp / "staging/apps/a.json", "{}");
  fs::create_directories(data);
  fs::rename(tmp / "staging/apps", apps);
  EXPECT_TRUE(collect_until(apps).contains(apps));
  put(apps / "b.json", "{}");
  EXPECT_TRUE(collect_until(apps / "b.json").contains(apps / "b.json"));

  // Removed with its parents and made again: reported both times, and watched again.
  fs::remove_all(tmp / "var");
  EXPECT_TRUE(collect_until(apps).contains(apps));
  fs::create_directories(apps / "sub");
  collect_until(apps);
  put(apps / "sub/c.json", "{}");
  EXPECT_TRUE(collect_until(apps / "sub/c.json").contains(apps / "sub/c.json"));

  // A file where the folder belongs is refused.
  put(tmp / "file", "x");
  auto file = (*watcher)->watch_recursive(tmp / "file");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().find("Not a directory"), std::string::npos) << file.error();
}

TEST_F(WatchTest, RealWatcherSeesTheMachineFolderTheFirstInstallerMakes) {
  // A fresh computer: the machine-wide data folder does not exist when the launcher starts.
  fs::remove_all(dirs.programData);
  fs::create_directories(user_apps());
  AppsPorts p = apps_ports();
  p.make_watcher = platform::make_inotify_watcher;
  ScopedAppsPorts scoped(p);
  auto thread = manifest_watcher_thread_main(state, watched_folders(*state), {.debounce = 20ms});
  auto listed = [&](std::string_view id) {
    for (const auto& rows : emitter->payloads("platform://installed-apps-changed")) {
      for (const auto& row : rows) {
        if (row["id"] == id) return true;
      }
    }
    return false;
  };
  // Once a change in the per-user folder is announced, the watches are in place.
  put_exe(tmp / "bin/u");
  // Nothing is written after the announcement, so no batch of these writes is still to come.
  ASSERT_TRUE(eventually([&] {
    if (listed("u")) return true;
    put(manifest_path(user_apps(), "u"), manifest_json("u", tmp / "bin/u"));
    std::this_thread::sleep_for(100ms);  // a change settles only after the debounce time
    return false;
  }));
  // Only now does the installer make the machine-wide folder, with its manifest.
  ASSERT_FALSE(fs::exists(dirs.programData));
  put_exe(tmp / "bin/m");
  put(tmp / "staging/m.json", manifest_json("m", tmp / "bin/m"));
  fs::create_directories(dirs.programData);
  fs::create_directories(machine_apps());
  fs::rename(tmp / "staging/m.json", manifest_path(machine_apps(), "m"));
  EXPECT_TRUE(eventually([&] { return listed("m"); }));
  thread.request_stop();
}

TEST_F(WatchTest, RealWatcherThreadAnnouncesANewManifest) {
  for (const auto& f : watched_folders(*state)) fs::create_directories(f);
  AppsPorts p = apps_ports();
  p.make_watcher = platform::make_inotify_watcher;
  ScopedAppsPorts scoped(p);
  auto thread = manifest_watcher_thread_main(state, watched_folders(*state), {.debounce = 50ms});
  // The thread may still be setting up its watches; write until the list shows the app.
  put_exe(tmp / "bin/a");
  ASSERT_TRUE(eventually([&] {
    put(manifest_path(user_apps(), "a"), manifest_json("a", tmp / "bin/a"));
    for (const auto& rows : emitter->payloads("platform://installed-apps-changed")) {
      if (rows.size() == 1 && rows[0]["id"] == "a") return true;
    }
    std::this_thread::sleep_for(100ms);
    return false;
  }));
  thread.request_stop();
}

}  // namespace
}  // namespace orvane
