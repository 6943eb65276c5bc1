/*
 * Runs the autostart code against real files in a temporary configuration folder, with a fake
 * environment leading to it. Most tests put a file in place, call the code, then compare three
 * things: the returned status, the exact bytes left on disk and the number of log lines. The rest
 * check how the entry's path is found, how a program path is quoted and parsed back, and what the
 * launcher reports as its own path. A session and its log capture are made anew for each case, so
 * no file or log line carries over.
 */
#include "core/autostart.h"
#include "core/test_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/self_exe.h"

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using orvane::testing::LogCapture;
using orvane::testing::TempDir;
using platform::fake::FakeEnvironment;
using ::testing::SizeIs;

// The space in the folder name makes quoting matter: without quotes the program would end at
// "/opt/orvane".
constexpr std::string_view kExe = "/opt/orvane launcher/orvane";
constexpr std::string_view kExpectedExec = "\"/opt/orvane launcher/orvane\" --background";

// A session whose configuration folder is a temporary one.
struct Session {
  TempDir tmp;
  FakeEnvironment env;
  fs::path file;
  // HOME points into the temporary folder too, so a fallback to it could not reach the real user's
  // files. The entry file itself is not created here: a test starts with no entry until it calls
  // put or ensure.
  Session() {
    env.set("XDG_CONFIG_HOME", (tmp / "config").string());
    env.set("HOME", (tmp / "home").string());
    file = tmp / "config" / "autostart" / "orvane.desktop";
  }
  // A new entry object is made on each call, so successive calls share only the file.
  Result<AutostartStatus> ensure() { return ensure_autostart(*platform::xdg_autostart_entry(env), kExe); }
  AutostartStatus status() { return autostart_status(kExe, env); }
};

// Serves both as input and as the exact text a write must produce, so a change in the written
// layout has to be made here as well. `extra` follows the Exec line and must bring its own line
// ends.
std::string entry_with(std::string_view exec, std::string_view extra = "") {
  return "[Desktop Entry]\nType=Application\nName=orvane\nExec=" + std::string(exec) + "\n" + std::string(extra);
}

TEST(AutostartTest, AMissingEntryIsWrittenOnceAndThenLeftAlone) {
  Session s;
  LogCapture logs;
  // Reading the status of a missing entry is no failure: it is simply neither enabled nor switched
  // off.
  EXPECT_EQ(s.status(), (AutostartStatus{.enabled = false, .disabledByUser = false}));

  auto first = s.ensure();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (AutostartStatus{.enabled = true, .disabledByUser = false}));
  EXPECT_EQ(slurp(s.file), entry_with(kExpectedExec));
  EXPECT_THAT(logs.matching("autostart.repaired"), ::testing::ElementsAre("[info] core: autostart.repaired"));

  // The inode number tells a kept file from one replaced by a rename, which equal contents would
  // not show.
  struct stat before {};
  ASSERT_EQ(::stat(s.file.c_str(), &before), 0);
  auto again = s.ensure();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->enabled);
  struct stat after {};
  ASSERT_EQ(::stat(s.file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  // Still one line after two calls: the second found a matching entry and logged nothing.
  EXPECT_THAT(logs.matching("autostart.repaired"), SizeIs(1));
}

TEST(AutostartTest, AnEntryThatStartsSomethingElseIsRewritten) {
  // Each text misses the expected line in its own way: another path, different letter case, no
  // quotes, no --background, no Exec line, an Exec line under the wrong group, and an empty file.
  // None has a switch-off, so each must end enabled.
  const std::string cases[] = {
      entry_with("\"/old/place/orvane\" --background"),
      entry_with("\"/opt/orvane launcher/Orvane\" --background"),
      entry_with("/opt/orvane launcher/orvane --background"),
      entry_with("\"/opt/orvane launcher/orvane\""),
      "[Desktop Entry]\nType=Application\nName=orvane\n",
      "[Other Group]\nExec=" + std::string(kExpectedExec) + "\n",
      "",
  };
  for (const auto& old : cases) {
    SCOPED_TRACE(old);
    Session s;
    LogCapture logs;
    put(s.file, old);
    auto r = s.ensure();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (AutostartStatus{.enabled = true, .disabledByUser = false}));
    EXPECT_EQ(slurp(s.file), entry_with(kExpectedExec));
    EXPECT_THAT(logs.matching("autostart.repaired"), SizeIs(1));
  }
}

