/*
 * Runs the manifest code against real files and folders and checks the results, the bytes on disk
 * and the log. Several tests walk a table of cases and name the failing case in the message.
 * Writing and write-back tests use plain temporary folders; repair, discovery and lookup tests use
 * the AppsTest fixture, whose folders, environment, clock and state persist across the rounds of
 * one test, so leftovers of an earlier round have to be removed first.
 */
#include "apps/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "apps/test_fixture.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::AppsTest;
using testing::put;
using testing::slurp;

// Only the start of a reader message is compared, but the two messages built by parse_manifest
// itself are compared in full. A repeated key and text after the object are errors, while an
// unknown key is accepted.
TEST(ParseManifestTest, CasesOfTheFileFormat) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses; else the message's start
  };
  // The null rows differ by key: null leaves out name and uninstall but is an error for plugins
  // and bundle. An id of blanks counts as missing, while "a b" is present but not a valid id.
  const Case cases[] = {
      {R"({"id":"a","exe":"/x"})", ""},
      {R"(  {"id":"a","exe":"/x","futureKey":{"deep":[1]}}  )", ""},
      {R"({"id":"a","exe":"/x","uninstall":null,"name":null})", ""},
      {R"({"id":"a","exe":"/x","plugins":null})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x","bundle":null})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x","bundle":"yes"})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x","requiresClose":1})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x","uninstall":{"args":"/S"}})", "manifest JSON: "},
      {R"({"id":"a"})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x","id":"b"})", "manifest JSON: "},
      {R"({"id":"a","exe":"/x"} {})", "manifest JSON: "},
      {R"(["a","b","c","/x"])", "manifest JSON: "},
      {"not json", "manifest JSON: "},
      {R"({"id":"   ","exe":"/x"})", "manifest lacks id or exe"},
      {R"({"id":"a","exe":""})", "manifest lacks id or exe"},
      {R"({"id":"../x","exe":"/x"})", "invalid app id \"../x\""},
      {R"({"id":"a b","exe":"/x"})", "invalid app id \"a b\""},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.text << " -> " << m.error();
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_EQ(m.error().code, "E-INST-002") << c.text;
      EXPECT_TRUE(m.error().message.starts_with(c.error)) << c.text << " -> " << m.error().message;
      if (c.error == "manifest lacks id or exe" || c.error.starts_with("invalid")) {
        EXPECT_EQ(m.error().message, c.error);
      }
    }
  }
}

TEST(ParseManifestTest, ValuesAreKeptAsRead) {
  // The line break inside the raw string is plain JSON white space. The leading blanks in name and
  // exe must survive, because trimming is used only to test for empty values.
  auto m = parse_manifest(R"({"id":"kestro","name":" K ","exe":" /opt/k/K.exe","plugins":[1,{"b":2,"a":1},null],
    "uninstall":{"exe":"u.exe"},"requiresClose":false,"bundle":true})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, " K ");
  EXPECT_EQ(m->exe, " /opt/k/K.exe");
  EXPECT_EQ(m->plugins.size(), 3u);
  EXPECT_EQ(m->uninstall, (UninstallSpec{"u.exe", std::nullopt}));
  EXPECT_EQ(m->requiresClose, false);
  EXPECT_TRUE(m->bundle);
  EXPECT_FALSE(m->installDir.has_value());
}

