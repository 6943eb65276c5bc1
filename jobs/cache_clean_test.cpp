// Cache cleaning: which files of the job service's cache folder go and which stay, the bytes
// counted, the kept-installer index, and a cache folder that is really a folder of the user's.
#include "jobs/cache_clean.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/installer_path.h"
#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using orvane::testing::put;
using orvane::testing::slurp;
using testing::make_record;
using testing::ServiceFixture;
using ::testing::UnorderedElementsAre;

// Creates the missing parent folders first, because an ofstream creates none. The tests use a
// different size for nearly every file, so a wrong total hints at which file was wrongly kept or
// deleted.
void write(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Every regular file and link under `root`, relative, with its size (links: 0).
std::map<std::string, std::uintmax_t> tree(const fs::path& root) {
  std::map<std::string, std::uintmax_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at the link itself; status would report the target, and a link to a
    // file would be listed as a regular file with the target's size. The iterator does not descend
    // into linked folders by default either. Folders get no entry, so a test that cares about one
    // has to check it separately.
    const auto st = it->symlink_status();
    if (st.type() == fs::file_type::symlink)
      out[it->path().lexically_relative(root).string()] = 0;
    else if (st.type() == fs::file_type::regular)
      out[it->path().lexically_relative(root).string()] = it->file_size();
  }
  return out;
}

TEST(CacheNamesTest, OnlyTheNamesTheJobPathsWriteAreTheLaunchers) {
  // The id ends at the first "-" whose remainder reads as a version. In
  // "orvane-demo-notes-1.0.0-beta.1" the remainders "demo-notes-1.0.0-beta.1" and
  // "notes-1.0.0-beta.1" fail and "1.0.0-beta.1" fits, so the "-" before "beta" is never taken as
  // the split.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"kestro-1.2.0.exe", "kestro"},
      {"kestro-1.2.0.part", "kestro"},
      {"kestro-1.2.0.part.meta", "kestro"},
      {"kestro-1.2.0.args", "kestro"},
      {"orvane-demo-notes-1.0.0-beta.1.exe", "orvane-demo-notes"},
      {"kestro-v1.2.0.exe", "kestro"},  // a catalogue's version may begin with "v"
      {"kestro-v1.2.0.part.meta", "kestro"},
      {"kestro-r2024.5.exe", std::nullopt},  // known only once the job path notes it
      {"kestro-1.2.0.exe.part", std::nullopt},
      {"kestro-1.2.exe", std::nullopt},  // not a version
      {"kestro-.exe", std::nullopt},
      {"-1.0.0.exe", std::nullopt},
      {"holiday-1.0.0.jpg", std::nullopt},
      {"index.json", std::nullopt},
      {"kestro", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(cache_file_app_id(name), id) << name;

  for (std::string name : {"report-log.zip", "report-log-.zip", "report-log-20250301.zip"}) {
    EXPECT_TRUE(is_log_archive_name(name)) << name;
  }
  // Each name breaks the pattern in one place: "s" where the "-" belongs, another ending, text
  // after ".zip", and text before "report-log".
  for (std::string name : {"report-logs.zip", "report-log-.tar", "report-log.zip.bak", "my-report-log-1.zip"}) {
    EXPECT_FALSE(is_log_archive_name(name)) << name;
  }
}

TEST(CacheCleanTest, KeepsWhatUnfinishedJobsAndInstalledAppsNeedAndCountsWhatGoes) {
  ServiceFixture f;
  const fs::path c = f.service->cache_dir;
  // A paused job is unfinished, so kestro's downloads stay. The vantel job is in state
  // "installed", which is finished, and protects nothing.
  ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "kestro", "paused")));
  ASSERT_TRUE(insert_job(*f.service, make_record("job_2_1", "vantel", "installed")));
  // Installed machine-wide: kestro only.
  fs::create_directories(f.dir / "machine" / "apps");
  // Rollback copies follow these manifests, not the jobs: vantel has no manifest here, so its kept
  // installer goes although its job's state is "installed".
  std::ofstream(f.dir / "machine" / "apps" / "kestro.json") << R"({"id":"kestro","exe":"/opt/kestro/kestro"})";

  write(c / "downloads" / "kestro-1.0.0.exe", 100);
  write(c / "downloads" / "kestro-1.1.0.part", 10);
  write(c / "downloads" / "kestro-1.1.0.part.meta", 1);
  write(c / "downloads" / "kestro-addon-1.0.0.exe", 7);  // the plain prefix also protects it
  write(c / "downloads" / "vantel-2.0.0.exe", 200);
  write(c / "downloads" / "vantel-2.1.0.part", 20);
  write(c / "downloads" / "vantel-2.1.0.part.meta", 2);
  write(c / "downloads" / "notes.txt", 5);                       // not the launcher's
  fs::create_directories(c / "downloads" / "vantel-9.0.0.exe");  // a folder is never deleted
  write(f.dir / "outside" / "precious-1.0.0.exe", 50);
  // The link bears a launcher name of the unprotected vantel, so only its being a link saves it.
  // Both the link and the 50 bytes it points to must survive.
  fs::create_symlink(f.dir / "outside" / "precious-1.0.0.exe", c / "downloads" / "vantel-3.0.0.exe");

  write(c / "rollback" / "kestro-0.9.0.exe", 300);
  write(c / "rollback" / "vantel-1.9.0.exe", 400);
  write(c / "rollback" / "vantel-1.9.0.args", 4);
  // Both kept installers are indexed, so that the checks below can tell an entry dropped along
  // with its file from an index left alone or wiped.
  ASSERT_TRUE(write_rollback_index(c, {{"kestro-0.9.0.exe", {"aa", "/S"}}, {"vantel-1.9.0.exe", {"bb", "/S"}}}));

  write(c / "report-log.zip", 1000);
  write(c / "report-log-.zip", 2000);
  write(c / "report-log-20250301.zip", 3000);
  // The name passes is_log_archive_name, so what keeps this entry is the rule that only regular
  // files are deleted.
  fs::create_directories(c / "report-log-x.zip");
  write(c / "report-draft.json", 9);

  // 222 bytes from "downloads", 404 from "rollback" and 6000 of log archives make 6626. The
  // shrinking of the index is not counted as freed space.
  EXPECT_EQ(clean_cache(*f.service), 200u + 20 + 2 + 400 + 4 + 1000 + 2000 + 3000);
  std::map<std::string, std::uintmax_t> left = tree(c);
  // The index's size depends on how it is written out, so it is taken out of the size comparison
  // and checked by its entries further down.
  left.erase("rollback/index.json");
  EXPECT_EQ(left, (std::map<std::string, std::uintmax_t>{{"downloads/kestro-1.0.0.exe", 100},
                                                         {"downloads/kestro-1.1.0.part", 10},
                                                         {"downloads/kestro-1.1.0.part.meta", 1},
                                                         {"downloads/kestro-addon-1.0.0.exe", 7},
                                                         {"downloads/notes.txt", 5},
                                                         {"downloads/vantel-3.0.0.exe", 0},
                                                         {"report-draft.json", 9},
                                                         {"rollback/kestro-0.9.0.exe", 300}}));
  EXPECT_TRUE(fs::is_directory(c / "downloads" / "vantel-9.0.0.exe"));
  EXPECT_TRUE(fs::is_directory(c / "report-log-x.zip"));
  EXPECT_EQ(fs::file_size(f.dir / "outside" / "precious-1.0.0.exe"), 50u);
  auto index = read_rollback_index(c);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("kestro-0.9.0.exe"));

  // Nothing left to free; an empty or missing cache frees nothing either.
  EXPECT_EQ(clean_cache(*f.service), 0u);
  fs::remove_all(c);
  EXPECT_EQ(clean_cache(*f.service), 0u);
}

