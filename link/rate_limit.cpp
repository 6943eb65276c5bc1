/*
 * Refills token buckets without a timer: a take first credits the time passed since a bucket was
 * last refilled, then checks for a whole token. A take for a client must find one in both its own
 * and the shared bucket before it removes either. One mutex covers the buckets and the refusal
 * counts.
 */
#include "link/rate_limit.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orvane::link {
namespace {

// Clients beyond this many make a take look for buckets that are full again and drop them.
constexpr std::size_t kPruneAbove = 256;

}  // namespace

void ClientRateLimiter::Bucket::refill(const RateRule& rule, TimePoint now) {
  // A burst of 0 counts as 1, or no take could ever pass.
  const double burst = static_cast<double>(std::max<std::uint32_t>(rule.burst, 1));
  if (!started) {
    started = true;
    tokens = burst;
    at = now;
    return;
  }
  if (now > at && rule.per_token.count() > 0) {
    const double gained = std::chrono::duration<double>(now - at) / std::chrono::duration<double>(rule.per_token);
    // Fractions are kept: at 10 s per token, 5 s add 0.5.
    tokens = std::min(burst, tokens + gained);
  }
  // Never moves back: after an older `now` the same span would be credited twice.
  if (now > at) at = now;
}

ClientRateLimiter::TimePoint ClientRateLimiter::Bucket::whole_token_at(const RateRule& rule, TimePoint now) const {
  if (tokens >= 1) return now;
  if (rule.per_token.count() <= 0) return TimePoint::max();
  // Rounded down: a caller that asks again a little early only asks once more.
  return now + std::chrono::duration_cast<TimePoint::duration>(rule.per_token * (1.0 - tokens));
}

ClientRateLimiter::ClientRateLimiter(RateRule each_client, RateRule all_clients)
    : each_(each_client), all_(all_clients) {}

ClientRateLimiter::Taken ClientRateLimiter::take(std::optional<std::uint64_t> client, TimePoint now,
                                                 std::uint64_t refused_meanwhile) {
  std::lock_guard lk(mu_);
  shared_.refill(all_, now);
  if (!client) {
    if (shared_.tokens < 1) return {false, 0, shared_.whole_token_at(all_, now)};
    shared_.tokens -= 1;
    return {true, 0};
  }
  auto it = clients_.find(*client);
  if (it == clients_.end()) {
    // Pruned before the insertion: a new entry refills to a full bucket with nothing refused, so
    // it would be dropped itself.
    if (clients_.size() >= kPruneAbove) prune_locked(now);
    it = clients_.emplace(*client, Client{}).first;
  }
  Client& c = it->second;
  c.refused += refused_meanwhile;
  c.bucket.refill(each_, now);
  if (c.bucket.tokens < 1 || shared_.tokens < 1) {
    ++c.refused;
    // The later of the two times, as a take needs a token from both buckets.
    return {false, 0, std::max(c.bucket.whole_token_at(each_, now), shared_.whole_token_at(all_, now))};
  }
  c.bucket.tokens -= 1;
  shared_.tokens -= 1;
  return {true, std::exchange(c.refused, 0)};
}

std::uint64_t ClientRateLimiter::forget(std::uint64_t client, std::uint64_t refused_meanwhile) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return refused_meanwhile;
  const std::uint64_t refused = it->second.refused + refused_meanwhile;
  clients_.erase(it);
  return refused;
}

std::size_t ClientRateLimiter::tracked_clients() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

void ClientRateLimiter::prune_locked(TimePoint now) {
  const double burst = static_cast<double>(std::max<std::uint32_t>(each_.burst, 1));
  for (auto it = clients_.begin(); it != clients_.end();) {
    Client& c = it->second;
    c.bucket.refill(each_, now);
    // A client with refusals still to report stays even when its bucket is full, or their count
    // would be lost.
    it = c.refused == 0 && c.bucket.tokens >= burst ? clients_.erase(it) : std::next(it);
  }
}

}  // namespace orvane::link