TEST(WriteManifestTest, LayoutKeyOrderAndBundleFlag) {
  testing::TempDir tmp;
  Manifest m;
  m.id = "vantel";
  m.name = "Vantel";
  m.exe = "/opt/v/vantel.exe";
  m.requiresClose = true;
  m.uninstall = UninstallSpec{"/opt/v/uninstall.exe", std::nullopt};
  // The object is built with b before a, but nlohmann::json keeps keys sorted, so the expected
  // text has a first.
  m.plugins = {nlohmann::json(1), nlohmann::json::object({{"b", 2}, {"a", 1}})};
  ASSERT_TRUE(write_manifest(tmp / "vantel.json", m));
  // The text must match byte for byte, including the two-space indent and the missing newline at
  // the end.
  EXPECT_EQ(slurp(tmp / "vantel.json"),
            "{\n"
            "  \"id\": \"vantel\",\n"
            "  \"name\": \"Vantel\",\n"
            "  \"version\": null,\n"
            "  \"exe\": \"/opt/v/vantel.exe\",\n"
            "  \"icon\": null,\n"
            "  \"installedAt\": null,\n"
            "  \"installDir\": null,\n"
            "  \"channel\": null,\n"
            "  \"requiresClose\": true,\n"
            "  \"singleInstance\": null,\n"
            "  \"uninstall\": {\n"
            "    \"exe\": \"/opt/v/uninstall.exe\",\n"
            "    \"args\": null\n"
            "  },\n"
            "  \"plugins\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": 1,\n"
            "      \"b\": 2\n"
            "    }\n"
            "  ]\n"
            "}");

  // The bundle key appears only when true; a rewrite drops unknown keys and a false bundle.
  auto parsed = parse_manifest(R"({"id":"a","exe":"/x","extra":1,"bundle":false})");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(write_manifest(tmp / "a.json", *parsed));
  const std::string text = slurp(tmp / "a.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("bundle"), std::string::npos);
  EXPECT_NE(text.find("\"plugins\": []"), std::string::npos);
  parsed->bundle = true;
  ASSERT_TRUE(write_manifest(tmp / "a.json", *parsed));
  EXPECT_TRUE(slurp(tmp / "a.json").ends_with("\"plugins\": [],\n  \"bundle\": true\n}"));
  EXPECT_EQ(parse_manifest(slurp(tmp / "a.json")), *parsed);

  // Text that is not UTF-8 cannot be written; nothing is left behind.
  parsed->name = std::string("\xff");
  // The byte 0xff occurs in no UTF-8 text. The failure comes while the text is built, before the
  // target path is touched.
  auto bad = write_manifest(tmp / "b.json", *parsed);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("serialize: ")) << bad.error().message;
  EXPECT_FALSE(fs::exists(tmp / "b.json"));
}

TEST(AppInstallPathTest, Cases) {
  struct Case {
    std::optional<std::string> install_dir;
    std::string exe;
    std::string expected;
  };
  // An empty installDir falls back to the folder of exe like an absent one, but blanks around a
  // path are kept. A bare "a.exe" has no folder and gives an empty path.
  const Case cases[] = {
      {"/opt/a", "/elsewhere/a.exe", "/opt/a"}, {" /opt/a ", "/x/a.exe", " /opt/a "}, {"", "/x/y/a.exe", "/x/y"},
      {std::nullopt, "/x/y/a.exe", "/x/y"},     {std::nullopt, "a.exe", ""},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.installDir = c.install_dir;
    m.exe = c.exe;
    EXPECT_EQ(app_install_path(m), fs::path(c.expected)) << c.exe;
  }
}

class InstallRootsTest : public AppsTest {};

TEST_F(InstallRootsTest, SettingHomeAndNeverDownloads) {
  struct Case {
    std::optional<std::string> settings;  // settings.json text
    bool home;
    std::vector<std::string> setting_root;  // expected second root(s)
  };
  // A missing file and one that is not JSON both give the root "/opt/orvane", while a blank,
  // numeric or null setting adds no root at all.
  const Case cases[] = {
      {std::nullopt, true, {"/opt/orvane"}},
      {R"({"storage.install_dir": "  /data/apps \t"})", true, {"/data/apps"}},
      {R"({"storage.install_dir": "   "})", true, {}},
      {R"({"storage.install_dir": 7})", false, {}},
      {R"({"storage.install_dir": null})", true, {}},
      {"not json", false, {"/opt/orvane"}},
  };
  for (const auto& c : cases) {
    // The same state serves all rounds, so install_roots has to see the new settings file and HOME
    // on each call.
    fs::remove(dirs.settings_file());
    if (c.settings) put(dirs.settings_file(), *c.settings);
    if (c.home) {
      env->set("HOME", home().native());
    } else {
      env->unset("HOME");
    }
    std::vector<fs::path> expected{user_apps()};
    for (auto& r : c.setting_root) expected.emplace_back(r);
    if (c.home) {
      expected.push_back(programs() / "apps");
      expected.push_back(programs());
    }
    EXPECT_EQ(install_roots(*state), expected) << c.settings.value_or("(no file)");
  }
}

