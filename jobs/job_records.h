// The job records (JobSnapshot, StartJobOptions, JobRecord), the job kinds, states and pause
// causes, and their JSON forms; plain values and pure functions that any thread may use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/bundles.h"
#include "apps/releases.h"
#include "core/error.h"

namespace orvane::jobs {

using orvane::Bundle;
using orvane::Release;

// What a job does.
enum class JobKind : std::uint8_t { install, update, repair, uninstall, unknown };

// Where a job stands; `installed`, `cancelled` and `failed` are terminal.
enum class JobState : std::uint8_t {
  queued,
  downloading,
  verifying,
  paused,
  waiting_close,
  installing,
  finalizing,
  rolling_back,
  installed,
  failed,
  cancelled,
  unknown,
};

// Why a job is paused.
enum class PauseCause : std::uint8_t { user, offline, metered, launcher_closed, unknown };

// The stored and wire texts ("install", "waitingClose", "launcherClosed", ...); `unknown` is
// "unknown", a text no known value has.
std::string_view to_text(JobKind kind);
std::string_view to_text(JobState state);
std::string_view to_text(PauseCause cause);

// The value a text names (byte for byte); `unknown` for every other text, which is how a
// record written by another version reads.
JobKind job_kind_from_text(std::string_view text);
JobState job_state_from_text(std::string_view text);
PauseCause pause_cause_from_text(std::string_view text);

// True exactly for installed, cancelled and failed.
bool job_is_terminal(JobState state);
// True for the eleven state names (byte for byte).
bool is_job_state(std::string_view state);
// True for the four kinds (byte for byte).
bool is_job_kind(std::string_view kind);

// The public state of one job, sent to the interface and kept in the job store.
struct JobSnapshot {
  std::string jobId;
  std::string targetId;
  JobKind kind = JobKind::install;
  JobState state = JobState::queued;
  std::optional<std::string> version;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  std::optional<std::uint64_t> speedBps;
  std::optional<PauseCause> pauseCause;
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
// "speedBps", "pauseCause" and "errorCode" may be absent or null. A kind, state or cause this
// version does not know reads as `unknown` (the job store decides what becomes of it).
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
