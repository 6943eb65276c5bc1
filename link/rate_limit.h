// ClientRateLimiter: token buckets that bound how often the link's clients may do something
// (write log lines, queue crash reports, bring the window forward): one bucket per client and
// one shared by all of them, so neither one client nor many together can flood the launcher.
// Thread-safe; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace orvane::link {

// A bucket holds at most `burst` tokens and regains one every `per_token`.
struct RateRule {
  std::uint32_t burst = 1;
  std::chrono::steady_clock::duration per_token = std::chrono::seconds(1);
};

class ClientRateLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ClientRateLimiter(RateRule each_client, RateRule all_clients);

  struct Taken {
    bool allowed = false;
    // Takes of this client refused since its previous allowed one (0 when it has none or for
    // no client): what an allowed log line reports as left out.
    std::uint64_t refused_before = 0;
    // When refused: every take of the same kind (this client's, or one without a client) is
    // refused until this time too, whatever other clients take meanwhile, as neither bucket
    // can regain a whole token sooner. A caller may refuse those itself and hand their count
    // to its next take (refused_meanwhile), which saves the lock for each of them.
    TimePoint refused_until{};
  };

  // Takes one token from the client's bucket and one from the shared bucket, both or neither;
  // without a client only the shared bucket counts. `refused_meanwhile`: takes of this client
  // the caller refused itself since its previous one (see Taken::refused_until), counted as
  // refused here.
  Taken take(std::optional<std::uint64_t> client, TimePoint now, std::uint64_t refused_meanwhile = 0);

  // Forgets the client (its connection ended); answers how many of its takes were refused
  // since its last allowed one, `refused_meanwhile` (as for take) included.
  std::uint64_t forget(std::uint64_t client, std::uint64_t refused_meanwhile = 0);

  // Clients with a bucket of their own (tests: a full bucket with nothing refused is dropped,
  // as a new client starts with a full one anyway).
  std::size_t tracked_clients() const;

 private:
  struct Bucket {
    double tokens = 0;
    TimePoint at{};
    bool started = false;
    void refill(const RateRule& rule, TimePoint now);
    // The first time it can hold a whole token again, from `now` on.
    TimePoint whole_token_at(const RateRule& rule, TimePoint now) const;
  };
  struct Client {
    Bucket bucket;
    std::uint64_t refused = 0;
  };

  void prune_locked(TimePoint now);

  const RateRule each_;
  const RateRule all_;
  mutable std::mutex mu_;
  Bucket shared_;                            // guarded by mu_
  std::map<std::uint64_t, Client> clients_;  // guarded by mu_
};

}  // namespace orvane::link
