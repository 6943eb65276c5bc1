/*
 * Tests the runs with real processes: each test writes small shell scripts into a temporary folder
 * and starts them through the system process port, blocking on the runtime for the result. Scripts
 * report back through files holding their arguments or process ids, which the tests then compare
 * or look up in the system. The pure functions for verdicts, quoting and argument splitting are
 * checked with tables at the end.
 */
#include "jobs/installer.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jobs/jobs_test_support.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;

// The stream is a temporary, closed at the end of its statement; Linux refuses to execute a file
// that is still open for writing.
fs::path script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// A process that has ended but has not been reaped still has its /proc entry, with state Z after
// the name in parentheses, so that counts as gone too.
bool gone(pid_t pid) {
  return orvane::testing::eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  });
}

// Waits for the closing newline so that a half-written number is not parsed. Gives -1 when none
// arrives, which the callers catch with ASSERT_GT.
pid_t wait_for_pid(const fs::path& file) {
  pid_t pid = -1;
  orvane::testing::eventually([&] {
    const auto text = slurp(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  });
  return pid;
}

class InstallerTest : public ::testing::Test {
 protected:
  // Also runs after the test that shuts the runtime down itself, so a second shutdown must do no
  // harm.
  void TearDown() override { runtime_->shutdown(); }

  Result<std::int32_t> run(fs::path exe, std::string args, std::chrono::nanoseconds timeout = 10s,
                           std::string code = "E-UPD-033") {
    return runtime_->block_on(run_installer(
        *runtime_, processes_, InstallerRun{timeout, std::move(exe), std::move(args), std::move(code), {}}));
  }
  Result<std::int32_t> elevated(fs::path exe, std::string args, std::chrono::nanoseconds timeout = 10s) {
    return runtime_->block_on(
        run_elevated(*runtime_, processes_, InstallerRun{timeout, std::move(exe), std::move(args), "E-UPD-033", {}}));
  }
  // Uses a stand-in for the elevation command; it records its arguments, then runs `body`.
  void use_elevation(const std::string& body) {
    const auto fake = script(dir_ / "fake-elevate", "echo \"$@\" >> " + (dir_ / "elevate.log").string() + "\n" + body);
    // The command is the script plus one fixed flag, so bodies that go on to the program first
    // `shift` that flag away. Call this before the run, as it replaces the process port.
    processes_ = platform::system_processes({fake.string(), "--fake-flag"});
  }

  // Declared first and so destroyed last, after the runtime and the process port.
  orvane::testing::TempDir dir_;
  std::shared_ptr<Runtime> runtime_ = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<platform::ProcessPort> processes_ = platform::system_processes();
};

TEST_F(InstallerTest, ExitCodesAreMappedToTheInstallerCodes) {
  struct Case {
    int status;
    std::int32_t code;
  };
  // A script's exit status ends at 255, so larger installer codes have small statuses that stand
  // for them: 96 is read as 3010, while 2 stays 2.
  for (const auto& c : {Case{0, 0}, Case{2, 2}, Case{96, 3010}, Case{92, 1602}, Case{91, 1223}, Case{93, 1603}}) {
    const auto exe = script(dir_ / fmt::format("exit{}.sh", c.status), fmt::format("exit {}", c.status));
    auto r = run(exe, "/S");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.code) << c.status;
  }
  // The shell signals itself; SIGTERM is 15, so the expected code is 143.
  const auto killed = script(dir_ / "killed.sh", "kill -TERM $$");
  EXPECT_EQ(run(killed, "").value(), 128 + SIGTERM);
}

TEST_F(InstallerTest, ArgumentTextBecomesAnArgumentVector) {
  const auto out = dir_ / "args.txt";
  const auto exe = script(dir_ / "args.sh", "echo $# > " + out.string() + "\nfor a in \"$@\"; do echo \"[$a]\" >> " +
                                                out.string() + "; done");
  ASSERT_TRUE(run(exe, "   "));
  EXPECT_EQ(slurp(out), "0\n");
  // The quotes keep the path with a blank together, $(id) arrives unexpanded because no shell
  // reads the text, and \" becomes a plain quote, which makes five arguments.
  ASSERT_TRUE(run(exe, R"(/S --dir "C:\Program Files\x" $(id) a\"b)"));
  EXPECT_EQ(slurp(out), "5\n[/S]\n[--dir]\n[C:\\Program Files\\x]\n[$(id)]\n[a\"b]\n");
}

