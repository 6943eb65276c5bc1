#include "core/poison_lock.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PoisonMutexTest, HolderLeavingByExceptionPoisonsForEveryone) {
  PoisonMutex mu;
  int state = 0;
  try {
    auto g = mu.lock();
    ASSERT_TRUE(g.has_value());
    state = 1;  // half of a change
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mu.poisoned());
  EXPECT_FALSE(mu.lock().has_value());

  // Another thread sees the same, and the lock is not left held by the refusal.
  bool other_got_it = true;
  std::thread([&] { other_got_it = mu.lock().has_value(); }).join();
  EXPECT_FALSE(other_got_it);
  EXPECT_FALSE(mu.lock().has_value());
  EXPECT_EQ(state, 1);
}

TEST(PoisonMutexTest, ExceptionsThatDoNotLeaveTheScopeOrBeganEarlierDoNotPoison) {
  PoisonMutex mu;
  {
    auto g = mu.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(mu.poisoned());

  // A lock taken and released by a destructor that runs during unwinding of an exception
  // thrown before the lock was taken is a normal release.
  struct LocksOnUnwind {
    PoisonMutex& m;
    ~LocksOnUnwind() { auto g = m.lock(); }
  };
  try {
    LocksOnUnwind l{mu};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mu.poisoned());
  EXPECT_TRUE(mu.lock().has_value());
}

TEST(PoisonMutexTest, SerialisesConcurrentHolders) {
  PoisonMutex mu;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = mu.lock();
        ASSERT_TRUE(g.has_value());
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(PoisonMutexTest, WaitersBehindAFailingHolderAllSeeThePoison) {
  PoisonMutex mu;
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::atomic<bool> holding{false};
  std::thread failing([&] {
    try {
      auto g = mu.lock();
      holding = true;
      while (started.load() < 4) std::this_thread::yield();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  while (!holding) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      ++started;
      if (!mu.lock()) ++refused;
    });
  }
  failing.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
}  // namespace orvane
