// Network state: the probe of the machine's link (online, metered), the watcher task that
// repeats it, tells the interface about changes and wakes or pauses jobs, and the command that
// measures on request. The watcher and the command body are runtime tasks.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/network.h"

namespace orvane {

inline constexpr std::chrono::seconds kNetworkWatchInterval{5};

// The probe as the launcher reads it; never fails: a probe that throws reads as offline and
// unmetered. Blocking.
NetworkState network_state(platform::NetworkProbe& probe);

// The bookkeeping of one watcher pass, given what it measured. When the measurement differs
// from the stored state it is stored and "platform://network-changed" {metered, online} is
// emitted; then, in every pass that finds the link online, jobs paused for being offline are
// woken (state.jobs->on_network_online()), and in a pass that sees a change to a metered link
// automatic downloads are paused (on_network_metered()). A broken state lock skips the pass.
// The state lock is never held while emitting or calling the job service.
void apply_network_measurement(AppState& state, NetworkState measured);

// One watcher pass: the probe on the blocking pool (a probe that ends abnormally counts as
// online and unmetered), then apply_network_measurement.
asio::awaitable<void> network_watch_pass(AppState& state);

// Passes forever, the next starting `interval` after the previous one ended (sleeping on the
// runtime); the first pass runs at once. The state must outlive the task.
asio::awaitable<void> network_watcher(AppState& state,
                                      std::chrono::steady_clock::duration interval = kNetworkWatchInterval);

// Interface command: measures, stores the result (unless the state lock is broken) and answers
// {"metered", "online"}; no event, no job touched. Never fails.
asio::awaitable<Result<nlohmann::json>> platform_get_network_state(AppState& state);

}  // namespace orvane