class RepairTest : public AppsTest {
 protected:
  std::vector<fs::path> roots() const { return {user_apps(), tmp / "setting", programs() / "apps", programs()}; }
};

// Each round starts with bundle true, then checks the path found, the folder recorded and whether
// the flag survived. It survives in the install folder and in "<root>/<id>", and is cleared in a
// root, even when the manifest names that root as its own folder.
TEST_F(RepairTest, FindsTheExecutableAndKeepsBundleOnlyForTheAppsOwnFolder) {
  struct Case {
    std::string name;
    std::string id;
    std::string exe;                         // manifest exe
    std::optional<std::string> install_dir;  // manifest installDir
    std::vector<fs::path> files;             // executables present
    std::optional<fs::path> found;           // expected new exe
    bool bundle_after;
  };
  const fs::path own = tmp / "own";
  // With exe "/gone/app" and no installDir the first folder tried is /gone, then "<root>/app" and
  // the root itself for each root in turn. So tmp/setting/app is reached before
  // programs()/apps/app in the case with two copies.
  const Case cases[] = {
      {"present exe is left alone", "app", (own / "app").native(), std::nullopt, {own / "app"}, std::nullopt, true},
      {"own install folder", "app", "/gone/app", own.native(), {own / "app"}, own / "app", true},
      {"root/id", "app", "/gone/app", std::nullopt, {programs() / "apps/app/app"}, programs() / "apps/app/app", true},
      {"earlier root wins",
       "app",
       "/gone/app",
       std::nullopt,
       {programs() / "apps/app/app", tmp / "setting/app/app"},
       tmp / "setting/app/app",
       true},
      {"install root itself is shared",
       "app",
       "/gone/app",
       std::nullopt,
       {programs() / "app"},
       programs() / "app",
       false},
      {"own folder that is a root is shared",
       "app",
       "/gone/app",
       programs().native(),
       {programs() / "app"},
       programs() / "app",
       false},
      {"known app's other name",
       "kestro",
       "/gone/K.exe",
       std::nullopt,
       {user_apps() / "kestro/kestro.exe"},
       user_apps() / "kestro/kestro.exe",
       true},
      {"other names only for known apps",
       "app",
       "/gone/K.exe",
       std::nullopt,
       {user_apps() / "app/kestro.exe"},
       std::nullopt,
       true},
      {"nothing found", "app", "/gone/app", std::nullopt, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Files of an earlier case could be found by a later one. Removing home() also removes
    // programs(), which lies below it.
    fs::remove_all(tmp / "own");
    fs::remove_all(user_apps());
    fs::remove_all(tmp / "setting");
    fs::remove_all(home());
    for (const auto& f : c.files) put_exe(f);
    Manifest m;
    m.id = c.id;
    m.exe = c.exe;
    m.installDir = c.install_dir;
    m.bundle = true;
    const Manifest before = m;
    const bool changed = repair_manifest_exe(m, roots());
    EXPECT_EQ(changed, c.found.has_value()) << c.name;
    if (c.found) {
      EXPECT_EQ(m.exe, c.found->native()) << c.name;
      EXPECT_EQ(m.installDir, c.found->parent_path().native()) << c.name;
    } else {
      EXPECT_EQ(m, before) << c.name;
    }
    EXPECT_EQ(m.bundle, c.bundle_after) << c.name;
  }
}

TEST_F(RepairTest, LinksAreNeverTakenAsExecutables) {
  // The target is a real program outside all roots; only the link lies where the search looks, so
  // a repair could come from the link alone.
  put_exe(tmp / "elsewhere/app");
  fs::create_directories(user_apps() / "app");
  fs::create_symlink(tmp / "elsewhere/app", user_apps() / "app/app");
  Manifest m;
  m.id = "app";
  m.exe = "/gone/app";
  EXPECT_FALSE(repair_manifest_exe(m, roots()));
}

TEST_F(RepairTest, DiscoveryOfKnownApplications) {
  // Found in the Programs folder's apps folder.
  put_exe(programs() / "apps/kestro/KESTRO.exe");
  auto k = discover_known_app("kestro", roots(), *clock);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->name, "KESTRO");
  EXPECT_EQ(k->version, "0.1.1");
  EXPECT_EQ(k->channel, "stable");
  EXPECT_EQ(k->requiresClose, true);
  EXPECT_EQ(k->installedAt, "2023-11-14T22:13:20Z");
  EXPECT_EQ(k->exe, (programs() / "apps/kestro/KESTRO.exe").native());
  EXPECT_EQ(k->installDir, (programs() / "apps/kestro").native());
  EXPECT_TRUE(k->bundle);

  // Found loose in the Programs folder: a shared folder, never the app's own.
  put_exe(programs() / "Vantel.exe");
  // The name vantel.exe is tried first and is not there, so the second name, Vantel.exe, matches
  // in the root itself. That folder is a root, which clears bundle.
  auto v = discover_known_app("vantel", roots(), *clock);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exe, (programs() / "Vantel.exe").native());
  EXPECT_FALSE(v->bundle);

  // The Downloads folder is no source of executables; unknown ids are never discovered.
  fs::remove_all(home());
  put_exe(home() / "Downloads/KESTRO.exe");
  EXPECT_FALSE(discover_known_app("kestro", install_roots(*state), *clock));
  // The file lies just where a repair for the id "other" would look, so the empty result comes
  // from the unknown id.
  put_exe(user_apps() / "other/other.exe");
  EXPECT_FALSE(discover_known_app("other", roots(), *clock));
}

