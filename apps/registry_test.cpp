/*
 * Tests the registry against real files in a temporary folder, with the process list, clock and
 * event emitter supplied by the fixture. Most tests put manifests and executables in place, run a
 * scan, and then check the rows, the log lines and the files left on disk. The files matter as
 * much as the rows, because a scan may write repaired or discovered manifests. Several tests
 * change the folders and scan again, so the order of their steps is part of what they check.
 */
#include "apps/registry.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "apps/test_fixture.h"
#include "core/runtime.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::put;
using testing::slurp;

class RegistryTest : public AppsTest {
 protected:
  // Records a failed scan as a test failure and returns an empty list, so a test that indexes the
  // result should check its size first or use at().
  std::vector<InstalledApp> rows() {
    auto r = list_installed_apps(*state);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(std::vector<InstalledApp>{});
  }
  const InstalledApp* row(const std::vector<InstalledApp>& rs, std::string_view id) {
    for (const auto& r : rs) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // Sets access and modification time alike. The assertion inside ends only this helper, not the
  // test that called it.
  static void set_mtime(const fs::path& p, std::int64_t seconds) {
    struct utimbuf t {
      static_cast<time_t>(seconds), static_cast<time_t>(seconds)
    };
    ASSERT_EQ(::utime(p.c_str(), &t), 0);
  }
};

// Seven names cover the outcomes: two manifests are read, two names are ignored for their
// extension, and three give warnings.
TEST_F(RegistryTest, ReadingOneFolder) {
  put(user_apps() / "b.json", manifest_json("b", "/b"));
  put(user_apps() / "A.JSON", manifest_json("a", "/a"));
  put(user_apps() / "c.json.bak", manifest_json("c", "/c"));
  put(user_apps() / "d.txt", manifest_json("d", "/d"));
  put(user_apps() / "broken.json", "{");
  // The byte E9 is "é" in Latin-1 but an incomplete sequence in UTF-8, so this manifest fails on
  // its encoding and not on its JSON structure.
  put(user_apps() / "latin1.json", "{\"id\":\"e\",\"exe\":\"/\xe9\"}");
  // A folder whose name ends in ".json" passes the name filter and must end as the third warning,
  // not stop the scan.
  fs::create_directories(user_apps() / "folder.json");

  auto scan = read_manifest_dir(user_apps(), ManifestFolder::per_user);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->entries.size(), 2u);
  EXPECT_EQ(scan->entries[0].manifest.id, "a");
  EXPECT_EQ(scan->entries[0].path, user_apps() / "A.JSON");
  EXPECT_EQ(scan->entries[1].manifest.id, "b");
  ASSERT_EQ(scan->warnings.size(), 3u);
  // Directory order is not specified and warnings are not sorted, so they are compared as a set.
  std::set<std::string> messages;
  for (const auto& w : scan->warnings) messages.insert(w.path.filename().native() + ": " + w.message);
  EXPECT_TRUE(
      messages.contains("broken.json: manifest JSON: parse error at line 1, column 2: "
                        "syntax error while parsing object key - unexpected end of input; expected string literal"))
      << *messages.begin();
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("valid UTF-8") != std::string::npos; }));

  // Missing: empty. Not a folder: E-INST-001.
  auto missing = read_manifest_dir(tmp / "none", ManifestFolder::per_user);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty());
  // Opening a regular file as a folder gives an error other than "no such file", which is the one
  // error treated as empty.
  put(tmp / "file", "");
  auto not_dir = read_manifest_dir(tmp / "file", ManifestFolder::per_user);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().code, "E-INST-001");
  EXPECT_TRUE(not_dir.error().message.starts_with("read " + (tmp / "file").native() + ": ")) << not_dir.error();
}

