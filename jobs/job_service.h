// JobService: the one job service of the process (job table, limits, retry delays and time-outs,
// HTTP client, download permits, install lock, job counter) with the small operations on its
// table; always owned by a shared_ptr (runners hold their own reference), shared with every
// command and task, and safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/app_state.h"
#include "core/async_sync.h"
#include "core/emitter.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "jobs/job_records.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace orvane::jobs {

// A job's pause and cancel requests, shared by its table entry and its runner. Both start false
// and are changed by atomic exchange.
struct JobControl {
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One job in memory; only `record` is saved.
struct JobEntry {
  JobRecord record;
  // (monotonic instant, bytesDone) of the progress reports of the last 10 s.
  std::deque<std::pair<SteadyTime, std::uint64_t>> speed_samples;
  // When a job-progress event for this job was last emitted by its runner.
  std::optional<SteadyTime> last_progress_emit;
  std::shared_ptr<JobControl> control = std::make_shared<JobControl>();
  // Wakes the runner when it waits; a wake given while nobody waits is kept (one at most).
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();
  // The user allowed this job to download on a metered connection (this run only).
  bool allow_metered = false;
};

// The jobs by id, in byte order of the ids.
using JobTable = std::map<std::string, JobEntry, std::less<>>;

class JobService;

// The body of a job's runner task: started detached, given a new reference to the service and
// its own copy of the job id; it reports only through the job's fields, events and the store.
using JobRunner = std::function<asio::awaitable<void>(std::shared_ptr<JobService> service, std::string job_id)>;

// The retry schedule of downloads and the waits of the job paths.
struct JobTimings {
  std::vector<std::chrono::milliseconds> retry_delays;
  std::chrono::milliseconds close_wait_timeout{0};
  std::chrono::milliseconds close_wait_interval{0};
  std::chrono::milliseconds installer_timeout{0};
};

// What a job service is assembled from.
struct JobServiceParts {
  JobServiceSettings settings;
  std::shared_ptr<EventEmitter> emitter;  // null: events are dropped
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::Clock> clock;            // null: the system clock
  std::shared_ptr<platform::ProcessPort> processes;  // null: the system's
  JobRunner runner;                                  // empty: jobs get no runner
};

class JobService final : public JobServiceBase, public std::enable_shared_from_this<JobService> {
 public:
  explicit JobService(JobServiceParts parts);
  JobService(const JobService&) = delete;
  JobService& operator=(const JobService&) = delete;

  const DataDirs dirs;
  const std::filesystem::path cache_dir;
  const std::string api_base;
  const std::vector<SigningKey> keys;
  const std::function<std::string()> configured_channel;
  const std::function<std::filesystem::path()> configured_install_dir;
  const std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_free;
  const std::function<bool(const std::filesystem::path&)> is_process_running;
  const std::shared_ptr<EventEmitter> emitter;
  const std::shared_ptr<HttpClient> http;
  const std::shared_ptr<Runtime> runtime;
  const std::shared_ptr<platform::Clock> clock;
  const std::shared_ptr<platform::ProcessPort> processes;
  const JobRunner runner;

  // The retry schedule and waits as they are now.
  JobTimings timings() const {
    std::lock_guard lock(timings_lock_);
    return timings_;
  }
  // Replaces them (tests shorten them before any job runs); jobs read them afresh at each step.
  void set_timings(JobTimings timings) {
    std::lock_guard lock(timings_lock_);
    timings_ = std::move(timings);
  }

  // The table for one short in-memory step; nothing when the lock is broken (a holder that left
  // by an exception breaks it for good). Never taken while waiting for anything.
  std::optional<Guarded<JobTable>::Access> lock_table() { return job_table_.lock(); }

  // A save of the job store in progress: holds the save lock, and takes the table lock only
  // after it, the one order in which the two are ever held together.
  class SaveTurn {
   public:
    std::optional<Guarded<JobTable>::Access> lock_table() { return service_->job_table_.lock(); }

   private:
    friend class JobService;
    explicit SaveTurn(JobService& service) : service_(&service), save_(service.save_lock_) {}
    JobService* service_;
    std::unique_lock<std::mutex> save_;
  };
  SaveTurn begin_save() { return SaveTurn(*this); }