class LookupTest : public AppsTest {
 protected:
  std::optional<Manifest> lookup(std::string_view id) { return lookup_app_manifest(*state, id); }
};

TEST_F(LookupTest, ChoiceBetweenTheTwoCopies) {
  // Neither folder is a root or holds a program at first, so nothing can be repaired and no file
  // is written while the choice is tested.
  const fs::path m_exe = tmp / "m/app", u_exe = tmp / "u/app";
  const std::string machine = manifest_json("app", m_exe, R"(, "name": "machine")");
  const std::string user = manifest_json("app", u_exe, R"(, "name": "user")");
  put(manifest_path(machine_apps(), "app"), machine);
  put(manifest_path(user_apps(), "app"), user);

  // Both missing: the machine-wide copy, unchanged files.
  EXPECT_EQ(lookup("app")->name, "machine");
  // Only the per-user executable exists: the per-user copy.
  put_exe(u_exe);
  EXPECT_EQ(lookup("app")->name, "user");
  // Both exist: the machine-wide copy.
  put_exe(m_exe);
  EXPECT_EQ(lookup("app")->name, "machine");
  EXPECT_EQ(slurp(manifest_path(machine_apps(), "app")), machine);
  EXPECT_EQ(slurp(manifest_path(user_apps(), "app")), user);

  // Only one copy: that one; an unreadable copy counts as none.
  fs::remove(manifest_path(machine_apps(), "app"));
  // A folder in the file's place can be opened but is no regular file, so the machine-wide copy is
  // refused and the per-user one is used.
  fs::create_directory(manifest_path(machine_apps(), "app"));
  EXPECT_EQ(lookup("app")->name, "user");
  EXPECT_FALSE(lookup("nothing"));
}

TEST_F(LookupTest, RepairIsWrittenToBothFolders) {
  // Only the machine-wide copy exists. The repair rewrites it and creates the per-user one,
  // because its snapshot says absent and the file is still absent.
  put(manifest_path(machine_apps(), "app"), manifest_json("app", "/gone/app", R"(, "extra": 1)"));
  put_exe(user_apps() / "app/app");
  auto m = lookup("app");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exe, (user_apps() / "app/app").native());
  for (const auto& dir : {machine_apps(), user_apps()}) {
    auto stored = read_app_manifest(dir, "app");
    ASSERT_TRUE(stored && *stored) << dir;
    EXPECT_EQ(**stored, *m) << dir;
    // Both files are written from the Manifest record, which has no place for unknown keys.
    EXPECT_EQ(slurp(manifest_path(dir, "app")).find("extra"), std::string::npos);
  }
}

TEST_F(LookupTest, DiscoveryFromAnInstallRootWritesNothing) {
  put_exe(programs() / "apps/kestro/KESTRO.exe");
  auto m = lookup("kestro");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exe, (programs() / "apps/kestro/KESTRO.exe").native());
  EXPECT_FALSE(fs::exists(manifest_path(machine_apps(), "kestro")));
  EXPECT_FALSE(fs::exists(manifest_path(user_apps(), "kestro")));

  // Not from Downloads.
  fs::remove_all(programs());
  put_exe(home() / "Downloads/KESTRO.exe");
  EXPECT_FALSE(lookup("kestro"));
}

