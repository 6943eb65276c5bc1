// The install history "history.json" (newest first, at most 100 entries) and the job-state
// steps through which runners change a job: set_job_state with its named forms and the
// throttled progress callback. Any thread may call them; history writes are serialised by the
// caller holding the install lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "jobs/job_records.h"

namespace orvane::jobs {

class JobService;

// One finished install, update, repair or uninstall of an application.
struct HistoryEntry {
  std::string id;
  std::string kind;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::string at;

  bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::size_t kHistoryLimit = 100;

// "state"/"history.json" in the per-user data folder.
std::filesystem::path history_path(const std::filesystem::path& local);

// The entries in file order; empty when the file is missing or cannot be read or parsed (a key
// given twice, a missing required key, a wrong type), which one warn line names.
std::vector<HistoryEntry> read_history(const std::filesystem::path& local);

// Writes the entries pretty-printed, every key present ("from" and "to" as null when unset),
// through the atomic file write. Errors: "E-SYS-001" "serialize: ..." or the write's error.
Status write_history(const std::filesystem::path& path, const std::vector<HistoryEntry>& entries);

// Puts the entry first and keeps the newest 100. A history file that exists but cannot be used
// is renamed aside first (with a warn line), so the new file never silently replaces it. Never
// fails; a failed write is ignored.
void add_history_entry(JobService& service, HistoryEntry entry);

// The current UTC time as the service's clock gives it, e.g. "2025-03-01T09:30:00Z".
std::string now_rfc3339(const JobService& service);

// The one way a runner changes a job's state. Under the table lock: sets the state; sets
// `pauseCause` to `cause` for "paused" and clears it otherwise; clears `speedBps` except for
// "downloading"; sets `errorCode` when `error_code` is given (else keeps it); stamps
// `updatedAt`; sets `last_progress_emit` to now. Then, outside the lock, logs (info, jobs)
// "<jobId> <kind> <targetId> -> <state>[ <errorCode>]", saves the store and emits the
// snapshot, in this order. None (and nothing changed) when the job is not in the table or the
// lock is broken.
std::optional<JobSnapshot> set_job_state(JobService& service, std::string_view id, JobState state,
                                         std::optional<PauseCause> cause = std::nullopt,
                                         std::optional<std::string> error_code = std::nullopt);

std::optional<JobSnapshot> set_job_verifying(JobService& service, std::string_view id);
std::optional<JobSnapshot> set_job_finalizing(JobService& service, std::string_view id);
std::optional<JobSnapshot> set_job_cancelled(JobService& service, std::string_view id);
// "installed", with `errorCode` cleared.
std::optional<JobSnapshot> set_job_installed(JobService& service, std::string_view id);
std::optional<JobSnapshot> set_job_failed(JobService& service, std::string_view id, std::string code);

// Progress of a running download: keeps `bytesDone`, `bytesTotal` (unless `total` is 0) and
// the speed over the samples of the last 10 s (once they span 0.5 s), and emits the snapshot at
// most once per 250 ms per job (a state step holds events back for 250 ms too). Never saves or
// logs; does nothing when the job is gone or the lock is broken.
void job_progress_callback(JobService& service, std::string_view id, std::uint64_t done, std::uint64_t total);

}  // namespace orvane::jobs