TEST_F(InstallerTest, StartFailures) {
  auto r = run(dir_ / "missing.exe", "/S");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-INST-011");
  EXPECT_EQ(r.error().message, "start " + (dir_ / "missing.exe").string() + ": No such file or directory (os error 2)");
}

TEST_F(InstallerTest, TimeOutEndsTheWholeGroup) {
  const auto pids = dir_ / "pids";
  // The process id is that of the background sleep, not of the script, so its end shows that the
  // time-out reached the whole group. The 300 ms limit appears as 0 whole seconds in the message.
  const auto exe = script(dir_ / "hang.sh", "sleep 300 &\necho $! > " + pids.string() + "\nwait");
  auto r = run(exe, "", 300ms, "E-INST-022");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E-INST-022");
  EXPECT_EQ(r.error().message, exe.string() + " did not finish in 0 s");
  const pid_t left_behind = wait_for_pid(pids);
  ASSERT_GT(left_behind, 0);
  EXPECT_TRUE(gone(left_behind));
}

TEST_F(InstallerTest, AChildLeftBehindDoesNotHoldTheRunUp) {
  const auto pids = dir_ / "pids";
  // The sleep outlasts the 60 s limit, so waiting for the child as well would give a time-out
  // instead of 3010.
  const auto exe = script(dir_ / "spawner.sh", "sleep 300 &\necho $! > " + pids.string() + "\nexit 96");
  EXPECT_EQ(run(exe, "", 60s).value(), 3010);
  const pid_t child = wait_for_pid(pids);
  ASSERT_GT(child, 0);
  // Installers may leave helpers running; a finished run does not touch them.
  EXPECT_EQ(::kill(child, 0), 0);
  ::kill(child, SIGKILL);
}

TEST_F(InstallerTest, AbandonedRunEndsItsProgram) {
  const auto pids = dir_ / "pids";
  const auto exe = script(dir_ / "hang.sh", "echo $$ > " + pids.string() + "\nsleep 300");
  auto handle = runtime_->spawn(run_installer(*runtime_, processes_, InstallerRun{300s, exe, "", "E-UPD-033", {}}));
  // The program must be running before the shutdown, or the test would prove nothing; the 300 s
  // limit rules out the time-out as the cause of its end.
  const pid_t pid = wait_for_pid(pids);
  ASSERT_GT(pid, 0);
  runtime_->shutdown();  // destroys the waiting task
  EXPECT_TRUE(gone(pid));
  EXPECT_THROW(handle.wait(), TaskAbandoned);
}

TEST_F(InstallerTest, ElevationFallbackForProgramsThatNeedIt) {
  use_elevation("shift\nexec \"$@\"");
  const auto marker = dir_ / "elevated";
  // The first run finds no marker, creates it and exits with 90, which is read as the need for
  // administrator rights. The second run, through the elevation command, finds the marker and
  // exits with 0.
  const auto exe =
      script(dir_ / "needs-root.sh", "[ -e " + marker.string() + " ] && exit 0\n: > " + marker.string() + "\nexit 90");
  EXPECT_EQ(run(exe, "/S").value(), 0);
  // A single line in the log shows that the command was used once, with the same program and
  // argument.
  EXPECT_EQ(slurp(dir_ / "elevate.log"), "--fake-flag " + exe.string() + " /S\n");
}

TEST_F(InstallerTest, AnArgumentVectorIsPassedAsItStands) {
  const auto out = dir_ / "args.txt";
  const auto exe = script(dir_ / "args.sh", "for a in \"$@\"; do echo \"[$a]\" >> " + out.string() + "; done");
  use_elevation("shift\nexec \"$@\"");
  // A folder name with quotes and blanks stays one argument: it cannot add arguments.
  InstallerRun run{10s, exe, "ignored", "E-UPD-033",
                   std::vector<std::string>{"--src", R"(/c/a" --job "x y)", "--job", "0a"}};
  // The text "ignored" must not show up in the output, because the argument list takes its place.
  ASSERT_TRUE(runtime_->block_on(run_elevated(*runtime_, processes_, run)));
  EXPECT_EQ(slurp(out), "[--src]\n[/c/a\" --job \"x y]\n[--job]\n[0a]\n");
}

