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

// For a bundle job that a stop cut off in its install step: when the job's own swap had already
// put the bundle in place (the install folder's marker names the application, the bundle's
// version and this job), removes what the swap left beside the folder, writes both manifests and
// the history entry (unless the history holds it already) and gives true; the job is then
// installed. False, with nothing touched, when the swap had not happened or the job is no bundle
// install. Errors are the manifest write's. Blocks (file system); for the start-up's restore.
Result<bool> finish_swapped_bundle_job(JobService& service, const JobRecord& record);

}  // namespace orvane::jobs