TEST_F(LookupTest, UntrustedMachineWideManifestsAreSkippedWithAWarning) {
  const fs::path file = manifest_path(machine_apps(), "app");
  put_exe(tmp / "m/app");
  // With both programs present a trusted machine-wide copy would win, so the name "user" shows
  // that it was skipped.
  put_exe(tmp / "u/app");
  put(manifest_path(user_apps(), "app"), manifest_json("app", tmp / "u/app", R"(, "name": "user")"));

  struct Case {
    std::string name;
    std::function<void()> make;
  };
  // Mode 0646 adds write access for others and 0664 for the group; either bit is enough for a
  // refusal. Giving the file to uid 65534 needs the right to change owners, so that case depends
  // on the user running the test.
  const Case cases[] = {
      {"writable by others", [&] { ::chmod(file.c_str(), 0646); }},
      {"writable by the group", [&] { ::chmod(file.c_str(), 0664); }},
      {"owned by another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); }},
      {"a link",
       [&] {
         put(tmp / "real.json", manifest_json("app", tmp / "m/app", R"(, "name": "machine")"));
         fs::remove(file);
         fs::create_symlink(tmp / "real.json", file);
       }},
  };
  for (const auto& c : cases) {
    // Removing first discards the mode, owner or link left by the last case; writing through a
    // link would change its target instead.
    fs::remove(file);
    put(file, manifest_json("app", tmp / "m/app", R"(, "name": "machine")"));
    ::chmod(file.c_str(), 0644);
    ASSERT_EQ(lookup("app")->name, "machine") << c.name;  // trusted as it stands
    c.make();
    // Earlier cases have logged the same words, so only the increase is checked: one lookup, one
    // warning.
    const auto warned = log_lines_with("untrusted manifest").size();
    EXPECT_EQ(lookup("app")->name, "user") << c.name;
    EXPECT_EQ(log_lines_with("untrusted manifest").size(), warned + 1) << c.name;
    auto direct = read_app_manifest(machine_apps(), "app", ManifestFolder::machine_wide);
    // A missing file would give a result holding nothing, which still tests as true; false means
    // an error.
    EXPECT_FALSE(direct) << c.name;
  }
}

TEST_F(LookupTest, MachineWideParentIsNeverCreated) {
  // With the data folder gone, ensure_machine_wide_folder fails and the lookup skips that write
  // but still writes the per-user file.
  fs::remove_all(dirs.programData);
  put(manifest_path(user_apps(), "app"), manifest_json("app", "/gone/app"));
  put_exe(programs() / "apps/app/app");
  auto m = lookup("app");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exe, (programs() / "apps/app/app").native());
  EXPECT_FALSE(fs::exists(dirs.programData));
  EXPECT_EQ(read_app_manifest(user_apps(), "app")->value(), *m);

  // With the parent present, the apps folder itself is made.
  fs::create_directories(dirs.programData);
  EXPECT_TRUE(ensure_machine_wide_folder(machine_apps()));
  EXPECT_TRUE(fs::is_directory(machine_apps()));
}

TEST(ManifestWriteBackTest, AFreshManifestIsNeverOverwrittenByAStaleRepair) {
  testing::TempDir tmp;
  const fs::path file = tmp / "app.json";
  Manifest old_m = testing::manifest_of("app", "/old/app");
  ASSERT_TRUE(write_manifest(file, old_m));
  const ManifestSnapshot seen{ManifestSnapshot::Kind::present, slurp(file)};

  // Someone else writes a newer manifest after the scan read the file.
  Manifest fresh = testing::manifest_of("app", "/new/app");
  fresh.version = "2.0.0";
  ASSERT_TRUE(write_manifest(file, fresh));
  Manifest repaired = old_m;
  repaired.exe = "/found/app";
  // A lost race is a normal result, false rather than an error, and leaves the file untouched.
  EXPECT_EQ(write_manifest_if_unchanged(file, repaired, seen), Result<bool>(false));
  EXPECT_EQ(read_app_manifest(tmp.path(), "app")->value(), fresh);

  // Unchanged since reading: written. A file that appeared where none was: kept.
  const ManifestSnapshot now{ManifestSnapshot::Kind::present, slurp(file)};
  EXPECT_EQ(write_manifest_if_unchanged(file, repaired, now), Result<bool>(true));
  EXPECT_EQ(write_manifest_if_unchanged(file, fresh, ManifestSnapshot{}), Result<bool>(false));
  EXPECT_EQ(write_manifest_if_unchanged(file, fresh, {ManifestSnapshot::Kind::unknown, {}}), Result<bool>(false));
  EXPECT_EQ(read_app_manifest(tmp.path(), "app")->value(), repaired);
}