  // At most two jobs download at a time.
  AsyncSemaphore& download_permits() { return download_permits_; }
  // At most one job runs its install step at a time; also serialises writes of the history.
  AsyncMutex& install_lock() { return install_lock_; }
  // The next number for a job id (1, 2, ... in this run).
  std::uint64_t next_job_number() { return job_counter_.fetch_add(1) + 1; }

  // Set when "jobs.json" could not be read at start-up for a reason that may pass (no
  // permission, an I/O error): the file is then never replaced during this run.
  bool store_held() const { return store_held_.load(); }
  void hold_store() { store_held_.store(true); }

  // One network-watcher pass that saw the link come back: clears the pause flag of every job
  // paused with cause "offline" and wakes its runner.
  void on_network_online() override;
  // One pass that saw a metered link: every "downloading" job started automatically and not
  // allowed on metered links gets cause "metered" and its pause flag (its runner is not woken).
  void on_network_metered() override;
  // A job of this application is "installing", "finalizing" or "rollingBack" (false when the
  // table lock is broken).
  bool is_app_installing(std::string_view app_id) override;
  // Some job is "installing".
  bool any_job_installing() override;

 private:
  mutable std::mutex timings_lock_;
  JobTimings timings_;
  Guarded<JobTable> job_table_;
  AsyncSemaphore download_permits_{2};
  AsyncMutex install_lock_;
  std::atomic<std::uint64_t> job_counter_{0};
  // Taken before the table lock whenever both are held (see SaveTurn).
  std::mutex save_lock_;
  std::atomic<bool> store_held_{false};
};

// The state's job service, or null when the state was built without the jobs subsystem.
std::shared_ptr<JobService> job_service(const AppState& state);

// The entry of exactly that id in a table the caller has locked, or null.
JobEntry* find_job_mut(JobTable& table, std::string_view id);
const JobEntry* find_job(const JobTable& table, std::string_view id);

// A copy of the job's snapshot; none when the id is unknown or the lock is broken.
std::optional<JobSnapshot> job_snapshot(JobService& service, std::string_view id);
// Copies of every snapshot in table order; empty when the lock is broken.
std::vector<JobSnapshot> list_job_snapshots(JobService& service);

// Puts a record into the table (the caller holds its lock): finished jobs of the same target
// and the oldest finished jobs beyond the last 30 make room first.
void insert_into_table(JobTable& jobs, JobRecord record);

// Removes every finished job of the record's target, then the oldest finished jobs beyond 30,
// puts a fresh entry (new control and wake, no samples, not allowed on metered links) under
// the record's id (replacing one of that id), releases the lock and saves the store. With a
// broken lock nothing is inserted and the answer is job_state_error("lock").
Status insert_job(JobService& service, JobRecord record);

// Emits "platform://job-progress" with the snapshot (keys in byte order, unset optional fields
// left out). No throttling here.
void emit_job_progress(EventEmitter& emitter, const JobSnapshot& snap);
// The same through the service's emitter (nothing when it has none).
void emit_job_progress(JobService& service, const JobSnapshot& snap);

// Starts the service's runner for the job as a detached task on the service's runtime.
void spawn_job_runner(JobService& service, std::string job_id);

// "E-UPD-051" "job is not in a state that allows this (<argument>)".
AppError job_state_error(std::string_view argument);

// 2, 4, 8, 16 and 32 seconds.
std::vector<std::chrono::milliseconds> download_retry_delays();

// The factory for AppStateDeps::make_jobs: builds the HTTP client (the launcher's configuration:
// user agent "orvane-launcher/<version>", 8 s to connect, 6 h per request, the development CA file of
// the state's environment, or the settings' CA file when given) and the service with the state's
// emitter, runtime and clock. "E-UPD-001" "http client: <text>" when
// the client cannot be built. `runner` becomes every job's runner; `processes` null means the
// system's.
JobServiceFactory job_service_factory(JobRunner runner, std::shared_ptr<platform::ProcessPort> processes = nullptr);

}  // namespace orvane::jobs
