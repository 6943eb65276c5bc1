/*
 * Checks how launch options are decoded, which code and log line each refusal gives, what reaches
 * the spawn call, and where the loader library comes from. Most tests write a manifest and an
 * executable into the fixture's temporary folders, call launch_app or the restore directly, and
 * then read the recorded spawns, fetches and log lines. The shared-folder test needs a second user
 * and is skipped where it cannot act as one. The last test goes through the runtime to cover the
 * command body and the delayed rescan.
 */
#include "apps/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/registry.h"
#include "apps/test_fixture.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/test_other_user.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppsTest;
using testing::put;
using testing::slurp;

// Reports a single application as installing while any_job_installing answers true, so a launch of
// another id passes only if the check is made per application.
class InstallingJobs final : public JobServiceBase {
 public:
  explicit InstallingJobs(std::string id) : id_(std::move(id)) {}
  void on_network_online() override {}
  void on_network_metered() override {}
  bool is_app_installing(std::string_view app_id) override { return app_id == id_; }
  bool any_job_installing() override { return true; }

 private:
  std::string id_;
};

class LaunchTest : public AppsTest {
 protected:
  // Keeps just the JSON answer; a test that also needs `started` calls launch_app itself.
  json launch(std::string_view id, LaunchOptions options = {}) { return launch_app(*state, id, options).result; }
  static json failed(std::string_view code) { return json{{"ok", false}, {"errorCode", code}}; }
};

TEST(LaunchOptionsTest, DecodingFromTheInterface) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> args;
    bool throws;
  };
  // Unknown keys are ignored and an empty text stays an argument of its own, while one element of
  // the wrong type rejects the whole value.
  const Case cases[] = {
      {R"({})", std::nullopt, false},
      {R"({"args": null, "other": 1})", std::nullopt, false},
      {R"({"args": ["a", "two words", ""]})", std::vector<std::string>{"a", "two words", ""}, false},
      {R"({"args": "a"})", std::nullopt, true},
      {R"({"args": [1]})", std::nullopt, true},
      {R"([])", std::nullopt, true},
      {R"("x")", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const json j = json::parse(c.text);
    if (c.throws) {
      EXPECT_THROW((void)j.get<LaunchOptions>(), json::exception) << c.text;
    } else {
      EXPECT_EQ(j.get<LaunchOptions>().args, c.args) << c.text;
    }
  }
  EXPECT_EQ(json(LaunchOptions{{{"x"}}}).dump(), R"({"args":["x"]})");
}

// Walks through the refusals in the order in which launch_app makes its checks, so each case has
// to get past the ones before it.
TEST_F(LaunchTest, RefusalsAnswerTheirCodeAndLogWhy) {
  EXPECT_EQ(launch("ghost"), failed("E-MAIN-001"));
  EXPECT_EQ(log_lines_with("[warn] core: E-MAIN-001: manifest missing for ghost (apps_dir=" + machine_apps().native() +
                           ", local_apps_dir=" + user_apps().native() + ")")
                .size(),
            1u);
  // An id that could not name a manifest file reads nothing.
  put(tmp / "escape.json", manifest_json("escape", put_exe(tmp / "bin/escape")));
  // A manifest with a real executable lies outside the manifest folders, yet the path-like id is
  // answered like an unknown one.
  EXPECT_EQ(launch("../../escape"), failed("E-MAIN-001"));

  put(manifest_path(user_apps(), "a"), manifest_json("a", put_exe(tmp / "bin/a")));
  // Application "a" has a manifest and an executable, so only the running job can be the reason
  // for this refusal.
  state->jobs = std::make_shared<InstallingJobs>("a");
  EXPECT_EQ(launch("a"), failed("E-INST-013"));
  EXPECT_EQ(log_lines_with("[warn] core: E-INST-013: a is currently installing/updating").size(), 1u);
  // With the job moved to "b", both "vantel" and "a" get past the busy check and reach the later
  // ones.
  state->jobs = std::make_shared<InstallingJobs>("b");

  put(manifest_path(user_apps(), "vantel"),
      manifest_json("vantel", "/gone/vantel.exe", R"(, "installDir": "/go\"ne")"));
  // The installDir value contains a quote, which the log line must show escaped inside
  // Some("...").
  EXPECT_EQ(launch("vantel"), failed("E-INST-010"));
  EXPECT_EQ(
      log_lines_with(
          R"([warn] core: E-INST-010: executable missing for vantel at /gone/vantel.exe (install_dir=Some("/go\"ne")))")
          .size(),
      1u);

  // The spawn now fails with EACCES, whose number 13 and text end the log line below.
  processes->fail_spawn_with(EACCES);
  EXPECT_EQ(launch("a"), failed("E-INST-011"));
  EXPECT_EQ(
      log_lines_with("[warn] core: E-INST-011: start " + (tmp / "bin/a").native() + ": Permission denied (os error 13)")
          .size(),
      1u);
  // Neither the early refusals nor the failed spawn count as a started program.
  EXPECT_TRUE(processes->spawned().empty());
}

