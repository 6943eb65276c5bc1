#include "core/network.h"

#include "core/runtime.h"

namespace orvane {
namespace {

nlohmann::json to_payload(NetworkState s) { return nlohmann::json{{"metered", s.metered}, {"online", s.online}}; }

}  // namespace

NetworkState network_state(platform::NetworkProbe& probe) {
  try {
    const platform::NetworkReading r = probe.probe();
    return NetworkState{.online = r.online, .metered = r.metered};
  } catch (...) {
    return NetworkState{.online = false, .metered = false};
  }
}

void apply_network_measurement(AppState& state, NetworkState measured) {
  bool changed = false;
  {
    auto stored = state.network.lock();
    if (!stored) return;
    if (**stored != measured) {
      **stored = measured;
      changed = true;
    }
  }
  if (changed) state.emit("platform://network-changed", to_payload(measured));
  // A job paused as offline may have been paused after the pass that saw the link come back
  // (its download failed while the link flickered), so every online pass wakes such jobs.
  if (measured.online) state.jobs->on_network_online();
  if (changed && measured.metered) state.jobs->on_network_metered();
}

asio::awaitable<void> network_watch_pass(AppState& state) {
  NetworkState measured{.online = true, .metered = false};
  try {
    // Made before the co_await (g++ 12 destroys a temporary inside a co_await expression twice).
    auto probing = state.runtime->spawn_blocking([probe = state.network_probe] {
      const platform::NetworkReading r = probe->probe();
      return NetworkState{.online = r.online, .metered = r.metered};
    });
    measured = co_await std::move(probing);
  } catch (...) {
    measured = NetworkState{.online = true, .metered = false};
  }
  apply_network_measurement(state, measured);
}

asio::awaitable<void> network_watcher(AppState& state, std::chrono::steady_clock::duration interval) {
  for (;;) {
    co_await network_watch_pass(state);
    co_await sleep_for(interval);
  }
}

asio::awaitable<Result<nlohmann::json>> platform_get_network_state(AppState& state) {
  auto probing = state.runtime->spawn_blocking([probe = state.network_probe] { return network_state(*probe); });
  const NetworkState measured = co_await std::move(probing);
  state.network.store(measured);
  co_return to_payload(measured);
}

}  // namespace orvane
