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

}  // namespace orvane::jobs