// With the install folder setting on a folder every local user may write, a program another
// user put there is neither recorded as an installed application nor started.
TEST_F(LaunchTest, AnotherUsersProgramInASharedFolderIsNeitherRecordedNorStarted) {
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  // The other user has to pass through the temporary folder and write into the shared one. chmod
  // sets these modes exactly, whatever the umask is.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_TRUE(set_setting(state->store, "storage.install_dir", shared.string()));
  const fs::path planted = shared / "kestro" / "KESTRO.exe";
  // The return value tells which step failed: 1 for the folder, 2 for the file; when all went well
  // it is the 0 from close.
  auto made = testing::run_as_other_user([&] {
    if (::mkdir(planted.parent_path().c_str(), 0755) != 0) return 1;
    const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    // The script line is exactly 10 bytes long, so a short write counts as a failure too.
    if (fd < 0 || ::write(fd, "#!/bin/sh\n", 10) != 10) return 2;
    return ::close(fd);
  });
  if (!made) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(*made, 0);

  // The listing comes across the program in the install folder and turns it down with a log line,
  // so afterwards there is neither a row nor a manifest for it.
  auto rows = list_installed_apps(*state);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_FALSE(fs::exists(manifest_path(user_apps(), "kestro")));
  EXPECT_EQ(log_lines_with("[warn] core: E-INST-002: " + planted.native() + " not taken as the program of kestro: " +
                           planted.native() + " belongs to another user (uid 65534)")
                .size(),
            1u);
  // No manifest was recorded, so the launch already stops at the lookup and never gets to look at
  // the program.
  EXPECT_EQ(launch("kestro"), failed("E-MAIN-001"));

  // A manifest that names the program outright does not get it started either.
  put(manifest_path(user_apps(), "kestro"), manifest_json("kestro", planted));
  // Lookup and existence check pass now, so the refusal comes from the check of the program
  // itself. It shares E-INST-011 with a failed spawn; the word "refused" in the log line tells the
  // two apart.
  EXPECT_EQ(launch("kestro"), failed("E-INST-011"));
  EXPECT_EQ(log_lines_with("[warn] core: E-INST-011: start " + planted.native() + ": refused: " + planted.native() +
                           " belongs to another user (uid 65534)")
                .size(),
            1u);
  EXPECT_TRUE(processes->spawned().empty());
}

TEST_F(LaunchTest, MissingExecutableIsNeverTakenFromDownloads) {
  const fs::path exe = user_apps() / "kestro/KESTRO.exe";
  put(manifest_path(user_apps(), "kestro"), manifest_json("kestro", exe));
  put_exe(home() / "Downloads/KESTRO.exe");
  // A file of the same name waits in Downloads, but the launch must neither start it nor copy it
  // to the path in the manifest.
  EXPECT_EQ(launch("kestro"), failed("E-INST-010"));
  EXPECT_FALSE(fs::exists(exe));
  EXPECT_EQ(
      log_lines_with("E-INST-010: executable missing for kestro at " + exe.native() + " (install_dir=None)").size(),
      1u);
  EXPECT_TRUE(processes->spawned().empty());
}

TEST_F(LaunchTest, StartsWithTheMarkerAndTheInterfacesArguments) {
  const fs::path exe = put_exe(tmp / "bin/app/app");
  put(manifest_path(user_apps(), "app"), manifest_json("app", exe));
  struct Case {
    LaunchOptions options;
    std::vector<std::string> args;
  };
  // Without options the marker stands alone; with them it stays in front, and "two words" remains
  // one argument despite its space.
  const Case cases[] = {
      {{}, {"--from-launcher"}},
      {{std::vector<std::string>{"--open", "two words"}}, {"--from-launcher", "--open", "two words"}},
  };
  for (const auto& c : cases) {
    const auto outcome = launch_app(*state, "app", c.options);
    EXPECT_EQ(outcome.result, (json{{"ok", true}}));
    EXPECT_TRUE(outcome.started);
    // Each round starts one program, so the last record belongs to the current case.
    const auto spawned = processes->spawned().back();
    EXPECT_EQ(spawned.program, exe);
    EXPECT_EQ(spawned.args, c.args);
    EXPECT_EQ(spawned.working_dir, exe.parent_path());
  }
  EXPECT_EQ(log_lines_with("[info] apps: installed.open {id: app, exe: " + exe.native() + "}").size(), 2u);
  // A job that is only downloading does not stand in the way.
  state->jobs = std::make_shared<InstallingJobs>("other");
  EXPECT_EQ(launch("app"), (json{{"ok", true}}));
}

