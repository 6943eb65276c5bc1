// What the launcher mode sets in its own process before any thread starts. In its environment,
// so that the web engine and the programs the launcher starts see it: the socket for the suite's
// applications, the web engine's own signal, the web engine's script compilers off (for its page
// processes only), and (in builds without ORVANE_AUTOMATION) the web engine's developer
// facilities switched off whatever the environment says. In its allocator: how many heaps malloc
// keeps for the launcher's threads. Call prepare_launcher_process once, on the main thread,
// before other threads exist.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::platform {

// The variable that names the signal the web engine's collector suspends threads with; by
// default it takes SIGUSR1, whose handler then dereferences a null thread for any SIGUSR1 that
// it did not send itself (a desktop session may send one).
inline constexpr std::string_view kWebEngineGcSignalVar = "JSC_SIGNAL_FOR_GC";
// The real-time signal the launcher gives the web engine instead (nobody sends it by chance).
int web_engine_gc_signal();

// The variable that keeps the web engine's script compilers off, set to "false": the page
// processes then run the interface's scripts in the engine's interpreter. The compiled code and
// the compilers' data cost a page process about 6 MiB of private memory for the interface's
// page; without them its first page comes a few per cent later. It is meant for the launcher's
// own page processes only; the programs the launcher starts do not get it (ProgramEnvironment).
inline constexpr std::string_view kWebEngineJitVar = "JSC_useJIT";

// The web engine's developer facilities that the environment can switch on: its remote
// inspector (a server any local user can reach, listing and driving the launcher's pages), a
// code bundle loaded into its page processes, and its engine's testing options (every "JSC_"
// variable but kWebEngineGcSignalVar).
bool is_developer_facility_variable(std::string_view name);

struct EnvironmentChanges {
  std::vector<std::pair<std::string, std::string>> set;
  std::vector<std::string> unset;
};

// The changes for an environment holding the variables `present` (names): ORVANE_PIPE_NAME
// set to `socket`, kWebEngineGcSignalVar to web_engine_gc_signal(), kWebEngineJitVar to
// "false", and, unless `developer_facilities`, every developer facility variable removed.
EnvironmentChanges launcher_environment_changes(const std::vector<std::string>& present, const std::string& socket,
                                                bool developer_facilities);

// Applies launcher_environment_changes to this process, with the developer facilities kept
// only in builds with ORVANE_AUTOMATION (automation_built_in()), and caps the number of heaps
// that malloc makes for the threads to come.
void prepare_launcher_process(const std::string& socket);

// The environment a program that the launcher starts gets: a copy of `environment` (entries
// "NAME=value", ending with a null pointer; this process's by default) less kWebEngineJitVar.
class ProgramEnvironment {
 public:
  ProgramEnvironment();
  explicit ProgramEnvironment(char* const* environment);
  // The entries, ending with a null pointer, as posix_spawn takes them; valid while this lives.
  char* const* data() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace orvane::platform
