// The job records (JobSnapshot, StartJobOptions, JobRecord), the job kinds, states and pause
// causes, and their JSON forms; plain values and pure functions that any thread may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "apps/bundles.h"
#include "apps/releases.h"

namespace orvane::jobs {

using orvane::Bundle;
using orvane::Release;

// Job kinds.
inline constexpr std::string_view kKindInstall = "install";
inline constexpr std::string_view kKindUpdate = "update";
inline constexpr std::string_view kKindRepair = "repair";
inline constexpr std::string_view kKindUninstall = "uninstall";

// Job states.
inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateVerifying = "verifying";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateWaitingClose = "waitingClose";
inline constexpr std::string_view kStateInstalling = "installing";
inline constexpr std::string_view kStateFinalizing = "finalizing";
inline constexpr std::string_view kStateRollingBack = "rollingBack";
inline constexpr std::string_view kStateInstalled = "installed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";

// Pause causes.
inline constexpr std::string_view kCauseUser = "user";
inline constexpr std::string_view kCauseOffline = "offline";
inline constexpr std::string_view kCauseMetered = "metered";
inline constexpr std::string_view kCauseLauncherClosed = "launcherClosed";

// True exactly for "installed", "cancelled" and "failed".
bool job_is_terminal(std::string_view state);
// True for the eleven state names (byte for byte).
bool is_job_state(std::string_view state);
// True for the four kinds (byte for byte).
bool is_job_kind(std::string_view kind);

// The public state of one job, sent to the interface and kept in the job store.
struct JobSnapshot {
  std::string jobId;
  std::string targetId;
  std::string kind;
  std::string state;
  std::optional<std::string> version;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::optional<std::uint64_t> speedBps;
  std::optional<std::string> pauseCause;
  std::optional<std::string> errorCode;
  std::string startedAt;
  std::string updatedAt;

  bool operator==(const JobSnapshot&) const = default;
};

// The options a job was started with; every field optional.
struct StartJobOptions {
  std::optional<std::string> version;
  std::optional<std::string> channel;
  std::optional<std::string> installDir;
  std::optional<bool> automatic;

  bool operator==(const StartJobOptions&) const = default;
};

// The persistent form of one job: one element of the job store.
struct JobRecord {
  JobSnapshot snap;
  std::optional<Release> release;
  std::optional<Bundle> bundle;
  StartJobOptions options;
  std::optional<std::string> fromVersion;

  bool operator==(const JobRecord&) const = default;
};

// The snapshot in field order, the unset optional fields left out (the job store's form).
nlohmann::ordered_json job_snapshot_json(const JobSnapshot& snap);
// The "platform://job-progress" payload: the same members with keys in byte order.
nlohmann::json job_progress_payload(const JobSnapshot& snap);
// The compact JSON text of one snapshot, keys in field order, no white space.
std::string write_job_snapshot(const JobSnapshot& snap);

// Reads a stored snapshot: the eight required keys must be there (not null); "version",
// "speedBps", "pauseCause" and "errorCode" may be absent or null. The state is not checked.
Result<JobSnapshot> read_job_snapshot(const nlohmann::json& value);

// All four keys, unset ones as null.
nlohmann::ordered_json start_job_options_json(const StartJobOptions& options);
// Every key may be absent or null; unknown keys are skipped.
Result<StartJobOptions> read_start_job_options(const nlohmann::json& value);

// The record with all five keys in field order ("release", "bundle" and "fromVersion" as null
// when unset; the options with all four keys).
nlohmann::ordered_json job_record_json(const JobRecord& record);
// "snap" is required; "release", "bundle" and "fromVersion" may be absent or null; "options"
// may be absent (all unset).
Result<JobRecord> read_job_record(const nlohmann::json& value);

// For the command bridge: decodes the `options` argument of the start command by the reading
// rules above (null gives all options unset). A value that is neither an object, an array nor
// null, or a member of the wrong type, throws nlohmann's type_error. Writing gives the four-key
// form.
void from_json(const nlohmann::json& j, StartJobOptions& options);
void to_json(nlohmann::json& j, const StartJobOptions& options);

}  // namespace orvane::jobs