// Covers three merge cases: an id in both folders with both executables present, an id whose
// machine-wide executable is gone, and an id found only per user.
TEST_F(RegistryTest, MergingBothFolders) {
  const fs::path both_m = put_exe(tmp / "bin/both-m"), both_u = put_exe(tmp / "bin/both-u");
  const fs::path moved_u = put_exe(tmp / "bin/moved-u");
  const std::string both_machine = manifest_json("both", both_m, R"(, "name": "machine")");
  const std::string both_user = manifest_json("both", both_u, R"(, "name": "user")");
  const std::string moved_machine = manifest_json("moved", "/gone/moved", R"(, "name": "machine")");
  const std::string moved_user = manifest_json("moved", moved_u, R"(, "name": "user")");
  put(manifest_path(machine_apps(), "both"), both_machine);
  put(manifest_path(user_apps(), "both"), both_user);
  put(manifest_path(machine_apps(), "moved"), moved_machine);
  put(manifest_path(user_apps(), "moved"), moved_user);
  put(manifest_path(user_apps(), "only"), manifest_json("only", put_exe(tmp / "bin/only")));

  auto scan = reconcile_installed_apps(machine_apps(), user_apps(), install_roots(*state), *clock);
  ASSERT_TRUE(scan) << scan.error();
  ASSERT_EQ(scan->entries.size(), 3u);
  EXPECT_EQ(scan->entries[0].manifest.name, "machine");  // both present: machine-wide
  EXPECT_EQ(scan->entries[1].manifest.name, "user");     // machine-wide exe gone
  EXPECT_EQ(scan->entries[1].path, manifest_path(user_apps(), "moved"));
  EXPECT_EQ(scan->entries[2].manifest.id, "only");
  // Nothing rewritten.
  EXPECT_EQ(slurp(manifest_path(machine_apps(), "both")), both_machine);
  EXPECT_EQ(slurp(manifest_path(user_apps(), "both")), both_user);
  // This manifest still names /gone/moved. Its entry was replaced during the merge, before the
  // repair step could touch it.
  EXPECT_EQ(slurp(manifest_path(machine_apps(), "moved")), moved_machine);
  EXPECT_EQ(slurp(manifest_path(user_apps(), "moved")), moved_user);
}

// The recorded path is gone, and a file of that name lies in one of the install roots, so the scan
// adopts the new place and saves it.
TEST_F(RegistryTest, RepairedEntriesAreWrittenBackToTheirOwnFile) {
  put(manifest_path(user_apps(), "app"), manifest_json("app", "/gone/app", R"(, "bundle": true)"));
  put_exe(programs() / "app");  // loose in the Programs folder
  auto scan = load_app_registry(*state);
  ASSERT_TRUE(scan && scan->entries.size() == 1u);
  // Reads the file again from disk; the scan result alone would not show that the repair was
  // stored.
  auto stored = read_app_manifest(user_apps(), "app");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->exe, (programs() / "app").native());
  EXPECT_FALSE((*stored)->bundle) << "a shared folder must never be an app's bundle folder";
  // The write goes to the path the entry was read from, so repairing a per-user application
  // creates no machine-wide manifest.
  EXPECT_FALSE(fs::exists(manifest_path(machine_apps(), "app")));
}

// Three stages run in sequence: discovery that is recorded, discovery that cannot be recorded, and
// an executable in a place that is not searched.
TEST_F(RegistryTest, KnownApplicationFoundWithoutManifest) {
  put_exe(programs() / "apps/kestro/KESTRO.exe");
  const auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  const InstalledApp& k = rs[0];
  EXPECT_EQ(k.id, "kestro");
  EXPECT_EQ(k.name, "KESTRO");
  // No manifest exists yet, so the name and version come from discovery itself.
  EXPECT_EQ(k.version, "0.1.1");
  EXPECT_EQ(k.channel, "stable");
  EXPECT_TRUE(k.requiresClose);
  EXPECT_EQ(k.exePath, (programs() / "apps/kestro/KESTRO.exe").native());
  EXPECT_EQ(k.installPath, (programs() / "apps/kestro").native());
  // Reading it back as machine-wide shows that the file written by the scan also passes the checks
  // made on that folder.
  auto written = read_app_manifest(machine_apps(), "kestro", ManifestFolder::machine_wide);
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->exe, k.exePath);
  EXPECT_TRUE((*written)->bundle);

  // Without the machine-wide data folder the row is still listed and nothing is created.
  fs::remove_all(dirs.programData);
  // The manifest stored by the first scan went with the folder, so this row has to come from a
  // fresh discovery.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_FALSE(fs::exists(dirs.programData));

  // Never from the Downloads folder.
  fs::remove_all(programs());
  put_exe(home() / "Downloads/KESTRO.exe");
  EXPECT_TRUE(rows().empty());
}

