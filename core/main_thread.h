// The thread that runs the GTK main loop, recorded by the loop when it starts so that the
// functions whose headers say they run on the main thread check their caller in debug builds
// (ORVANE_ASSERT_MAIN_THREAD). Any thread may call these.
#pragma once

namespace orvane {

// Records the calling thread as the main loop's thread (GtkEventLoop does when it is made).
void mark_main_thread();
// Forgets the recorded thread (the loop was closed; tests make several loops in turn).
void clear_main_thread();
// True on the recorded thread, and on every thread while none is recorded (no main loop runs,
// as in tests that call the main-thread handlers directly).
bool on_main_thread();

namespace detail {
// Writes "<function> runs on the main thread only" to standard error and aborts when
// on_main_thread() is false.
void check_main_thread(const char* function);
}  // namespace detail

}  // namespace orvane

// Debug builds: aborts when the calling function runs off the main loop's thread. Release
// builds: nothing.
#ifdef NDEBUG
#define ORVANE_ASSERT_MAIN_THREAD() ((void)0)
#else
#define ORVANE_ASSERT_MAIN_THREAD() ::orvane::detail::check_main_thread(__func__)
#endif
