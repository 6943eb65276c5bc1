// Bodies of the interface commands that list, pause, resume, cancel and retry jobs; run as tasks
// on the runtime's workers, and the synchronous steps behind them (any thread).
//
// Except for the retry, the commands never change a job's state: they set or clear its control
// flags and wake its runner, which makes the change. The four job commands fail, in this order:
// "E-UPD-051" "job is not in a state that allows this (lock)" when the table lock is broken (or
// the state has no job service); "E-SYS-002" "unknown job"; "E-UPD-051" with the job's state
// when the state does not allow the request.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::jobs {

class JobService;

// Sets the pause flag of a "queued" or "downloading" job. An uninstall job cannot be paused
// ("E-UPD-051" with the argument "uninstall").
Status pause_job(JobService& service, std::string_view job_id);
// Allowed for a "paused" job or while the pause flag is set: marks the job allowed on metered
// links when it was paused as "metered", clears the pause flag and wakes the runner.
Status resume_job(JobService& service, std::string_view job_id);
// Sets the cancel flag of a "queued", "paused", "downloading", "verifying" or "waitingClose" job
// and wakes the runner.
Status cancel_job(JobService& service, std::string_view job_id);
// A "failed" or "cancelled" job that is an uninstall or has a release or a bundle (else
// "E-UPD-051" with "no release") gets new control flags and wake-up signal, goes back to
// "queued" without error code and pause cause, is emitted, saved, and gets a new runner.
Status retry_job(JobService& service, std::string_view job_id);

// The JSON array of every job's snapshot in table order; [] for an empty table or a broken
// lock. Never fails.
asio::awaitable<Result<nlohmann::ordered_json>> platform_list_jobs(AppState& state);
// The job commands answer null.
asio::awaitable<Result<nlohmann::json>> platform_pause_job(AppState& state, std::string jobId);
asio::awaitable<Result<nlohmann::json>> platform_resume_job(AppState& state, std::string jobId);
asio::awaitable<Result<nlohmann::json>> platform_cancel_job(AppState& state, std::string jobId);
asio::awaitable<Result<nlohmann::json>> platform_retry_job(AppState& state, std::string jobId);

}  // namespace orvane::jobs
