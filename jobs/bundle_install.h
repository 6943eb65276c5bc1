// The bundle install path: assembles an application's new folder in the stage beside its install
// folder (reusing staged and unchanged installed files, downloading the rest with digest
// checks), swaps it in under the install lock and registers the application. Runs in the job's
// runner task; downloads and file work run on the runtime's blocking pool.
#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

// Carries out the bundle job `id` to its final state (or leaves it paused after a wake-up);
// an error is for the runner's failure step.
asio::awaitable<Result<void>> install_from_bundle(std::shared_ptr<JobService> service, std::string id);

// For a bundle job that a stop cut off in its install step: true when the job's own swap had
// already put the bundle in place (the install folder's marker names the application, the
// bundle's version and this job). False for any other job. Reads the manifests and the marker.
bool bundle_swapped_in(JobService& service, const JobRecord& record);

// The rest of such a job, started detached by the start-up's restore while the job shows
// "finalizing": under the install lock and on the blocking pool, removes what the swap left
// beside the folder, writes both manifests and the history entry (unless the history holds it
// already), then "installed"; a failure ends the job "failed" with its code and a warn line.
asio::awaitable<void> finish_swapped_bundle_job(std::shared_ptr<JobService> service, std::string job_id);

}  // namespace orvane::jobs
