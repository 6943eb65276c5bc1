// Runs a function on a new thread with a stack of a chosen size and waits for it; the caller's
// thread blocks until the function has ended. Used by start-up to build the configuration.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/error.h"

namespace orvane::config {

// The stack of the thread that builds the configuration: 8 MiB.
inline constexpr std::size_t kConfigurationStackBytes = 8 * 1024 * 1024;

// Runs `body` on a thread whose stack is `stack_bytes` and waits for it.
// Errors, both "E-SYS-003":
//  - the thread cannot be created: "unable to create thread with 8MiB stack" (the size
//    named is the one asked for);
//  - `body` ends by an exception: the exception's text ("unknown exception" when it carries
//    none).
Status run_on_own_thread(const std::function<void()>& body, std::size_t stack_bytes = kConfigurationStackBytes);

// Like run_on_own_thread, handing back what `fn` returns.
template <typename F>
Result<std::invoke_result_t<F&>> call_on_own_thread(F&& fn, std::size_t stack_bytes = kConfigurationStackBytes) {
  std::optional<std::invoke_result_t<F&>> out;
  ORVANE_TRY(run_on_own_thread([&] { out.emplace(fn()); }, stack_bytes));
  return std::move(*out);
}

}  // namespace orvane::config