TEST_F(LaunchTest, LoaderLibraryRestore) {
  const fs::path launcher_dir = tmp / "launcher";
  // The restore uses only the parent folder of this path, so no file named "orvane" has to exist
  // there.
  processes->set_own_executable(launcher_dir / "orvane");
  // The defaults describe a known application with no library in reach, so a case names only what
  // differs. An empty `expected` means that no library may exist afterwards, an empty `log` that
  // no line may be written.
  struct Case {
    std::string name;
    std::string id = "vantel";
    bool in_app_folder = false;
    bool in_launcher_dir = false;
    bool in_programs = false;
    bool can_verify = false;
    std::optional<std::string> download{};
    std::optional<std::string> expected{};  // the library's content afterwards
    std::string log{};
    bool fetched = false;
  };
  // The content shows which source was used: with copies in both the launcher's and the Programs
  // folder, "launcher" must win. Where signatures cannot be checked, a download is on offer but
  // `fetched` stays false, since the request itself must not be made.
  const Case cases[] = {
      {.name = "already there", .in_app_folder = true, .in_launcher_dir = true, .expected = "app"},
      {.name = "from the launcher's folder",
       .in_launcher_dir = true,
       .in_programs = true,
       .expected = "launcher",
       .log = "kestro: auto-restored WebView2Loader.dll from launcher directory"},
      {.name = "from the Programs folder",
       .in_programs = true,
       .expected = "programs",
       .log = "kestro: auto-restored WebView2Loader.dll from Programs directory"},
      {.name = "download cannot be verified here", .download = "signed"},
      {.name = "verified download",
       .can_verify = true,
       .download = "signed",
       .expected = "signed",
       .log = "kestro: downloaded WebView2Loader.dll from CDN",
       .fetched = true},
      {.name = "download failing the check", .can_verify = true, .download = "tampered", .fetched = true},
      {.name = "download failing", .can_verify = true, .fetched = true},
      {.name = "not a known application", .id = "other", .in_launcher_dir = true},
  };
  for (const auto& c : cases) {
    // The folders are wiped in each round, because a library left by an earlier case would end the
    // restore at once.
    fs::remove_all(tmp / "inst");
    fs::remove_all(launcher_dir);
    fs::remove_all(home());
    fetched.clear();
    const fs::path exe = put_exe(tmp / "inst" / c.id / "app.exe");
    const fs::path target = exe.parent_path() / "WebView2Loader.dll";
    if (c.in_app_folder) put(target, "app");
    if (c.in_launcher_dir) put(launcher_dir / "WebView2Loader.dll", "launcher");
    if (c.in_programs) put(programs() / "WebView2Loader.dll", "programs");
    // Content "signed" is what this check accepts, so "tampered" is fetched and then dropped.
    signatures = std::make_shared<platform::fake::FakeSignatureCheck>(c.can_verify, "signed");
    // A copy of the current ports with only the signature check exchanged, so the fixture's
    // process and fetch ports stay in use.
    AppsPorts p = apps_ports();
    p.signatures = signatures;
    ScopedAppsPorts scoped(p);
    fetch_body = c.download;
    // The log keeps growing over the cases, so new lines are counted from this point.
    const auto before = log_lines().size();

    restore_webview_loader(*state, c.id, exe);
    if (c.expected) {
      EXPECT_EQ(slurp(target), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(target)) << c.name;
    }
    // Attempts are counted, not successes: a failed or rejected download is still one fetch.
    EXPECT_EQ(fetched.size(), c.fetched ? 1u : 0u) << c.name;
    if (c.fetched) {
      EXPECT_EQ(fetched[0], kLoaderDownloadUrl) << c.name;
    }
    const auto lines = log_lines();
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), before) << c.name;
    } else {
      ASSERT_EQ(lines.size(), before + 1) << c.name;
      EXPECT_TRUE(lines.back().ends_with("[info] apps: " + c.log)) << lines.back();
    }
  }
}

TEST_F(LaunchTest, CommandAnswersAndRescansAfterAStart) {
  use_runtime();
  put(manifest_path(user_apps(), "app"), manifest_json("app", put_exe(tmp / "bin/app")));
  auto refused = runtime->block_on(platform_launch_app(*state, "ghost", std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, failed("E-MAIN-001"));

  // Run directly with 1 ms in place of the default 1500 ms. block_on returns once the rescan is
  // done, so its event can be read right away.
  runtime->block_on(rescan_after_launch_task(*state, std::chrono::milliseconds(1)));
  auto rows = emitter->payloads("platform://installed-apps-changed");
  // The single event is from the task just run; the refused launch before it started nothing and
  // so scheduled no rescan.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0]["id"], "app");
}

}  // namespace
}  // namespace orvane
