#include "platform/launcher_process.h"

#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>

#include "platform/build_options.h"

extern char** environ;

namespace orvane::platform {
namespace {

constexpr std::array<std::string_view, 4> kDeveloperVariables = {
    "WEBKIT_INSPECTOR_SERVER",       // the remote inspector for WebDriver and the inspector's own protocol
    "WEBKIT_INSPECTOR_HTTP_SERVER",  // the remote inspector over HTTP
    "WEBKIT_INJECTED_BUNDLE_PATH",   // code loaded into every page process
    "WEBKIT_ENABLE_DEBUG_PERMISSIONS_IN_SANDBOX",
};

// Heaps the launcher's threads share.
constexpr int kHeapArenas = 4;

}  // namespace

int web_engine_gc_signal() { return SIGRTMIN + 4; }

bool is_developer_facility_variable(std::string_view name) {
  for (auto v : kDeveloperVariables) {
    if (name == v) return true;
  }
  return name.starts_with("JSC_") && name != kWebEngineGcSignalVar;
}

EnvironmentChanges launcher_environment_changes(const std::vector<std::string>& present, const std::string& socket,
                                                bool developer_facilities) {
  EnvironmentChanges changes;
  changes.set.emplace_back("ORVANE_PIPE_NAME", socket);
  changes.set.emplace_back(std::string(kWebEngineGcSignalVar), std::to_string(web_engine_gc_signal()));
  changes.set.emplace_back(std::string(kWebEngineJitVar), "false");
  if (!developer_facilities) {
    for (const auto& name : present) {
      if (is_developer_facility_variable(name)) changes.unset.push_back(name);
    }
  }
  return changes;
}

void prepare_launcher_process(const std::string& socket) {
  // glibc gives each new thread that allocates a heap of its own, up to eight for each
  // processor. The launcher's threads mostly wait, and every such heap keeps pages of its own
  // (about 12 KiB each once trimmed, with 30 and more threads): a few heaps serve them all.
  ::mallopt(M_ARENA_MAX, kHeapArenas);
  std::vector<std::string> present;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    present.emplace_back(text.substr(0, text.find('=')));
  }
  const auto changes = launcher_environment_changes(present, socket, automation_built_in());
  for (const auto& name : changes.unset) ::unsetenv(name.c_str());
  for (const auto& [name, value] : changes.set) ::setenv(name.c_str(), value.c_str(), 1);
}

ProgramEnvironment::ProgramEnvironment() : ProgramEnvironment(environ) {}

ProgramEnvironment::ProgramEnvironment(char* const* environment) {
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, text.find('=')) == kWebEngineJitVar) continue;
    entries_.emplace_back(text);
  }
  pointers_.reserve(entries_.size() + 1);
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace orvane::platform
