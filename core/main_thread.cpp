/*
 * Keeps one process-wide atomic thread id that marking sets and clearing resets, and compares
 * callers with it, so one thread can ask while another marks or clears.
 */
#include "core/main_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace orvane {

namespace {

// The default id names no thread: "none recorded".
std::atomic<std::thread::id> g_main_thread{};

}  // namespace

void mark_main_thread() { g_main_thread.store(std::this_thread::get_id()); }

void clear_main_thread() { g_main_thread.store(std::thread::id{}); }

bool on_main_thread() {
  // Loaded once, so both comparisons see the same id even if another thread clears it meanwhile.
  const std::thread::id main = g_main_thread.load();
  return main == std::thread::id{} || main == std::this_thread::get_id();
}

namespace detail {

void check_main_thread(const char* function) {
  if (on_main_thread()) return;
  std::fprintf(stderr, "orvane: %s runs on the main thread only\n", function);
  std::abort();
}

}  // namespace detail

}  // namespace orvane