// Three applications and one plugin together exercise the defaults: "a" has explicit values, "b"
// relies on fallbacks, and "c" has an empty installDir and a missing executable.
TEST_F(RegistryTest, RowValues) {
  const fs::path exe = put_exe(tmp / "bin/a/a");
  put(manifest_path(user_apps(), "a"),
      manifest_json("a", exe, R"(, "channel": "Beta", "requiresClose": false, "installedAt": "2024-01-01T00:00:00Z")"));
  put(manifest_path(user_apps(), "b"), manifest_json("b", put_exe(tmp / "bin/b/b"), R"(, "channel": "beta")"));
  put(manifest_path(user_apps(), "c"),
      manifest_json("c", "/gone/c", R"(, "name": "Cee", "version": "1.2.3", "installDir": "")"));
  // "b" records no installation time, so its row must show this file time: 1,600,000,000 seconds
  // after the epoch is 2020-09-13T12:26:40Z.
  set_mtime(manifest_path(user_apps(), "b"), 1'600'000'000);
  // "b" has no size here and must show 0. "other" belongs to no row and must not create one.
  put(dirs.sizes_file(), R"({"a": 10, "kestro/p1": 7, "other": 3})");
  // A bare folder is enough for a plugin row; with nothing inside to describe it, the name is the
  // folder's and the version 0.0.0.
  fs::create_directories(dirs.plugins_dir() / "kestro/p1");

  const auto rs = rows();
  ASSERT_EQ(rs.size(), 4u);
  const InstalledApp& a = rs[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.version, "");
  EXPECT_EQ(a.channel, "stable");
  EXPECT_FALSE(a.requiresClose);
  EXPECT_EQ(a.installedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(a.installedSizeBytes, 10u);
  EXPECT_EQ(a.installPath, (tmp / "bin/a").native());
  const InstalledApp& b = rs[1];
  EXPECT_EQ(b.channel, "beta");
  EXPECT_TRUE(b.requiresClose);
  EXPECT_EQ(b.installedAt, "2020-09-13T12:26:40Z");
  EXPECT_EQ(b.installedSizeBytes, 0u);
  const InstalledApp& c = rs[2];
  EXPECT_EQ(c.name, "Cee");
  EXPECT_EQ(c.version, "1.2.3");
  // The empty installDir does not count as a folder, so the install path is the parent of /gone/c
  // even though neither exists.
  EXPECT_EQ(c.installPath, "/gone");
  EXPECT_EQ(c.exePath, "/gone/c");
  const InstalledApp& p = rs[3];
  EXPECT_EQ(p.id, "p1");
  EXPECT_EQ(p.hostAppId, "kestro");
  EXPECT_EQ(p.installedSizeBytes, 7u);
  EXPECT_EQ(p.exePath, "");
  EXPECT_EQ(p.installPath, (dirs.plugins_dir() / "kestro/p1").native());

  // Comparing the dumped text also fixes the key order, which comparing parsed values would not.
  // The folder is pasted in unescaped, so the temporary path must hold no character that JSON
  // escapes.
  EXPECT_EQ(installed_app_to_value(p).dump(),
            R"({"id":"p1","name":"p1","version":"0.0.0","channel":"stable","installPath":")" +
                (dirs.plugins_dir() / "kestro/p1").native() +
                R"(","exePath":"","installedSizeBytes":7,"installedAt":")" + p.installedAt +
                R"(","running":false,"requiresClose":true,"hostAppId":"kestro"})");
  EXPECT_FALSE(installed_app_to_value(a).contains("hostAppId"));
}

