// Tests of the start checks, install-folder choice and ownership, installer file names and the
// one-step insert of a new job.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "jobs/install_folder.h"
#include "jobs/installer_path.h"
#include "jobs/jobs_test_support.h"
#include "jobs/runner.h"
#include "jobs/start_job.h"

namespace orvane::jobs {
namespace {

using orvane::testing::put;

namespace fs = std::filesystem;

// Walks down the order of choice for the id "notes": the folder asked for, the application's own
// bundle folder, the setting, and last the per-user folder. Each step gives a value that the step
// above must pass over.
TEST(InstallDirTest, ChoosesAskedThenOwnBundleFolderThenSettingThenFallback) {
  orvane::testing::TempDir dir;
  const fs::path local = dir / "local";
  StartJobOptions none;
  StartJobOptions asked;
  // Surrounding blanks are cut off and the id is appended, so this becomes /srv/apps/notes.
  asked.installDir = "  /srv/apps  ";
  StartJobOptions root;
  // After trimming this is the file system root, which is not usable, so the choice falls through
  // to the setting and gives /data/notes.
  root.installDir = " / ";
  StartJobOptions system_default;
  // Matches the system default in spite of the different case. The setting passed with it is that
  // same default, so both are skipped and the per-user folder is left.
  system_default.installDir = "/OPT/Orvane";

  EXPECT_EQ(choose_install_dir(local, "notes", asked, "/data", std::nullopt), fs::path("/srv/apps/notes"));
  EXPECT_EQ(choose_install_dir(local, "notes", root, "/data", std::nullopt), fs::path("/data/notes"));
  // The last resort is the per-user data folder's "apps".
  EXPECT_EQ(choose_install_dir(local, "notes", system_default, "/opt/orvane", std::nullopt), local / "apps" / "notes");
  EXPECT_EQ(choose_install_dir(local, "notes", none, "   ", std::nullopt), local / "apps" / "notes");

  // An installed bundle application keeps its folder only when the launcher made it.
  const fs::path own = dir / "elsewhere" / "notes";
  put(own / "bin" / "notes", "x");
  Manifest m;
  m.id = "notes";
  m.exe = (own / "bin" / "notes").string();
  m.installDir = own.string();
  m.bundle = true;
  // No marker has been written yet, so the manifest's word alone does not keep the folder and the
  // setting wins.
  EXPECT_EQ(choose_install_dir(local, "notes", none, "/data", m), fs::path("/data/notes"));
  ASSERT_TRUE(write_install_marker(own, InstallMarker{"notes", "1.0.0", {"bin/notes"}}));
  EXPECT_EQ(choose_install_dir(local, "notes", none, "/data", m), own);
  // A shared folder (its name is not the id) is never taken over, marker or not.
  const fs::path shared = dir / "shared";
  put(shared / "notes", "x");
  ASSERT_TRUE(write_install_marker(shared, InstallMarker{"notes", "1.0.0", {"notes"}}));
  m.installDir = shared.string();
  EXPECT_EQ(choose_install_dir(local, "notes", none, "/data", m), fs::path("/data/notes"));
}

// An install folder that other local users can write, or in which they could make the
// application's folder, is refused before anything is put there.
TEST(InstallDirTest, RefusesAFolderOtherUsersCanWrite) {
  orvane::testing::TempDir dir;
  fs::create_directories(dir / "shared");
  // The mode is set with chmod because the mode given at creation is narrowed by the process's
  // umask.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
  // The first target does not exist yet and is refused because of its parent; the second is the
  // open folder itself. Both messages must name the open folder and its mode.
  for (const fs::path& target : {dir / "shared" / "notes", dir / "shared"}) {
    auto refused = check_install_folder_free(target, "notes");
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error(), AppError::make("E-UPD-030", "refusing to install into " + target.string() + ": " +
                                                               (dir / "shared").string() +
                                                               " can be written by other users (mode 0777)"));
  }
  EXPECT_FALSE(fs::exists(dir / "shared" / "notes"));
}

// The first half follows one folder through the check: missing, empty, holding an unknown file,
// then marked for this id and for another one. The second half removes the listed files from a
// folder that also holds a file not on the list.
TEST(InstallDirTest, RefusesForeignNonEmptyFolderAndRemovesOnlyListedFiles) {
  orvane::testing::TempDir dir;
  const fs::path target = dir / "notes";
  EXPECT_TRUE(check_install_folder_free(target, "notes"));
  fs::create_directories(target);
  EXPECT_TRUE(check_install_folder_free(target, "notes"));
  put(target / "mine.txt", "user data");
  auto refused = check_install_folder_free(target, "notes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "E-UPD-030");
  // A marker for the same id is enough, although mine.txt, which it does not list, is still there.
  ASSERT_TRUE(write_install_marker(target, InstallMarker{"notes", "1.0.0", {"bin/notes", "share/a.txt"}}));
  EXPECT_TRUE(check_install_folder_free(target, "notes"));
  // A marker of another application does not make the folder ours.
  ASSERT_TRUE(write_install_marker(target, InstallMarker{"other", "1.0.0", {}}));
  EXPECT_FALSE(check_install_folder_free(target, "notes"));

  const fs::path shared = dir / "shared";
  put(shared / "bin" / "notes", "p");
  put(shared / "share" / "a.txt", "a");
  put(shared / "share" / "keep.txt", "k");
  put(dir / "outside.txt", "o");
  // The link leads to the parent folder, so the listed "link/outside.txt" would reach the real
  // outside.txt if links were followed.
  fs::create_directory_symlink(dir.path(), shared / "link");
  const InstallMarker marker{"notes", "1.0.0", {"bin/notes", "share/a.txt", "link/outside.txt"}};
  ASSERT_TRUE(write_install_marker(shared, marker));
  auto m = read_install_marker(shared);
  ASSERT_TRUE(m);
  // The call succeeds even though the entry behind the link is left alone. "bin" disappears
  // because it is empty afterwards, while "share" stays for keep.txt, and the marker itself goes
  // too.
  ASSERT_TRUE(remove_listed_files(shared, *m));
  EXPECT_FALSE(fs::exists(shared / "bin"));
  EXPECT_FALSE(fs::exists(shared / "share" / "a.txt"));
  EXPECT_TRUE(fs::exists(shared / "share" / "keep.txt"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));  // never through a link
  EXPECT_FALSE(fs::exists(shared / kInstallMarkerName));
}

TEST(StartChecksTest, RootLabelsAndUsableFolders) {
  EXPECT_EQ(path_root_label("/opt/orvane/x"), "/");
  EXPECT_EQ(path_root_label("apps/x"), "apps");
  // For a relative path the label is the first component, and an empty path gives an empty label.
  EXPECT_EQ(path_root_label(".."), "..");
  EXPECT_EQ(path_root_label(""), "");
  EXPECT_FALSE(is_usable_install_dir(" \t "));
  EXPECT_FALSE(is_usable_install_dir("/"));
  EXPECT_FALSE(is_usable_install_dir(" /opt/ORVANE "));
  // The default folder is compared as a whole path and not as a prefix, so a longer name beside it
  // is usable.
  EXPECT_TRUE(is_usable_install_dir("/opt/orvane2"));
  // Plain addition would wrap round to 3 here; the result stays at the largest value instead.
  EXPECT_EQ(saturating_add(~0ULL - 1, 5), ~0ULL);
  EXPECT_EQ(saturating_add(2, 3), 5u);
}

// A name counts only if the id, a dash, a version and a known ending fill it completely. With the
// id "app", "app-pro-1.0.0.exe" leaves "pro-1.0.0", which is no version, so an application whose
// id starts with another's id keeps its own files. A leading "v" is accepted and stays in the
// result.
TEST(InstallerNamesTest, MatchWholeNamesWithSafeVersions) {
  struct Case {
    const char* name;
    const char* id;
    std::optional<std::string> version;
  } cases[] = {
      {"app-1.2.0.exe", "app", "1.2.0"},         {"app-1.2.0.part", "app", "1.2.0"},
      {"app-1.2.0.part.meta", "app", "1.2.0"},   {"app-1.2.0.args", "app", "1.2.0"},
      {"apps-1.0.0.exe", "app", std::nullopt},   {"app-pro-1.0.0.exe", "app", std::nullopt},
      {"app-pro-1.0.0.exe", "app-pro", "1.0.0"}, {"app-.exe", "app", std::nullopt},
      {"app-1.2.0.txt", "app", std::nullopt},    {"app-v1.2.0.exe", "app", "v1.2.0"},
      {"app-latest.exe", "app", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installer_file_version(c.name, c.id), c.version) << c.name;
  EXPECT_FALSE(is_safe_version_component("../1.0"));
  EXPECT_FALSE(is_safe_version_component(".."));
  EXPECT_TRUE(is_safe_version_component("1.0.0-beta.1"));
  // The version becomes part of a file name, so one with separators is refused and no path is
  // returned.
  auto bad = downloads_dir("/c", "app", "1/../../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "E-UPD-002");
  EXPECT_EQ(*downloads_dir("/c", "app", "1.0.0"), fs::path("/c/downloads/app-1.0.0.exe"));
}

TEST(RollbackIndexTest, RoundTripsAndForgetsOneApplication) {
  testing::ServiceFixture fx;
  const fs::path cache = fx.service->cache_dir;
  std::map<std::string, KeptInstaller> index{{"app-1.0.0.exe", {"aa", "/S"}}, {"apps-1.0.0.exe", {"bb", "--silent"}}};
  ASSERT_TRUE(write_rollback_index(cache, index));
  EXPECT_EQ(read_rollback_index(cache), index);
  // "apps-1.0.0.exe" also begins with "app", so its survival shows that the id is matched as a
  // whole.
  forget_rollback_installers(*fx.service, "app");
  EXPECT_EQ(read_rollback_index(cache).size(), 1u);
  EXPECT_TRUE(read_rollback_index(cache).contains("apps-1.0.0.exe"));
}

// Runs a full uninstall job for each row and checks two things: whether the manifest's uninstaller
// ran, and what is left in the folder.
TEST(UninstallTest, BundleInTheLaunchersOwnFolderIsRemovedWithoutItsUninstaller) {
  struct Case {
    const char* name;
    const char* folder;             // relative to the per-user data folder
    bool marker;                    // the folder carries the launcher's marker
    bool ran;                       // the manifest's uninstaller runs
    std::vector<std::string> left;  // what remains of the folder
  };
  // In apps/notes the whole folder goes, mine.txt included. In the shared folder only the listed
  // bin/notes and the marker go. Without a marker the uninstaller runs in their place and, as it
  // deletes nothing, both entries remain.
  const Case cases[] = {
      {"the launcher's own folder", "apps/notes", true, false, {}},
      {"a shared folder with the listed files", "shared", true, false, {"mine.txt"}},
      {"a folder the launcher did not make", "elsewhere/notes", false, true, {"bin", "mine.txt"}},
  };
  for (const auto& c : cases) {
    // Passing job_runner() makes the fixture run the real job steps, which the uninstall needs to
    // reach its end.
    testing::ServiceFixture fx(job_runner());
    const fs::path folder = fx.local() / c.folder;
    const fs::path ran = fx.dir / "uninstaller-ran";
    put(folder / "bin" / "notes", "app");
    put(folder / "mine.txt", "the user's");
    if (c.marker) {
      ASSERT_TRUE(write_install_marker(folder, InstallMarker{"notes", "1.0.0", {"bin/notes"}, "job_0_1"}));
    }
    const fs::path uninstaller = fx.dir / "uninstall.sh";
    // The script only creates a file outside the application's folder, so its run can be seen
    // without changing what is left there.
    put(uninstaller, "#!/bin/sh\ntouch '" + ran.string() + "'\n");
    fs::permissions(uninstaller, fs::perms::owner_all);
    Manifest m = testing::installed_bundle("notes", "1.0.0", folder, "bin/notes");
    m.uninstall = UninstallSpec{uninstaller.string(), std::nullopt};
    ASSERT_TRUE(write_manifest(manifest_path(fx.local() / "apps", "notes"), m));

    ASSERT_TRUE(insert_job(*fx.service, testing::make_record("job_1_1", "notes", "queued", "uninstall")));
    spawn_job_runner(*fx.service, "job_1_1");
    const auto end = fx.wait_for_end("job_1_1");
    ASSERT_TRUE(end) << c.name;
    // A finished uninstall ends in the state "installed" too; the error code is added to the
    // message to explain a failure.
    EXPECT_EQ(to_text(end->state), "installed") << c.name << " " << end->errorCode.value_or("");
    EXPECT_EQ(fs::exists(ran), c.ran) << c.name;
    std::vector<std::string> left;
    // The iterator would throw on a missing folder, so a removed folder is left as an empty list.
    if (fs::exists(folder)) {
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    }
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// The answer has two layers: the outer result tells whether the call worked, and the inner
// optional is empty when the new job went in or holds the unfinished job that kept it out.
TEST(InsertJobTest, SecondJobOfATargetAnswersTheUnfinishedOne) {
  testing::ServiceFixture fx;
  auto first = insert_job_unless_active(*fx.service, testing::make_record("job_1_1", "notes", "queued"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // The target decides and not the kind of job: this repair is turned away by the queued job_1_1,
  // and job_1_2 never enters the table.
  auto second = insert_job_unless_active(*fx.service, testing::make_record("job_1_2", "notes", "queued", "repair"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->jobId, "job_1_1");
  EXPECT_FALSE(job_snapshot(*fx.service, "job_1_2"));
  // Another target goes in, and a finished job of the target is replaced.
  ASSERT_TRUE(insert_job_unless_active(*fx.service, testing::make_record("job_1_3", "sketch", "failed")));
  // job_1_3 has failed and so counts as finished; job_1_4 takes its place and the old entry is
  // gone.
  auto third = insert_job_unless_active(*fx.service, testing::make_record("job_1_4", "sketch", "queued"));
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);
  EXPECT_FALSE(job_snapshot(*fx.service, "job_1_3"));
  EXPECT_TRUE(job_snapshot(*fx.service, "job_1_4"));
}

}  // namespace
}  // namespace orvane::jobs