// Each set of switch lines runs twice, with a current and with an outdated Exec line, because only
// the outdated one leads to a rewrite. Either way the switch alone decides the status:
// "Hidden=true" gives enabled false and disabledByUser true even after the Exec line was repaired.
TEST(AutostartTest, TheUsersSwitchIsReadReportedAndKept) {
  struct Case {
    std::string switches;  // lines of the user's file after Exec
    bool off;
  };
  const Case cases[] = {
      {"Hidden=true\n", true},
      {"X-GNOME-Autostart-enabled=false\n", true},
      {"X-GNOME-Autostart-enabled = false\n", true},
      {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", false},
      {"Hidden=false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    for (bool stale : {false, true}) {
      Session s;
      LogCapture logs;
      // The Comment line shows what a rewrite keeps: it is gone from the file expected after a
      // repair, while the switch lines stay, down to the spaces around "=". An entry that already
      // matches keeps the Comment line too.
      const std::string user_file =
          entry_with(stale ? std::string("\"/old/orvane\" --background") : std::string(kExpectedExec),
                     "Comment=made by hand\n" + c.switches);
      put(s.file, user_file);
      auto r = s.ensure();
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (AutostartStatus{.enabled = !c.off, .disabledByUser = c.off}));
      if (stale) {
        // Rewritten with the switch lines exactly as the user left them.
        EXPECT_EQ(slurp(s.file), entry_with(kExpectedExec, c.switches));
        EXPECT_THAT(logs.matching("autostart.repaired"), SizeIs(1));
      } else {
        EXPECT_EQ(slurp(s.file), user_file);
        EXPECT_THAT(logs.matching("autostart.repaired"), SizeIs(0));
      }
      EXPECT_EQ(s.status(), *r);
    }
  }
}

TEST(AutostartTest, FailuresKeepTheirSystemTexts) {
  {
    Session s;
    // With a plain file at the folder's path the folder cannot be made, so the failure belongs to
    // the open step.
    put(s.tmp / "config" / "autostart", "a file where the folder belongs");
    auto r = s.ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "open Run key: Not a directory (os error 20)"));
  }
  {
    Session s;
    // Here the parent folder exists but a folder occupies the entry's own path, so the open step
    // passes and the write step fails.
    fs::create_directories(s.file / "inside");
    auto r = s.ensure();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "E-SYS-003");
    EXPECT_THAT(r.error().message, ::testing::StartsWith("write Run key: "));
    EXPECT_TRUE(fs::is_directory(s.file / "inside"));
    // An entry that cannot be read as a file still yields a status, not an error.
    EXPECT_EQ(s.status(), (AutostartStatus{.enabled = false, .disabledByUser = false}));
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.file.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST(AutostartTest, TheEntryFollowsTheXdgFolders) {
  TempDir tmp;
  FakeEnvironment env;
  env.set("HOME", (tmp / "home").string());
  EXPECT_EQ(platform::xdg_autostart_file(env), tmp / "home" / ".config" / "autostart" / "orvane.desktop");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, so the path stays
  // under HOME.
  env.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(platform::xdg_autostart_file(env), tmp / "home" / ".config" / "autostart" / "orvane.desktop");
  env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  EXPECT_EQ(platform::xdg_autostart_file(env), tmp / "cfg" / "autostart" / "orvane.desktop");
  ASSERT_TRUE(ensure_autostart(*platform::xdg_autostart_entry(env), kExe));
  EXPECT_TRUE(fs::exists(tmp / "cfg" / "autostart" / "orvane.desktop"));

  // With neither variable set there is no path, yet an entry object still exists; the problem
  // shows only when writing, as an error of the open step.
  FakeEnvironment nowhere;
  EXPECT_EQ(platform::xdg_autostart_file(nowhere), std::nullopt);
  auto r = ensure_autostart(*platform::xdg_autostart_entry(nowhere), kExe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::make("E-SYS-003", "open Run key: No such file or directory (os error 2)"));
}

