#include "link/rate_limit.h"

#include <gtest/gtest.h>

namespace orvane::link {
namespace {

using namespace std::chrono_literals;
using TimePoint = ClientRateLimiter::TimePoint;

TEST(ClientRateLimiterTest, EachClientHasItsShareAndAllClientsTogetherTheirs) {
  ClientRateLimiter limiter({2, 10s}, {3, 5s});
  const TimePoint t0 = TimePoint{} + 1h;
  struct Step {
    TimePoint at;
    std::optional<std::uint64_t> client;
    bool allowed;
    std::uint64_t refused_before;
  };
  const Step steps[] = {
      {t0, 1, true, 0},
      {t0, 1, true, 0},
      {t0, 1, false, 0},  // client 1's share is spent
      {t0, 2, true, 0},
      {t0, 2, false, 0},  // all clients' share is spent
      {t0, std::nullopt, false, 0},
      {t0 + 5s, 1, false, 0},  // half a token for client 1, one for all clients
      {t0 + 5s, 2, true, 1},   // client 2 had one refusal since its last line
      {t0 + 10s, 1, true, 2},  // client 1 had two
      {t0 + 10s, 3, false, 0},
  };
  int i = 0;
  for (const auto& step : steps) {
    const auto taken = limiter.take(step.client, step.at);
    EXPECT_EQ(taken.allowed, step.allowed) << "step " << i;
    EXPECT_EQ(taken.refused_before, step.refused_before) << "step " << i;
    ++i;
  }
  EXPECT_EQ(limiter.forget(1), 0u);
  EXPECT_EQ(limiter.forget(3), 1u);  // refused once, never allowed since
  EXPECT_EQ(limiter.forget(3), 0u);
}

TEST(ClientRateLimiterTest, ClientsWhoseBucketIsFullAgainAreForgotten) {
  ClientRateLimiter limiter({2, 1s}, {100000, 1ms});
  const TimePoint t0 = TimePoint{} + 1h;
  for (std::uint64_t c = 0; c < 300; ++c) ASSERT_TRUE(limiter.take(c, t0).allowed);
  // None is full yet: all are kept.
  EXPECT_EQ(limiter.tracked_clients(), 300u);
  // Once they are full again they are worth nothing more than a new client's bucket.
  ASSERT_TRUE(limiter.take(1000, t0 + 2s).allowed);
  EXPECT_EQ(limiter.tracked_clients(), 1u);
}

TEST(ClientRateLimiterTest, RefusedUntilIsTheFirstTimeATakeCanBeAllowedAndCallersRefusalsCount) {
  // Client 1 regains a token every 4 s, all clients together one every 10 s.
  ClientRateLimiter limiter({1, 4s}, {2, 10s});
  const TimePoint t0 = TimePoint{} + 1h;
  ASSERT_TRUE(limiter.take(1, t0).allowed);
  ASSERT_TRUE(limiter.take(2, t0).allowed);  // the shared bucket is empty now

  // Client 1's bucket is whole again at t0 + 4 s, the shared one only at t0 + 10 s: the later
  // one counts, and another client's takes meanwhile cannot make it sooner.
  auto refused = limiter.take(1, t0 + 1s);
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.refused_until, t0 + 10s);
  EXPECT_FALSE(limiter.take(2, t0 + 9s).allowed);
  EXPECT_FALSE(limiter.take(1, refused.refused_until - 1ms, 2).allowed);
  // The caller refused 4 more itself: they count with the two refused here.
  const auto allowed = limiter.take(1, refused.refused_until, 4);
  EXPECT_TRUE(allowed.allowed);
  EXPECT_EQ(allowed.refused_before, 2u + 4u + 2u);

  // Refused by its own bucket only: until that one holds a token again.
  ASSERT_TRUE(limiter.take(3, t0 + 30s).allowed);
  refused = limiter.take(3, t0 + 30s);
  ASSERT_FALSE(refused.allowed);
  EXPECT_EQ(refused.refused_until, t0 + 34s);
  // Refusals the caller counted after the last take are still reported when it is forgotten.
  EXPECT_EQ(limiter.forget(3, 5), 1u + 5u);
  EXPECT_EQ(limiter.forget(42, 3), 3u);
}

}  // namespace
}  // namespace orvane::link
