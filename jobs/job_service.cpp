/*
 * Builds the job service and carries out the small operations on its table. `insert_job` puts a
 * record into the table and saves it, `spawn_job_runner` starts the runner as a separate step, and
 * the network callbacks then steer runners through each entry's pause flag and wake signal.
 * Snapshots are handed out as copies, while pointers into the table are for callers that already
 * hold its lock. With a broken table lock the callbacks do nothing and the queries answer false or
 * empty.
 */
#include "jobs/job_service.h"

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "jobs/job_store.h"

namespace orvane::jobs {

namespace {

std::shared_ptr<platform::Clock> or_system_clock(std::shared_ptr<platform::Clock> clock) {
  return clock ? std::move(clock) : platform::system_clock();
}

}  // namespace

// The public members are const, so their values stay fixed after this; of the settings, only the
// timings can be replaced later.
JobService::JobService(JobServiceParts parts)
    : dirs(parts.settings.dirs),
      cache_dir(parts.settings.cache_dir),
      api_base(parts.settings.api_base),
      keys(parts.settings.keys),
      configured_channel(std::move(parts.settings.configured_channel)),
      configured_install_dir(std::move(parts.settings.configured_install_dir)),
      disk_free(std::move(parts.settings.disk_free)),
      is_process_running(std::move(parts.settings.is_process_running)),
      emitter(std::move(parts.emitter)),
      http(std::move(parts.http)),
      runtime(std::move(parts.runtime)),
      clock(or_system_clock(std::move(parts.clock))),
      processes(parts.processes ? std::move(parts.processes) : platform::system_processes()),
      runner(std::move(parts.runner)),
      timings_{parts.settings.download_retry_delays, parts.settings.close_wait_timeout,
               parts.settings.close_wait_interval, parts.settings.installer_timeout} {}

void JobService::on_network_online() {
  auto table = lock_table();
  if (!table) return;
  for (auto& [id, entry] : **table) {
    const auto& snap = entry.record.snap;
    if (snap.state == JobState::paused && snap.pauseCause == PauseCause::offline) {
      // The flag is cleared before the wake, so a runner that wakes finds it already false. The
      // record's state and cause are not changed here.
      entry.control->pause.exchange(false);
      entry.wake->notify();
    }
  }
}

void JobService::on_network_metered() {
  auto table = lock_table();
  if (!table) return;
  for (auto& [id, entry] : **table) {
    auto& snap = entry.record.snap;
    // `automatic` is optional: unset and false both fail this comparison, so only a job explicitly
    // marked automatic is paused.
    if (snap.state == JobState::downloading && !entry.allow_metered && entry.record.options.automatic == true) {
      // Written before the flag is raised and under the same lock, so a runner that sees the flag
      // and then locks the table finds the cause.
      snap.pauseCause = PauseCause::metered;
      entry.control->pause.exchange(true);
    }
  }
}

bool JobService::is_app_installing(std::string_view app_id) {
  auto table = lock_table();
  if (!table) return false;
  for (const auto& [id, entry] : **table) {
    const auto& snap = entry.record.snap;
    if (snap.targetId == app_id && (snap.state == JobState::installing || snap.state == JobState::finalizing ||
                                    snap.state == JobState::rolling_back)) {
      return true;
    }
  }
  return false;
}

// Counts "installing" alone, unlike `is_app_installing`, which also counts finalizing and rolling
// back. A broken lock gives an empty list and so false.
bool JobService::any_job_installing() {
  for (const auto& snap : list_job_snapshots(*this)) {
    if (snap.state == JobState::installing) return true;
  }
  return false;
}

std::shared_ptr<JobService> job_service(const AppState& state) {
  return std::dynamic_pointer_cast<JobService>(state.jobs);
}

// Use the pointer only while the table lock is held and the entry is not erased. Inserting other
// jobs does not move it, since std::map nodes stay put.
JobEntry* find_job_mut(JobTable& table, std::string_view id) {
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

const JobEntry* find_job(const JobTable& table, std::string_view id) {
  const auto it = table.find(id);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<JobSnapshot> job_snapshot(JobService& service, std::string_view id) {
  auto table = service.lock_table();
  if (!table) return std::nullopt;
  const JobEntry* entry = find_job(**table, id);
  if (entry == nullptr) return std::nullopt;
  return entry->record.snap;
}

std::vector<JobSnapshot> list_job_snapshots(JobService& service) {
  std::vector<JobSnapshot> out;
  auto table = service.lock_table();
  if (!table) return out;
  out.reserve((*table)->size());
  for (const auto& [id, entry] : **table) out.push_back(entry.record.snap);
  return out;
}

void insert_into_table(JobTable& jobs, JobRecord record) {
  // Finished jobs of the same target go first.
  std::erase_if(jobs, [&](const auto& item) {
    const auto& snap = item.second.record.snap;
    return snap.targetId == record.snap.targetId && job_is_terminal(snap.state);
  });
  // Then the oldest finished jobs beyond the 30 last, in table order.
  std::vector<std::string> finished;
  // Ids are collected first because erasing from the map inside its own range loop would
  // invalidate the iterator.
  for (const auto& [id, entry] : jobs) {
    if (job_is_terminal(entry.record.snap.state)) finished.push_back(id);
  }
  // With 33 finished jobs the first 3 ids go and 30 remain. Without this guard the unsigned
  // subtraction would wrap for fewer than 30.
  if (finished.size() >= 31) {
    for (std::size_t i = 0; i < finished.size() - 30; ++i) jobs.erase(finished[i]);
  }
  const std::string id = record.snap.jobId;
  JobEntry entry;
  entry.record = std::move(record);
  jobs.insert_or_assign(id, std::move(entry));
}

Status insert_job(JobService& service, JobRecord record) {
  {
    auto table = service.lock_table();
    if (!table) {
      save_jobs(service);
      return fail(job_state_error("lock"));
    }
    JobTable& jobs = **table;
    insert_into_table(jobs, std::move(record));
  }
  // Stands outside the block so that the table lock is released first: the save lock must be taken
  // before the table lock, and saving with the table held would reverse that order.
  save_jobs(service);
  return {};
}

void emit_job_progress(EventEmitter& emitter, const JobSnapshot& snap) {
  emitter.emit("platform://job-progress", job_progress_payload(snap));
}

void emit_job_progress(JobService& service, const JobSnapshot& snap) {
  if (service.emitter) emit_job_progress(*service.emitter, snap);
}

void spawn_job_runner(JobService& service, std::string job_id) {
  if (!service.runner || !service.runtime) {
    log("warn", "jobs", fmt::format("job {}: no runner to start", job_id));
    return;
  }
  // The service must already be owned by a shared_ptr, otherwise `shared_from_this` throws. The
  // reference passed to the runner keeps the service alive for the detached task.
  service.runtime->detach(service.runner(service.shared_from_this(), std::move(job_id)));
}

AppError job_state_error(std::string_view argument) {
  return AppError::make(codes::kJobState, fmt::format("job is not in a state that allows this ({})", argument));
}

std::vector<std::chrono::milliseconds> download_retry_delays() {
  using std::chrono::seconds;
  return {seconds(2), seconds(4), seconds(8), seconds(16), seconds(32)};
}

JobServiceFactory job_service_factory(JobRunner runner, std::shared_ptr<platform::ProcessPort> processes) {
  return [runner = std::move(runner), processes = std::move(processes)](
             JobServiceSettings settings, AppState& state) -> Result<std::shared_ptr<JobServiceBase>> {
    HttpClientConfig config = launcher_http_config(*state.env);
    if (settings.ca_file) config.extra_ca_file = settings.ca_file;
    auto client = HttpClient::create(std::move(config));
    if (!client) {
      AppError e = std::move(client.error());
      // Any failure to build the client gets this one code, while the client's own message is
      // kept.
      e.code = codes::kHttpClient;
      return fail(std::move(e));
    }
    JobServiceParts parts;
    parts.settings = std::move(settings);
    parts.emitter = state.emitter;
    parts.http = std::move(*client);
    parts.runtime = state.runtime;
    parts.clock = state.clock;
    parts.processes = processes;
    parts.runner = runner;
    return std::shared_ptr<JobServiceBase>(std::make_shared<JobService>(std::move(parts)));
  };
}

}  // namespace orvane::jobs