TEST(ManifestWriteBackTest, AFileThatIsNoManifestIsKeptAsideBeforeAWriteReplacesIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool by_write_back;  // replaced by the write-back of a scan that read it, else by a plain write
  };
  auto text = [](std::string t) { return [t](const fs::path& p) { put(p, t); }; };
  const Case cases[] = {
      {"not JSON", text("{oops"), false},
      {"not JSON, written back", text("{oops"), true},
      {"an invalid id", text(R"({"id":"../x","exe":"/x"})"), true},
      {"not UTF-8", text("{\"id\":\"caf\xe9\",\"exe\":\"/x\"}"), false},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path file = tmp / "app.json";
    c.make(file);
    const auto type = fs::symlink_status(file).type();
    // Only a regular file is read: reading the pipe would wait for a writer.
    const std::string before = type == fs::file_type::regular ? slurp(file) : "";
    const Manifest m = testing::manifest_of("app", "/found/app");
    if (c.by_write_back) {
      // The snapshot holds the broken text itself, so the file counts as unchanged and is
      // replaced.
      EXPECT_EQ(write_manifest_if_unchanged(file, m, {ManifestSnapshot::Kind::present, before}), Result<bool>(true))
          << c.name;
    } else {
      EXPECT_TRUE(write_manifest(file, m)) << c.name;
    }
    EXPECT_EQ(read_app_manifest(tmp.path(), "app")->value(), m) << c.name;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("app.json.corrupt-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    // The entry is moved rather than copied: a pipe stays a pipe and a folder stays a folder.
    EXPECT_EQ(fs::symlink_status(aside[0]).type(), type) << c.name;
    if (type == fs::file_type::regular) {
      EXPECT_EQ(slurp(aside[0]), before) << c.name;
    }
  }
  // A valid manifest is replaced without a copy.
  testing::TempDir tmp;
  ASSERT_TRUE(write_manifest(tmp / "app.json", testing::manifest_of("app", "/a")));
  ASSERT_TRUE(write_manifest(tmp / "app.json", testing::manifest_of("app", "/b")));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator{}), 1);
}

TEST(ManifestWriteBackTest, ConcurrentWritersLeaveOneWholeManifest) {
  testing::TempDir tmp;
  const fs::path file = tmp / "app.json";
  ASSERT_TRUE(write_manifest(file, testing::manifest_of("app", "/first")));
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const Manifest m = testing::manifest_of("app", "/w/" + std::to_string(i) + std::string(2000, 'x'));
      for (int n = 0; n < 20; ++n) {
        // Another thread may replace the file right after this read, so the write-back may return
        // true or false; ASSERT_TRUE on the result only demands that there was no error.
        const ManifestSnapshot seen{ManifestSnapshot::Kind::present, slurp(file)};
        // Odd threads write without a comparison and even ones write back, four of each, so both
        // kinds compete for the lock.
        if (i % 2) {
          ASSERT_TRUE(write_manifest(file, m));
        } else {
          ASSERT_TRUE(write_manifest_if_unchanged(file, m, seen));
        }
        // Reads take no lock: the atomic replacement alone has to ensure that a whole manifest is
        // seen at every moment.
        auto read = read_app_manifest(tmp.path(), "app");
        ASSERT_TRUE(read && *read) << (read ? "absent" : read.error().message);
      }
    });
  }
  for (auto& t : writers) t.join();
  std::size_t leftovers = 0;
  // Adds one for each entry that is not the manifest, such as a temporary file or a corrupt copy
  // set aside.
  for (const auto& e : fs::directory_iterator(tmp.path())) leftovers += e.path() != file;
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace orvane