TEST_F(InstallerTest, ElevatedRunsTellTheCommandsAnswersFromTheProgramsCode) {
  // Exits with its first argument, or 0 without one, so each case can choose the program's own
  // code.
  const auto exe = script(dir_ / "setup.sh", "exit ${1:-0}");
  struct Case {
    const char* name;
    const char* elevation;
    const char* args;
    std::string expected;
  };
  // Statuses 126 and 127 are the elevation command's own answers and become errors. A program's 91
  // comes through as the value 1223, even though that code also means a cancel.
  const Case cases[] = {
      {"consent", "shift\nexec \"$@\"", "96", "3010"},
      {"program's own 1223", "shift\nexec \"$@\"", "91", "1223"},
      {"refused", "exit 126", "", "E-UPD-041: administrator rights were refused"},
      {"not started", "exit 127", "",
       "E-INST-011: start elevated: " + exe.string() + " could not be started with administrator rights"},
  };
  for (const auto& c : cases) {
    use_elevation(c.elevation);
    auto r = elevated(exe, c.args);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().display(), c.expected) << c.name;
  }
  // Here the elevation command itself is missing, so the message carries the system's text and not
  // the program's path.
  processes_ = platform::system_processes({(dir_ / "no-such-elevator").string()});
  auto r = elevated(exe, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "E-INST-011: start elevated: No such file or directory (os error 2)");
}

TEST_F(InstallerTest, ElevatedTimeOutIsGivenUp) {
  const auto pids = dir_ / "pids";
  use_elevation("echo $$ > " + pids.string() + "\nsleep 300");
  auto r = elevated(dir_ / "setup.sh", "", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "E-UPD-033: elevated installer timed out");
  EXPECT_TRUE(elevated_run_may_still_run(r.error()));
  // The code is the same as above, so only the message tells an elevated time-out from an ordinary
  // one.
  EXPECT_FALSE(elevated_run_may_still_run(AppError::make("E-UPD-033", "x did not finish in 1 s")));
  // Here the elevation command is ours to end, so it is gone, and reaped later.
  const pid_t pid = wait_for_pid(pids);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST(InstallerVerdictTest, ExitCodesAsTheInstallerLogicJudgesThem) {
  // Anything outside the four named codes is a failure, including 137, which is 128 plus signal 9.
  const std::pair<std::int32_t, InstallerVerdict> cases[] = {
      {0, InstallerVerdict::succeeded},    {3010, InstallerVerdict::restart_needed},
      {1223, InstallerVerdict::cancelled}, {1602, InstallerVerdict::cancelled},
      {1, InstallerVerdict::failed},       {1641, InstallerVerdict::failed},
      {-1, InstallerVerdict::failed},      {137, InstallerVerdict::failed}};
  for (const auto& [code, verdict] : cases) {
    EXPECT_EQ(installer_verdict(code), verdict) << code;
    EXPECT_EQ(installer_succeeded(installer_verdict(code)), code == 0 || code == 3010) << code;
  }
}

TEST(PsQuote, DoublesEverySingleQuoteCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The escapes are UTF-8: E2 80 98 to E2 80 9B are the four curly single quotes and are doubled,
  // E2 80 9C is a double quote and stays, and a cut-off E2 80 passes through unchanged.
  const Case cases[] = {
      {"", ""},
      {"C:\\Program Files\\app\\setup.exe", "C:\\Program Files\\app\\setup.exe"},
      {"it's", "it''s"},
      {"''", "''''"},
      {"\xE2\x80\x98x\xE2\x80\x99", "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},
      {"\xE2\x80\x9C\"", "\xE2\x80\x9C\""},  // double quotes stay
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_quote(c.in), c.out) << c.in;
}

TEST(SplitArguments, WindowsCommandLineRules) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  };
  // Empty text gives no argument, but a pair of quotes gives one empty argument. In the last case
  // the single backslash makes the final quote literal, so the quoted part stays open to the end
  // of the text and the quote becomes part of the argument.
  const Case cases[] = {
      {"", {}},
      {"/S", {"/S"}},
      {"  --silent \t --repair  ", {"--silent", "--repair"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("")", {""}},
      {R"(a\\b)", {R"(a\\b)"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("say ""hi""")", {R"(say "hi")"}},
      {R"(/D="C:\Program Files\x\")", {R"(/D=C:\Program Files\x")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_arguments(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::jobs
