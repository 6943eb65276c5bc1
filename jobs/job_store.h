// The job store "jobs.json": saving the job table after every change and restoring it once at
// start-up; any thread may save, the restore runs once on the start-up thread.
#pragma once

#include <filesystem>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/clock.h"

namespace orvane::jobs {

class JobService;

// "state"/"jobs.json" in the per-user data folder.
std::filesystem::path jobs_file_path(const std::filesystem::path& local);

// Writes every job record, in table order, as a pretty-printed JSON array through the atomic
// file write. Saves never overlap (the save lock is taken before the table lock). A broken table
// lock makes it do nothing; a failure is logged (warn, core, "jobs.json: <code>: <message>") and
// otherwise dropped.
void save_jobs(JobService& service);

// Reads the job store back into the table once at start-up, then starts the runners of the jobs
// that can go on:
// - a missing file restores nothing;
// - a file that cannot be read, is not a JSON array of job records, or holds a record that
//   breaks the reading rules restores nothing and is renamed aside (see set_aside_unusable_file)
//   before anything could overwrite it;
// - a record that fails the checks a new job passes (kind, target id, a bundle's paths, digests
//   and addresses, https installer addresses) or names a pause cause this version does not know
//   is left out with a warn line; the file is then
//   renamed aside too, so nothing is lost, and the other records are restored;
// - "queued", "paused", "downloading", "verifying" and "waitingClose" become "paused" with cause
//   "launcherClosed" and get their runner again; a bundle job in "installing" or "finalizing"
//   whose own swap had already happened (bundle_swapped_in) becomes "finalizing" and is
//   finished by a detached finish_swapped_bundle_job; other jobs in "installing",
//   "finalizing", "rollingBack" and any state that is not a state name become "failed" with
//   "E-UPD-030"; finished jobs are kept.
// Each record is added with insert_job (which prunes and saves). No event is emitted.
void restore_jobs(JobService& service);
// The same for the state's job service; nothing when the state has none.
void restore_jobs(AppState& state);

}  // namespace orvane::jobs
