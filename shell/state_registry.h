// StateRegistry: where start-up registers the one application state so that the dispatcher, the
// hand-offs and the shell's handlers can reach it; any thread may read it, set() happens once.
#pragma once

#include <memory>
#include <mutex>

#include "core/app_state.h"

namespace orvane::shell {

class StateRegistry {
 public:
  // Registers the state; a later call does nothing (the state is never replaced). False then.
  bool set(std::shared_ptr<AppState> state) {
    std::lock_guard lk(mu_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }

  // The registered state, or null before start-up registered it.
  std::shared_ptr<AppState> get() const {
    std::lock_guard lk(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AppState> state_;
};

}  // namespace orvane::shell
