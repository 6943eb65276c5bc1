/*
 * Turns a request about one job into a change of its control flags or, for a retry, a reset of its
 * table entry. Each platform coroutine for a single job goes through answer, which takes the job
 * service from the application state and runs one synchronous command. That command hands with_job
 * a function that checks the state and then changes the entry under the table lock. A retry
 * carries on after the lock is released: it announces the job, saves the table and starts a new
 * runner.
 */
#include "jobs/job_commands.h"

#include <functional>

#include "core/error_codes.h"
#include "jobs/history.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"

namespace orvane::jobs {

namespace {

// The shared first steps: lock, find, check; then `act` on the entry under the lock.
Status with_job(JobService& service, std::string_view job_id, const std::function<Status(JobEntry&)>& act) {
  // The guard lives until this function returns, so the entry pointer stays valid throughout act,
  // and a caller holds no lock once it has the result.
  auto table = service.lock_table();
  if (!table) return fail(job_state_error("lock"));
  JobEntry* entry = find_job_mut(**table, job_id);
  if (entry == nullptr) return fail(codes::kBadArgument, "unknown job");
  return act(*entry);
}

bool state_in(JobState state, std::initializer_list<JobState> allowed) {
  for (const auto s : allowed) {
    if (s == state) return true;
  }
  return false;
}

asio::awaitable<Result<nlohmann::json>> answer(AppState& state, std::string_view job_id,
                                               Status (*command)(JobService&, std::string_view)) {
  auto service = job_service(state);
  if (!service) co_return fail(job_state_error("lock"));
  ORVANE_CO_TRY(command(*service, job_id));
  co_return nlohmann::json(nullptr);
}

}  // namespace

Status pause_job(JobService& service, std::string_view job_id) {
  return with_job(service, job_id, [](JobEntry& entry) -> Status {
    const auto& snap = entry.record.snap;
    if (!state_in(snap.state, {JobState::queued, JobState::downloading}))
      return fail(job_state_error(to_text(snap.state)));
    // An uninstall has no download to halt; a pause flag would never be acted on.
    if (snap.kind == JobKind::uninstall) return fail(job_state_error(to_text(JobKind::uninstall)));
    // No wake-up follows here, unlike resume and cancel: the pause takes effect when the runner
    // next looks at the flag.
    entry.control->pause.exchange(true);
    return {};
  });
}

Status resume_job(JobService& service, std::string_view job_id) {
  return with_job(service, job_id, [](JobEntry& entry) -> Status {
    const auto& snap = entry.record.snap;
    // A queued job whose pause flag is still set passes, so a pause can be taken back before the
    // runner has acted on it; a downloading job without the flag is refused.
    if (snap.state != JobState::paused && !entry.control->pause.load())
      return fail(job_state_error(to_text(snap.state)));
    // No command here clears this mark again, so it outlasts later pauses and also a retry.
    if (snap.pauseCause == PauseCause::metered) entry.allow_metered = true;
    entry.control->pause.exchange(false);
    entry.wake->notify();
    return {};
  });
}

Status cancel_job(JobService& service, std::string_view job_id) {
  return with_job(service, job_id, [](JobEntry& entry) -> Status {
    const auto& snap = entry.record.snap;
    if (!state_in(snap.state, {JobState::queued, JobState::paused, JobState::downloading, JobState::verifying,
                               JobState::waiting_close})) {
      return fail(job_state_error(to_text(snap.state)));
    }
    entry.control->cancel.exchange(true);
    entry.wake->notify();
    return {};
  });
}

Status retry_job(JobService& service, std::string_view job_id) {
  auto reset = with_job(service, job_id, [&service](JobEntry& entry) -> Status {
    auto& record = entry.record;
    auto& snap = record.snap;
    if (!state_in(snap.state, {JobState::failed, JobState::cancelled}))
      return fail(job_state_error(to_text(snap.state)));
    // An uninstall needs nothing to download, so only the other kinds must carry a release or a
    // bundle.
    if (snap.kind != JobKind::uninstall && !record.release && !record.bundle)
      return fail(job_state_error("no release"));
    // The previous attempt's runner keeps its own handles and can no longer reach the job.
    entry.control = std::make_shared<JobControl>();
    entry.wake = std::make_shared<WakeSignal>();
    snap.state = JobState::queued;
    snap.errorCode.reset();
    snap.pauseCause.reset();
    snap.updatedAt = now_rfc3339(service);
    return {};
  });
  // The lock is free again, so the steps below look the job up anew by its id. If it has gone by
  // then, the event is skipped but the save and the new runner still follow. Emitting and saving
  // come first, so "queued" is announced before the new runner is started.
  if (!reset) return reset;
  if (auto snap = job_snapshot(service, job_id)) emit_job_progress(service, *snap);
  save_jobs(service);
  spawn_job_runner(service, std::string(job_id));
  return {};
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_list_jobs(AppState& state) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  if (auto service = job_service(state)) {
    for (const auto& snap : list_job_snapshots(*service)) list.push_back(job_snapshot_json(snap));
  }
  co_return list;
}

asio::awaitable<Result<nlohmann::json>> platform_pause_job(AppState& state, std::string jobId) {
  // jobId is held in this coroutine's frame, which keeps the string_view passed to answer valid
  // until the awaited call ends.
  co_return co_await answer(state, jobId, &pause_job);
}

asio::awaitable<Result<nlohmann::json>> platform_resume_job(AppState& state, std::string jobId) {
  co_return co_await answer(state, jobId, &resume_job);
}

asio::awaitable<Result<nlohmann::json>> platform_cancel_job(AppState& state, std::string jobId) {
  co_return co_await answer(state, jobId, &cancel_job);
}

asio::awaitable<Result<nlohmann::json>> platform_retry_job(AppState& state, std::string jobId) {
  co_return co_await answer(state, jobId, &retry_job);
}

}  // namespace orvane::jobs
