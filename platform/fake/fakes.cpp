/*
 * Gives tests answers that change just when they say so: a clock moved by hand, a set of
 * environment variables and a UUID counter. Clock and variables each lock their own mutex, so a
 * test may change them while other threads read.
 */
#include "platform/fake/fakes.h"

#include <fmt/format.h>

namespace orvane::platform::fake {

FakeClock::FakeClock(std::chrono::system_clock::time_point utc) : utc_(utc) {}

std::chrono::system_clock::time_point FakeClock::now_utc() const {
  std::lock_guard lk(mu_);
  return utc_;
}

std::chrono::steady_clock::time_point FakeClock::now_steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void FakeClock::set_utc(std::chrono::system_clock::time_point t) {
  std::lock_guard lk(mu_);
  utc_ = t;
}

// Moves both clocks by the same step, while set_utc shifts wall time alone. The casts drop any
// part finer than a clock's tick.
void FakeClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

FakeEnvironment::FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars)
    : vars_(vars.begin(), vars.end()) {}

std::optional<std::string> FakeEnvironment::get(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

void FakeEnvironment::set(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  vars_[name] = value;
}

void FakeEnvironment::unset(const std::string& name) {
  std::lock_guard lk(mu_);
  vars_.erase(name);
}

// The counter prints in hex, so the 26th call ends in 00000000001a; the atomic increment gives
// concurrent callers different numbers.
std::string SequenceUuid::new_v4() { return fmt::format("00000000-0000-4000-8000-{:012x}", ++n_); }

}  // namespace orvane::platform::fake