// None of these version texts reads as a version, so cache_file_app_id does not know the files and
// only the noted stems mark them as the launcher's own.
TEST(CacheCleanTest, InstallersOfAnyVersionTextTheJobPathsNotedAreFreed) {
  ServiceFixture f;
  const fs::path c = f.service->cache_dir;
  ASSERT_TRUE(insert_job(*f.service, make_record("job_1_1", "kestro", "paused")));
  // An unfinished job whose download has not begun: its stem is kept with no file yet.
  auto queued = make_record("job_2_1", "lumen", "queued");
  queued.snap.version = "edge";
  ASSERT_TRUE(insert_job(*f.service, queued));
  // An empty folder means that the installed applications are known and there are none, so
  // vantel's rollback copy may go. That differs from a folder that cannot be read, where every
  // copy stays.
  fs::create_directories(f.dir / "machine" / "apps");
  for (const auto& [id, version] : std::vector<std::pair<std::string, std::string>>{{"vantel", "r2024.5"},
                                                                                    {"vantel", "build 7"},
                                                                                    {"kestro", "nightly"},
                                                                                    {"vantel", "gone"},
                                                                                    {"lumen", "edge"}}) {
    ASSERT_TRUE(note_installer_stem(*f.service, id, version));
  }
  ASSERT_TRUE(note_installer_stem(*f.service, "vantel", "r2024.5"));  // noted once
  write(c / "downloads" / "vantel-r2024.5.exe", 100);
  write(c / "downloads" / "vantel-build 7.part", 10);
  write(c / "downloads" / "vantel-build 7.part.meta", 1);
  write(c / "downloads" / "kestro-nightly.exe", 7);      // an unfinished job's
  write(c / "downloads" / "vantel-r2024.5.exe.bak", 5);  // not a name the job paths write
  write(c / "downloads" / "setup-latest.exe", 6);        // never noted
  write(c / "rollback" / "vantel-build 7.exe", 300);
  ASSERT_TRUE(write_rollback_index(c, {{"vantel-build 7.exe", {"aa", "/S"}}}));

  // 111 bytes from "downloads" and 300 from "rollback". The 7, 5 and 6 byte files stay.
  EXPECT_EQ(clean_cache(*f.service), 100u + 10 + 1 + 300);
  std::map<std::string, std::uintmax_t> left = tree(c);
  left.erase("rollback/index.json");
  EXPECT_EQ(left, (std::map<std::string, std::uintmax_t>{{"downloads/kestro-nightly.exe", 7},
                                                         {"downloads/setup-latest.exe", 6},
                                                         {"downloads/vantel-r2024.5.exe.bak", 5}}));
  EXPECT_TRUE(read_rollback_index(c).empty());
  // What no file carries any more is forgotten; the unfinished jobs' stems stay.
  EXPECT_EQ(noted_installer_stems(*f.service), (std::vector<std::string>{"kestro-nightly", "lumen-edge"}));
  const auto record = nlohmann::json::parse(slurp(f.dir / "local" / "state" / "cache-installers.json"));
  EXPECT_EQ(record["cacheDir"], c.string());

  // A record of another cache folder names nothing here; one that cannot be used is kept aside
  // before the next note replaces it.
  const fs::path file = f.dir / "local" / "state" / "cache-installers.json";
  put(file, R"({"cacheDir":"/elsewhere","stems":["vantel-x"]})");
  EXPECT_TRUE(noted_installer_stems(*f.service).empty());
  put(file, "{not json");
  EXPECT_TRUE(noted_installer_stems(*f.service).empty());
  ASSERT_TRUE(note_installer_stem(*f.service, "vantel", "x"));
  EXPECT_EQ(noted_installer_stems(*f.service), std::vector<std::string>{"vantel-x"});
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with("cache-installers.json.corrupt-")) aside.push_back(slurp(e.path()));
  }
  // Exactly one copy with the unusable text unchanged: the two reads before it set nothing aside
  // on their own account, or did not do so twice.
  EXPECT_EQ(aside, std::vector<std::string>{"{not json"});
}

