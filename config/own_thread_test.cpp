/*
 * Exercises the thread runner from outside: where the function runs and on how large a stack, how
 * results and exceptions travel back to the caller, and what happens when the thread cannot be
 * started.
 */
#include "config/own_thread.h"

#include <pthread.h>

#include <limits.h>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

TEST(OwnThreadTest, RunsTheFunctionOnANewThreadWithThe8MiBStack) {
  EXPECT_EQ(kConfigurationStackBytes, 8388608u);
  const pthread_t caller = pthread_self();
  bool other_thread = false;
  std::size_t stack = 0;
  auto done = run_on_own_thread([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // A failed ASSERT here leaves only the lambda, not the test; `stack` then stays 0 and the size
    // check after the join fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kConfigurationStackBytes);

  // A result comes back to the caller, move-only ones included.
  auto value = call_on_own_thread([] { return std::make_unique<int>(42); });
  ASSERT_TRUE(value) << value.error();
  // The first `*` opens the Result, the second the unique_ptr inside it.
  EXPECT_EQ(**value, 42);
}

TEST(OwnThreadTest, AnExceptionInTheFunctionIsReportedAsFailure) {
  auto failed = call_on_own_thread([]() -> int { throw std::runtime_error("out of memory building tables"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AppError::make("E-SYS-003", "out of memory building tables"));

  // An int is not a std::exception, so this reaches the catch-all handler and its fixed text.
  auto odd = run_on_own_thread([] { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "unknown exception");
}

TEST(OwnThreadTest, AThreadThatCannotBeCreatedIsReportedAndTheFunctionNeverRuns) {
  struct Case {
    std::size_t stack;
    std::string message;
  };
  // One byte under the platform minimum makes pthread_attr_setstacksize refuse the size, while 1
  // << 46 bytes is 2^26 = 67108864 MiB.
  const auto too_small = static_cast<std::size_t>(PTHREAD_STACK_MIN) - 1;
  const Case cases[] = {
      {std::size_t{1} << 46, "unable to create thread with 67108864MiB stack"},  // no such memory
      {too_small, "unable to create thread with " + std::to_string(too_small) + " bytes stack"},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto r = run_on_own_thread([&] { ran = true; }, c.stack);
    ASSERT_FALSE(r) << c.stack;
    EXPECT_EQ(r.error(), AppError::make("E-SYS-003", c.message));
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace orvane::config
