/*
 * Takes the recorded id through unset, set and cleared, asking from the test's own thread and from
 * a short-lived second one, then provokes the abort in a death test.
 */
#include "core/main_thread.h"

#include <thread>

#include <gtest/gtest.h>

namespace orvane {
namespace {

bool on_main_thread_elsewhere() {
  bool answer = false;
  // The join comes before the return, so the other thread's write to answer is finished when it is
  // read.
  std::thread([&] { answer = on_main_thread(); }).join();
  return answer;
}

TEST(MainThreadTest, OnlyTheRecordedThreadCountsOnceOneIsRecorded) {
  clear_main_thread();
  EXPECT_TRUE(on_main_thread());
  EXPECT_TRUE(on_main_thread_elsewhere());

  mark_main_thread();
  EXPECT_TRUE(on_main_thread());
  EXPECT_FALSE(on_main_thread_elsewhere());

  clear_main_thread();
  EXPECT_TRUE(on_main_thread_elsewhere());
}

TEST(MainThreadDeathTest, TheDebugCheckAbortsOffTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        mark_main_thread();
        std::thread([] { detail::check_main_thread("handle_tray_menu"); }).join();
      },
      "handle_tray_menu runs on the main thread only");
  // The marking above happened in the death test's child process; this one starts from a cleared
  // record.
  clear_main_thread();
  detail::check_main_thread("handle_tray_menu");  // nothing recorded: no check
}

}  // namespace
}  // namespace orvane
