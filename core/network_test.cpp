/*
 * Checks how a measured network state becomes events and job service calls. Each test builds a
 * `Watched`, whose `TestState` is given a counting job service, then feeds measurements directly
 * to `apply_network_measurement` or through the fake probe. It then compares the emitted payloads
 * and the counters, both of which accumulate over the whole test, and in some tests the stored
 * state.
 */
#include "core/network.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_state.h"

namespace orvane {
namespace {

using nlohmann::json;
using orvane::testing::TestState;

// Counts what the watcher asks of the job service.
class CountingJobs final : public JobServiceBase {
 public:
  // Atomic because passes run on runtime threads while the test thread reads the counts.
  std::atomic<int> online_calls{0};
  std::atomic<int> metered_calls{0};
  void on_network_online() override { ++online_calls; }
  void on_network_metered() override { ++metered_calls; }
  bool is_app_installing(std::string_view) override { return false; }
  bool any_job_installing() override { return false; }
};

struct Watched {
  // Must stay declared before `t`: members are initialised in declaration order, and
  // `options(jobs)` reads this pointer.
  std::shared_ptr<CountingJobs> jobs = std::make_shared<CountingJobs>();
  TestState t;
  Watched() : t(options(jobs)) {}
  static TestState::Options options(std::shared_ptr<CountingJobs> jobs) {
    TestState::Options o;
    // Hands out the same instance the test holds, so its counters show what the state's job
    // service was asked.
    o.make_jobs = [jobs](JobServiceSettings, AppState&) -> Result<std::shared_ptr<JobServiceBase>> { return jobs; };
    return o;
  }
  std::vector<json> events() const { return t.emitter->payloads("platform://network-changed"); }
};

json payload(bool online, bool metered) { return json{{"metered", metered}, {"online", online}}; }

TEST(NetworkTest, PassesTellChangesWakeOfflineJobsWhenOnlineAndPauseOnAMeteredChange) {
  Watched w;
  struct Pass {
    const char* what;
    NetworkState measured;
    bool event;
    int online_calls;   // after the pass
    int metered_calls;  // after the pass
  };
  // The rows build on each other, because each pass is compared with the state the previous one
  // stored. Waking follows the measured state, pausing needs a change: "still metered" raises
  // `online_calls` from 4 to 5 but leaves `metered_calls` at 1, while "metered link lost" is a
  // change with metered set, so it pauses again although offline.
  const Pass passes[] = {
      {"first probe, as assumed at start", {true, false}, false, 1, 0},
      {"link lost", {false, false}, true, 1, 0},
      {"still offline", {false, false}, false, 1, 0},
      {"link back", {true, false}, true, 2, 0},
      {"still online: offline jobs are woken again", {true, false}, false, 3, 0},
      {"becomes metered", {true, true}, true, 4, 1},
      {"still metered: no new pausing", {true, true}, false, 5, 1},
      {"metered link lost", {false, true}, true, 5, 2},
      {"back, unmetered", {true, false}, true, 6, 2},
  };
  std::size_t events = 0;
  for (const auto& p : passes) {
    SCOPED_TRACE(p.what);
    apply_network_measurement(*w.t, p.measured);
    if (p.event) ++events;
    // Stops the test on a mismatch, so `back()` below is never called on an empty vector.
    ASSERT_EQ(w.events().size(), events);
    if (p.event) {
      EXPECT_EQ(w.events().back(), payload(p.measured.online, p.measured.metered));
    }
    EXPECT_EQ(w.jobs->online_calls, p.online_calls);
    EXPECT_EQ(w.jobs->metered_calls, p.metered_calls);
    EXPECT_EQ(w.t->network.load(), p.measured);
  }
}

TEST(NetworkTest, ABrokenStateLockSkipsThePass) {
  Watched w;
  try {
    // `access` is destroyed while the exception unwinds this scope, which breaks the lock for both
    // passes below.
    auto access = w.t->network.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // On a working lock this pass would send an event and pause jobs, and the next would send
  // another and wake them.
  apply_network_measurement(*w.t, {false, true});
  apply_network_measurement(*w.t, {true, false});
  EXPECT_TRUE(w.events().empty());
  EXPECT_EQ(w.jobs->online_calls, 0);
  EXPECT_EQ(w.jobs->metered_calls, 0);
}

TEST(NetworkTest, AWatcherPassProbesOnTheBlockingPoolAndAFailedProbeCountsAsOnline) {
  Watched w;
  w.t.network->set({.online = false, .metered = false});
  w.t.run(network_watch_pass(*w.t));
  EXPECT_EQ(w.events(), std::vector<json>{payload(false, false)});

  // The stored state is offline by now, so reading the failure as online is a change: a second
  // event and the first wake.
  w.t.network->fail();
  w.t.run(network_watch_pass(*w.t));
  EXPECT_EQ(w.events(), (std::vector<json>{payload(false, false), payload(true, false)}));
  EXPECT_EQ(w.jobs->online_calls, 1);
}

TEST(NetworkTest, CommandMeasuresAndStoresWithoutEventsOrJobs) {
  Watched w;
  w.t.network->set({.online = true, .metered = true});
  auto r = w.t.run(platform_get_network_state(*w.t));
  ASSERT_TRUE(r);
  // The keys come out sorted, as nlohmann's default object type orders them by name.
  EXPECT_EQ(r->dump(), R"({"metered":true,"online":true})");
  EXPECT_EQ(w.t->network.load(), (NetworkState{true, true}));
  EXPECT_TRUE(w.events().empty());
  EXPECT_EQ(w.jobs->metered_calls, 0);

  // The watcher finds no change any more: no event and no pausing for it.
  w.t.run(network_watch_pass(*w.t));
  EXPECT_TRUE(w.events().empty());
  EXPECT_EQ(w.jobs->metered_calls, 0);

  // The direct probe reads a failure as offline.
  w.t.network->fail();
  r = w.t.run(platform_get_network_state(*w.t));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, payload(false, false));
}

// Waits (on the runtime) until the probe has been asked `passes` times.
asio::awaitable<void> probed(std::shared_ptr<platform::fake::FakeNetworkProbe> probe, int passes) {
  while (probe->calls() < passes) co_await sleep_for(std::chrono::milliseconds(1));
}

TEST(NetworkTest, TheWatcherRepeatsItsPasses) {
  Watched w;
  w.t.network->set({.online = false, .metered = false});
  auto watcher = w.t.runtime->spawn(network_watcher(*w.t, std::chrono::milliseconds(1)));
  w.t.run(probed(w.t.network, 3));
  // At least three probes but one event: only the first offline measurement differs from the
  // stored state.
  EXPECT_EQ(w.events(), std::vector<json>{payload(false, false)});
  EXPECT_FALSE(watcher.finished());
  // The watcher is still running on `*w.t`, so its task is ended here while that state is alive.
  w.t.runtime->shutdown();
}

}  // namespace
}  // namespace orvane