// Each case is asked twice, through the list and through is_process_running, because the two build
// their comparison separately and must agree.
TEST_F(RegistryTest, RunningIsAnExactPathMatch) {
  const fs::path exe = put_exe(tmp / "bin/App/app");
  put(manifest_path(user_apps(), "app"), manifest_json("app", exe));
  struct Case {
    std::string name;
    std::vector<platform::ProcessInfo> processes;
    bool running;
  };
  const Case cases[] = {
      {"same path", {{10, exe}}, true},
      {"differs in letter case", {{10, tmp / "bin/app/app"}}, false},
      {"copy in another folder", {{10, tmp / "copy/App/app"}}, false},
      {"exe unknown", {{10, std::nullopt}}, false},
      {"nothing runs", {}, false},
  };
  for (const auto& c : cases) {
    processes->set_processes(c.processes);
    EXPECT_EQ(rows().at(0).running, c.running) << c.name;
    EXPECT_EQ(is_process_running(*state->process_table, exe), c.running) << c.name;
  }

  // A link to the executable names the same running program.
  fs::create_symlink(exe, tmp / "link");
  // Two processes of one program must both be returned, though the question is asked through the
  // link.
  processes->set_processes({{10, exe}, {11, exe}});
  auto pids = pids_of_exe(*state->process_table, tmp / "link");
  // The order of the ids is not promised, so they are sorted before comparing.
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<int>{10, 11}));
}

// The process list does contain the executable, so a false answer can only come from the lock.
TEST_F(RegistryTest, PoisonedProcessTableCountsAsNothingRunning) {
  const fs::path exe = put_exe(tmp / "bin/app");
  put(manifest_path(user_apps(), "app"), manifest_json("app", exe));
  processes->set_processes({{10, exe}});
  // The exception leaves the block while the lock is held, and unwinding through the holder is
  // what poisons it.
  try {
    auto access = state->process_table->entries.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->process_table->entries.poisoned());
  EXPECT_FALSE(rows().at(0).running);
  EXPECT_FALSE(is_process_running(*state->process_table, exe));
  EXPECT_FALSE(refresh_process_table(*state->process_table));
}

// A broken manifest is never silent, in either folder, and the file is left as it is.
TEST_F(RegistryTest, BrokenManifestsAreLoggedInBothFoldersAndLeftInPlace) {
  put(machine_apps() / "bad.json", "{");
  put(user_apps() / "bad.json", "{");
  // Valid JSON with a number where the path belongs: it fails on the field type, whereas bad.json
  // fails in the parser.
  put(user_apps() / "wrong.json", R"({"id": "wrong", "exe": 5})");
  EXPECT_TRUE(rows().empty());
  // Only the machine-wide warnings travel in the scan result and take the form "code: path
  // (message)". The merge does not pass on those of the per-user folder, so their log lines have
  // other wording.
  const auto machine = log_lines_with("[warn] core: E-INST-002: ");
  ASSERT_EQ(machine.size(), 1u);
  EXPECT_NE(machine[0].find((machine_apps() / "bad.json").native() + " (manifest JSON: "), std::string::npos)
      << machine[0];
  for (const char* name : {"bad.json", "wrong.json"}) {
    const auto user =
        log_lines_with("[warn] core: manifest " + (user_apps() / name).native() + " cannot be used: E-INST-002: ");
    EXPECT_EQ(user.size(), 1u) << name;
  }
  EXPECT_EQ(slurp(user_apps() / "bad.json"), "{");
}

