// Runs disabled tests of this test program in a new process in which the libraries the program
// opens on first use (platform/libraries.h) cannot be loaded: each is an empty file in a folder
// that LD_LIBRARY_PATH names. For tests only, one thread at a time.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_temp_dir.h"

extern char** environ;

namespace orvane::testing {

struct ChildRun {
  int status = -1;  // the exit status, -1 when the child did not exit
  std::string output;
};

// `filter`: the --gtest_filter of the disabled tests to run ("Suite.DISABLED_Name").
inline ChildRun run_without_libraries(const std::string& filter) {
  TempDir dir;
  for (const char* name : {"libcurl.so.4", "libarchive.so.13", "libsecret-1.so.0"}) std::ofstream(dir / name).flush();
  const std::string output_path = (dir / "output.txt").string();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("LD_LIBRARY_PATH=")) continue;
    env.emplace_back(*e);
  }
  env.push_back("LD_LIBRARY_PATH=" + dir.path().string());
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};

  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(args);
  auto envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  ChildRun run;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    run.output = "posix_spawn failed: " + std::to_string(spawned);
    return run;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  std::ifstream in(output_path);
  std::stringstream text;
  text << in.rdbuf();
  run.output = text.str();
  return run;
}

}  // namespace orvane::testing