TEST(AutostartTest, TheProgramPathIsQuotedForTheExecLine) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar sign, backtick
  // or backslash, and the desktop file's string rules then double each backslash. So a quote ends
  // up behind two backslashes, and a single backslash becomes two, then four. A percent sign is
  // doubled because it would otherwise begin a field code.
  const Case cases[] = {
      {"/usr/bin/orvane", R"("/usr/bin/orvane" --background)"},
      {"/home/a b/orvane", R"("/home/a b/orvane" --background)"},
      {"/x/say\"hi\"", R"("/x/say\\"hi\\"" --background)"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`" --background)"},
      {"/x/back\\slash", R"("/x/back\\\\slash" --background)"},
      {"/x/100%", R"("/x/100%%" --background)"},
      {"orvane", R"("orvane" --background)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_autostart_exec(c.path), c.exec) << c.path;
    // And read back to the program it starts.
    EXPECT_EQ(platform::exec_line_program(c.exec), c.path) << c.exec;
  }
  // Lines that this code would not write itself: an unquoted program ends at the first space, "\s"
  // stands for a space, and arguments after the program are dropped. An unclosed quote or an empty
  // line names no program.
  EXPECT_EQ(platform::exec_line_program("/usr/bin/orvane --background"), "/usr/bin/orvane");
  EXPECT_EQ(platform::exec_line_program(R"("/x/a\sb" %u)"), "/x/a b");
  EXPECT_EQ(platform::exec_line_program(R"("/x/open)"), std::nullopt);
  EXPECT_EQ(platform::exec_line_program(""), std::nullopt);
}

TEST(AutostartTest, ALauncherNotInstalledPerUserWritesNoEntryAndRemovesOnlyTheOnesRunsLikeItLeft) {
  TempDir tmp;
  // An installed launcher: "<root>/0.1.9/orvane" and "current" leading to its folder.
  const fs::path root = tmp / "opt" / "orvane-launcher";
  put(root / "0.1.9" / "orvane", "");
  // The link target is relative, so it resolves from `root` to "0.1.9".
  fs::create_directory_symlink("0.1.9", root / "current");
  const std::string build = (tmp / "clone" / "build" / "debug" / "app" / "orvane").string();
  put(build, "");
  struct Case {
    std::string what;
    std::optional<std::string> entry;
    bool removed;
  };
  // Removal depends on the program named, not on the switch: an entry for this build goes even
  // when switched off. The path under "deleted-clone" is never created, which makes it a program
  // that is gone, while "/bin/sh" belongs to something else and must survive.
  const std::vector<Case> cases{
      {"no entry", std::nullopt, false},
      {"this program's", entry_with(expected_autostart_exec(build)), true},
      {"this program's, switched off", entry_with(expected_autostart_exec(build), "Hidden=true\n"), true},
      {"a program that is gone", entry_with(expected_autostart_exec((tmp / "deleted-clone" / "orvane").string())),
       true},
      {"the installed launcher's", entry_with(expected_autostart_exec((root / "current" / "orvane").string())), false},
      {"another program's", entry_with("/bin/sh --background"), false},
      {"an entry that starts nothing", entry_with(""), false},
  };
  for (const auto& c : cases) {
    Session s;
    LogCapture logs;
    if (c.entry) put(s.file, *c.entry);
    auto status = remove_leftover_autostart(*platform::xdg_autostart_entry(s.env), build);
    ASSERT_TRUE(status) << c.what << ": " << status.error();
    // Never enabled for this program; a switch-off shows only while its entry stays.
    const bool switched_off = c.entry && !c.removed && c.entry->find("Hidden=true") != std::string::npos;
    EXPECT_EQ(*status, (AutostartStatus{.enabled = false, .disabledByUser = switched_off})) << c.what;
    if (!c.entry || c.removed) {
      EXPECT_FALSE(fs::exists(s.file)) << c.what;  // removed, and nothing written in its place
    } else {
      EXPECT_EQ(slurp(s.file), *c.entry) << c.what;
    }
    // Exactly one log line for a removal and none otherwise, so an entry left alone is also left
    // unreported.
    EXPECT_THAT(logs.matching("autostart: removed the entry left for "), SizeIs(c.removed ? 1 : 0)) << c.what;
  }
}

TEST(AutostartTest, TheLauncherPathIsThisProgram) {
  const auto exe = platform::current_executable();
  // The path has to be absolute, which rules out that the bare "orvane" fallback was compared.
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(launcher_exe_path(), exe->string());
  // Comparing the dumped text also fixes the key order; a plain nlohmann::json would sort
  // "disabledByUser" first.
  EXPECT_EQ(nlohmann::ordered_json(AutostartStatus{.enabled = false, .disabledByUser = true}).dump(),
            R"({"enabled":false,"disabledByUser":true})");
}

}  // namespace
}  // namespace orvane