// Both manifests name the same existing executable, so the machine-wide one would win the merge if
// it were accepted. The name "mine" therefore shows that it was skipped.
TEST_F(RegistryTest, UntrustedMachineWideManifestsAreSkipped) {
  const fs::path exe = put_exe(tmp / "bin/app");
  put(manifest_path(machine_apps(), "app"), manifest_json("app", exe, R"(, "name": "planted")"));
  ::chmod(manifest_path(machine_apps(), "app").c_str(), 0666);
  put(manifest_path(user_apps(), "app"), manifest_json("app", exe, R"(, "name": "mine")"));
  const auto rs = rows();
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].name, "mine");
  const auto warned = log_lines_with("[warn] core: E-INST-002: " + manifest_path(machine_apps(), "app").native() +
                                     " (untrusted manifest ");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("writable by group or others (mode 0666)"), std::string::npos) << warned[0];
}

// The emitter keeps every payload, so the counts show which of the three scans sent an event.
TEST_F(RegistryTest, RescanEmitsTheRowsOrLogsTheFailure) {
  rescan_installed_apps(*state);
  auto payloads = emitter->payloads("platform://installed-apps-changed");
  ASSERT_EQ(payloads.size(), 1u);
  // The first scan finds nothing and still emits, so listeners can clear their list.
  EXPECT_EQ(payloads[0], nlohmann::json::array());

  put(manifest_path(user_apps(), "a"), manifest_json("a", put_exe(tmp / "bin/a")));
  rescan_installed_apps(*state);
  payloads = emitter->payloads("platform://installed-apps-changed");
  ASSERT_EQ(payloads.size(), 2u);
  ASSERT_EQ(payloads[1].size(), 1u);
  EXPECT_EQ(payloads[1][0]["exePath"], (tmp / "bin/a").native());

  // A machine-wide apps folder that cannot be listed.
  fs::remove_all(machine_apps());
  // A regular file where the folder should be makes the listing fail; simply removing the folder
  // would count as empty.
  put(machine_apps(), "not a folder");
  rescan_installed_apps(*state);
  // Still two payloads: the failed scan adds a log line and no event.
  EXPECT_EQ(emitter->payloads("platform://installed-apps-changed").size(), 2u);
  EXPECT_EQ(log_lines_with("[warn] core: installed scan: E-INST-001: read " + machine_apps().native() + ": ").size(),
            1u);
}

TEST_F(RegistryTest, SizeMapReading) {
  struct Case {
    std::optional<std::string> text;
    SizeMap expected;
  };
  // The second case holds the largest 64-bit unsigned value, 2^64 - 1, which must survive
  // unrounded. The mixed cases show that one bad size also drops the valid "a".
  const Case cases[] = {
      {std::nullopt, {}},
      {R"({"a": 1, "h/p": 18446744073709551615})", {{"a", 1}, {"h/p", 18446744073709551615u}}},
      {R"({})", {}},
      {R"([1])", {}},
      {R"({"a": 1, "b": -1})", {}},
      {R"({"a": 1, "b": 1.5})", {}},
      {R"({"a": "1"})", {}},
      {"{", {}},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case, so that a case without text really meets a missing
    // file.
    fs::remove(dirs.sizes_file());
    if (c.text) put(dirs.sizes_file(), *c.text);
    EXPECT_EQ(read_sizes(dirs.local), c.expected) << c.text.value_or("(none)");
  }
}

TEST_F(RegistryTest, ListCommandAnswersTheRowsOrTheError) {
  // The command hands its scan to the state's runtime, so the runtime must be set up before the
  // first call.
  use_runtime();
  put(manifest_path(user_apps(), "a"), manifest_json("a", put_exe(tmp / "bin/a")));
  auto listed = runtime->block_on(platform_list_installed_apps(*state));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->is_array());
  EXPECT_EQ((*listed)[0]["id"], "a");

  // The same command is asked again with a broken folder, to show that the scan's error code
  // reaches the caller unchanged.
  fs::remove_all(machine_apps());
  put(machine_apps(), "");
  auto failed = runtime->block_on(platform_list_installed_apps(*state));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E-INST-001");
}

}  // namespace
}  // namespace orvane
