// The environment the launcher mode gives itself: the socket for the programs it starts, the web
// engine's signal and its compilers off, and no developer facility unless the build allows them;
// the programs it starts without the compiler setting; and the few heaps malloc keeps for its
// threads.
#include "platform/launcher_process.h"

#include <sys/stat.h>

#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_eventually.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "platform/processes.h"

namespace orvane::platform {
namespace {

TEST(LauncherProcess, SetsTheSocketAndTheEngineSignalAndDropsDeveloperFacilitiesUnlessAllowed) {
  const std::vector<std::string> present{"HOME",
                                         "WEBKIT_INSPECTOR_HTTP_SERVER",
                                         "WEBKIT_INSPECTOR_SERVER",
                                         "WEBKIT_INJECTED_BUNDLE_PATH",
                                         "JSC_useDollarVM",
                                         "JSC_SIGNAL_FOR_GC",
                                         "WEBKIT_DISABLE_DMABUF_RENDERER",
                                         "XJSC_x"};
  const std::vector<std::pair<std::string, std::string>> set{{"ORVANE_PIPE_NAME", "/run/user/7/orvane.launcher.7"},
                                                             {"JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + 4)},
                                                             {"JSC_useJIT", "false"}};

  const auto release = launcher_environment_changes(present, "/run/user/7/orvane.launcher.7", false);
  EXPECT_EQ(release.set, set);
  EXPECT_EQ(release.unset, (std::vector<std::string>{"WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_SERVER",
                                                     "WEBKIT_INJECTED_BUNDLE_PATH", "JSC_useDollarVM"}));

  const auto development = launcher_environment_changes(present, "/run/user/7/orvane.launcher.7", true);
  EXPECT_EQ(development.set, set);
  EXPECT_TRUE(development.unset.empty());

  // The engine's signal is one nobody sends by chance, never SIGUSR1 or SIGUSR2.
  EXPECT_GE(web_engine_gc_signal(), SIGRTMIN);
  EXPECT_LE(web_engine_gc_signal(), SIGRTMAX);
}

TEST(LauncherProcess, ProgramsItStartsKeepTheirScriptCompilers) {
  std::string pipe = "ORVANE_PIPE_NAME=/run/user/7/orvane.launcher.7";
  std::string jit = "JSC_useJIT=false";
  std::string lookalike = "JSC_useJITForWasm=1";
  std::string empty = "X=";
  std::vector<char*> environment{pipe.data(), jit.data(), lookalike.data(), empty.data(), nullptr};
  const ProgramEnvironment program(environment.data());
  std::vector<std::string> entries;
  for (char* const* e = program.data(); *e != nullptr; ++e) entries.emplace_back(*e);
  EXPECT_EQ(entries, (std::vector<std::string>{pipe, lookalike, empty}));

  const ProgramEnvironment none(nullptr);
  EXPECT_EQ(none.data()[0], nullptr);
}

TEST(LauncherProcess, ADetachedProgramGetsTheEnvironmentWithoutTheWebEngineSetting) {
  orvane::testing::TempDir dir;
  const auto out = dir / "env.txt";
  const auto script = dir / "env.sh";
  std::ofstream(script) << "#!/bin/sh\nenv > \"$1.part\" && mv \"$1.part\" \"$1\"\n";
  ::chmod(script.c_str(), 0755);
  ::setenv("JSC_useJIT", "false", 1);
  ::setenv("ORVANE_TEST_KEPT", "kept", 1);
  const auto pid = system_processes()->spawn({script, {out.string()}, std::nullopt});
  ::unsetenv("JSC_useJIT");
  ::unsetenv("ORVANE_TEST_KEPT");
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(orvane::testing::eventually([&] { return std::filesystem::exists(out); }));
  const std::string env = orvane::testing::slurp(out);
  EXPECT_NE(env.find("ORVANE_TEST_KEPT=kept\n"), std::string::npos);
  EXPECT_EQ(env.find("JSC_useJIT"), std::string::npos);
}

// The heaps malloc_info reports for this process: the main one and one for each arena made.
int heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  ::fclose(out);
  int heaps = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
    ++heaps;
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  }
  std::free(text);
  return heaps;
}

TEST(LauncherProcessDeathTest, ThreadsStartedAfterwardsShareAFewHeaps) {
  // A fresh process: the test program's earlier threads have made heaps of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        prepare_launcher_process("/run/user/7/orvane.launcher.7");
        // Twelve threads allocating at once, all alive until each has: without the cap each one
        // gets a heap of its own.
        constexpr int kThreads = 12;
        std::barrier all_allocated(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&] {
            std::vector<int> block(64, 1);
            all_allocated.arrive_and_wait();
          });
        }
        for (auto& t : threads) t.join();
        const int heaps = heap_count();
        std::fprintf(stderr, "%d heaps\n", heaps);
        std::_Exit(heaps >= 1 && heaps <= 4 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane::platform
