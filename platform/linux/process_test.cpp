/*
 * Runs small shell scripts through the real process port and checks what reaches them: arguments,
 * environment, descriptors, input and process group. The scripts write their findings to files in
 * a temporary folder, which are read only after the wait has reported the end, or polled for while
 * the script still runs. Time-outs, group kills and start errors follow, and the last test covers
 * the exit code table without starting a process.
 */
#include "platform/process.h"
#include "core/test_eventually.h"
#include "core/test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "platform/exit_codes.h"

namespace orvane::platform {
namespace {

using orvane::testing::slurp;

using namespace std::chrono_literals;

std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  // The stream is closed at the end of this statement; Linux refuses to execute a file that is
  // still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Signal 0 only tests whether the id exists, so a process that has ended but is not yet reaped
// still counts as alive.
bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Processes, ArgumentsArriveVerbatimWithoutAShell) {
  orvane::testing::TempDir dir;
  const auto out = dir / "args.txt";
  // The script takes its first argument as the output file and prints each of the others in
  // brackets on a line of its own, so split, joined or expanded arguments would show.
  const auto script =
      write_script(dir / "echo.sh", "out=$1; shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"");
  auto child = system_processes()->spawn(script, {out.string(), "a b", "$(touch /tmp/x)", "*", "'q'"});
  ASSERT_TRUE(child) << child.error().message();
  auto st = (*child)->wait_for(60s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, (ChildStatus{0, 0}));
  // The command substitution and the star come back as typed, which they would not if a shell had
  // read the command line.
  EXPECT_EQ(slurp(out), "[a b]\n[$(touch /tmp/x)]\n[*]\n['q']\n");
}

TEST(Processes, ProgramsDoNotInheritTheLauncherWebEngineSettings) {
  // The launcher's own page processes run without script compilers; the programs it starts keep
  // theirs, and the rest of the environment (the detached way of starting them: launcher_process_test).
  orvane::testing::TempDir dir;
  const auto out = dir / "env.txt";
  const auto script = write_script(dir / "env.sh", "env > \"$1\"");
  ::setenv("JSC_useJIT", "false", 1);
  ::setenv("ORVANE_TEST_KEPT", "kept", 1);
  // The environment is handed over during this call, so both variables can be removed right after
  // it without waiting for the program.
  auto child = system_processes()->spawn(script, {out.string()});
  ::unsetenv("JSC_useJIT");
  ::unsetenv("ORVANE_TEST_KEPT");
  ASSERT_TRUE(child) << child.error().message();
  auto st = (*child)->wait_for(60s);
  ASSERT_TRUE(st && *st);
  const std::string env = slurp(out);
  EXPECT_NE(env.find("ORVANE_TEST_KEPT=kept\n"), std::string::npos);
  EXPECT_EQ(env.find("JSC_useJIT"), std::string::npos);
}

TEST(Processes, OwnGroupNoInheritedDescriptorsAndNullInput) {
  orvane::testing::TempDir dir;
  const auto out = dir / "info.txt";
  // A descriptor without close-on-exec must not reach the program.
  const int opened = ::open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, which is the
  // kind of descriptor that would be inherited.
  const int leaked = ::fcntl(opened, F_DUPFD, 200);  // a number the listing itself never uses
  ::close(opened);
  ASSERT_GE(leaked, 200);
  const auto script =
      write_script(dir / "info.sh",
                   "{ ps -o pgid= -p $$ | tr -d ' '; echo $$; ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; "
                   "readlink /proc/$$/fd/0; } > " +
                       out.string());
  auto child = system_processes()->spawn(script, {});
  ASSERT_TRUE(child);
  auto st = (*child)->wait_for(60s);
  ::close(leaked);
  ASSERT_TRUE(st && *st);
  std::istringstream lines(slurp(out));
  std::string pgid, pid, fds, stdin_target;
  std::getline(lines, pgid);
  std::getline(lines, pid);
  std::getline(lines, fds);
  std::getline(lines, stdin_target);
  // Equal ids mean that the script leads its own group.
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(pid, std::to_string((*child)->pid()));
  // A space on both sides makes the search match whole numbers, so 200 is not found inside 1200.
  EXPECT_EQ((" " + fds).find(" " + std::to_string(leaked) + " "), std::string::npos) << fds;
  EXPECT_EQ(stdin_target, "/dev/null");
}

TEST(Processes, TimeOutThenGroupKillEndsLeftBehindChildren) {
  orvane::testing::TempDir dir;
  const auto pid_file = dir / "grandchild.pid";
  // The script starts a sleeper in the background, writes its id to the file and then waits, so
  // two processes of the group are alive at the kill.
  const auto script = write_script(dir / "hang.sh", "sleep 300 & echo $! > " + pid_file.string() + "\nwait");
  auto child = system_processes()->spawn(script, {});
  ASSERT_TRUE(child);
  auto st = (*child)->wait_for(200ms);
  ASSERT_TRUE(st);
  // An empty result without an error is the time-out.
  EXPECT_FALSE(*st);
  // The file may not be written yet when the 200 ms are over, so its content is waited for before
  // it is parsed.
  ASSERT_TRUE(orvane::testing::eventually([&] { return !slurp(pid_file).empty(); }));
  const pid_t grandchild = std::stoi(slurp(pid_file));
  EXPECT_TRUE(process_alive(grandchild));

  // The call returns an error code, so false stands for success.
  EXPECT_FALSE((*child)->kill_group());
  st = (*child)->wait_for(60s);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->signal, SIGKILL);
  EXPECT_TRUE((*child)->reaped());
  // The grandchild was re-parented and reaped by init after the kill.
  EXPECT_TRUE(orvane::testing::eventually([grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    // No readable stat file means the process is gone. A Z after the closing bracket of the
    // program name, as in "(sleep) Z 1", marks one that has ended and awaits its reaping, which is
    // enough here.
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }));
  // After the reap the group is never signalled again.
  EXPECT_FALSE((*child)->kill_group());
}

TEST(Processes, StartFailuresGiveTheSystemError) {
  orvane::testing::TempDir dir;
  auto missing = system_processes()->spawn(dir / "nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // Files made this way get no execute bit whatever the umask, so starting this one is denied even
  // to root.
  std::ofstream(dir / "plain.txt") << "not a program";
  auto not_exec = system_processes()->spawn(dir / "plain.txt", {});
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error(), std::errc::permission_denied);
}

TEST(ExitCodes, TableRoundTripsAndOtherStatusesPassThrough) {
  // Going both ways for each row also shows that no two rows with different partners share a
  // status or a code.
  for (const auto& m : exit_code_table()) {
    EXPECT_EQ(windows_exit_code(m.status), m.windows_code);
    EXPECT_EQ(exit_status_for_windows_code(m.windows_code), m.status);
  }
  EXPECT_EQ(windows_exit_code(96), 3010);
  EXPECT_EQ(windows_exit_code(92), 1602);
  EXPECT_EQ(windows_exit_code(91), 1223);
  EXPECT_EQ(windows_exit_code(0), 0);
  EXPECT_EQ(windows_exit_code(2), 2);
  // Signals follow the shell convention of 128 plus the number: 128 + 9 = 137.
  EXPECT_EQ(windows_exit_code_for_signal(SIGKILL), 137);
  EXPECT_EQ(exit_status_for_windows_code(0), 0);
  EXPECT_EQ(exit_status_for_windows_code(2), 2);
  // A code that is itself one of the table's statuses would be misread; it becomes a failure.
  EXPECT_EQ(exit_status_for_windows_code(90), 1);
  // Neither 70000 nor -1 fits the 0 to 255 of an exit status; cut to eight bits they would turn
  // into unrelated values, so a plain failure is expected.
  EXPECT_EQ(exit_status_for_windows_code(70000), 1);
  EXPECT_EQ(exit_status_for_windows_code(-1), 1);
}

}  // namespace
}  // namespace orvane::platform