TEST(CacheCleanTest, UnreadableMachineWideAppsKeepEveryRollbackCopy) {
  ServiceFixture f;
  const fs::path c = f.service->cache_dir;
  // Listing a regular file as a folder fails, so the installed ids are unknown instead of an empty
  // list. Treating the failure as an empty list would delete the rollback copy.
  write(f.dir / "machine" / "apps", 3);  // a file where the folder should be
  write(c / "rollback" / "kestro-0.9.0.exe", 300);
  write(c / "downloads" / "kestro-1.0.0.exe", 100);
  // Only the download is freed: that folder is judged by the unfinished jobs, of which there are
  // none, and does not depend on the manifests.
  EXPECT_EQ(clean_cache(*f.service), 100u);
  EXPECT_TRUE(fs::exists(c / "rollback" / "kestro-0.9.0.exe"));
}

TEST(CacheCleanTest, ACacheFolderFullOfTheUsersFilesLosesNone) {
  orvane::testing::TempDir home;
  // What a home or Downloads folder holds, including folders named as the cache's own.
  write(home / "Downloads" / "holiday.jpg", 11);
  // "2.1" does not read as a version, just as "kestro-1.2.exe" is refused above.
  write(home / "Downloads" / "setup-2.1.exe", 12);
  write(home / "Downloads" / "report.zip", 13);
  write(home / "downloads" / "thesis.pdf", 14);
  write(home / "downloads" / "index.json", 15);
  write(home / "rollback" / "notes.md", 16);
  // Not valid JSON, and no kept installer is removed beside it, so cleaning has no cause to
  // rewrite it. A rewrite of another length would show in the comparison.
  write(home / "rollback" / "index.json", 17);
  write(home / "report-log.txt", 18);
  write(home / ".bashrc", 19);
  fs::create_symlink(home / "Downloads", home / "downloads" / "linked");
  const auto before = tree(home.path());
  for (const fs::path& cache : {home.path(), home / "Downloads"}) {
    // No active targets, a known but empty installed list and no noted stems: nothing is protected
    // by an id, so the files survive by their names and kinds alone.
    EXPECT_EQ(clean_cache_folder(cache, {}, std::vector<std::string>{}), 0u) << cache;
    EXPECT_EQ(tree(home.path()), before) << cache;
  }
}

}  // namespace
}  // namespace orvane::jobs
