// The install run of system components: plan, disk check, downloads with progress and cancel,
// the elevated helper, results, markers and the outcome by fresh detection; and the interface's
// install and cancel commands. A run is one task on a runtime; one run at a time per process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/dirs.h"
#include "core/error.h"
#include "core/runtime.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "prereq/catalog.h"
#include "prereq/download.h"
#include "prereq/probe.h"

namespace orvane::prereq {

// What a run is given besides the ids and the catalogue.
struct PrereqContext {
  DataDirs dirs;                // the per-user folder holds the result and markers files
  std::filesystem::path cache;  // downloads go to its "prereq" subfolder
  ProgressSink progress;
};

struct PrereqFailure {
  std::string id;
  std::string name;
  std::string reason;  // the helper's status, or "not run"

  bool operator==(const PrereqFailure&) const = default;
};

struct PrereqInstallResult {
  std::vector<std::string> installed;
  std::vector<PrereqFailure> failed;
  bool rebootRequired = false;
  bool cancelled = false;

  bool operator==(const PrereqInstallResult&) const = default;
};

nlohmann::ordered_json to_json(const PrereqInstallResult& result);

// What the run reaches the system through. program_install_deps() gives the program's own;
// tests build their own.
struct InstallDeps {
  ProbeSources probe_sources;
  std::shared_ptr<platform::ProcessPort> processes = platform::system_processes();
  std::shared_ptr<platform::DiskProbe> disk = platform::system_disk_probe();
  std::shared_ptr<platform::UuidSource> uuid = platform::system_uuid();
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  std::shared_ptr<const platform::Environment> env = platform::process_environment();
  VendorHosts hosts;
  std::filesystem::path launcher_exe;  // the program started as the elevated helper
  std::vector<std::chrono::milliseconds> retry_delays;
  std::chrono::nanoseconds elevated_timeout = std::chrono::seconds(5400);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500);
};

InstallDeps program_install_deps();

// Disk space a run needs: twice the planned sizes plus 300 MiB, saturating.
std::uint64_t prereq_space_needed(std::uint64_t planned_bytes);

// The run. Errors: "E-PRQ-011" while another run of this process is going on; "E-SYS-002"
// "unknown component <id>"; the folder, disk ("E-UPD-011" "not enough disk space: <n> MB free,
// <n> MB needed"), client, download and elevation errors. A cancel while downloading answers
// `cancelled`.
asio::awaitable<Result<PrereqInstallResult>> install_prereqs(Runtime& runtime,
                                                             std::optional<std::vector<std::string>> ids,
                                                             PrereqContext context, Catalog catalog, InstallDeps deps);

// Sets the cancel flag of the run's downloads, when a run is downloading. Never fails.
void cancel_prereq_run();

// Interface commands.
asio::awaitable<Result<nlohmann::ordered_json>> platform_prereq_install(AppState& state,
                                                                        std::optional<std::vector<std::string>> ids);
nlohmann::json platform_prereq_cancel(AppState& state);

}  // namespace orvane::prereq
