/*
 * Runs a caller's function on a freshly created pthread and turns both a failed creation and an
 * escaping exception into a Status. The job record lives on the caller's stack and is shared by
 * pointer, which holds because the caller joins the thread before it reads the record or returns.
 */
#include "config/own_thread.h"
#include "core/error_codes.h"

#include <cxxabi.h>
#include <pthread.h>

#include <exception>
#include <string>

namespace orvane::config {

namespace {

struct ThreadJob {
  const std::function<void()>* body;
  std::optional<std::string> failure;
};

void* thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    (*job->body)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// Whole multiples of 1 MiB print as MiB, so 8388608 gives "8MiB"; 16383 leaves a remainder and
// gives "16383 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t mib = 1024 * 1024;
  if (bytes % mib == 0) return std::to_string(bytes / mib) + "MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Status run_on_own_thread(const std::function<void()>& body, std::size_t stack_bytes) {
  const auto cannot_create = [&] {
    return fail(codes::kSystem, "unable to create thread with " + size_text(stack_bytes) + " stack");
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return cannot_create();
  ThreadJob job{&body, std::nullopt};
  pthread_t thread;
  // When the size is refused, `&&` skips the creation and `thread` stays unset, so the join must
  // stay behind the `started` check.
  const bool started =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, thread_main, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return cannot_create();
  pthread_join(thread, nullptr);
  if (job.failure) {
    return fail(codes::kSystem, job.failure->empty() ? std::string("unknown exception") : *job.failure);
  }
  return {};
}

}  // namespace orvane::config
