// Test helpers for the jobs library: a job service over a temporary data folder with a recording
// emitter, a fake clock, a real runtime and a runner that only records its starts. For tests
// only, one test at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "apps/manifest.h"
#include "core/emitter.h"
#include "core/runtime.h"
#include "core/test_eventually.h"
#include "core/test_files.h"
#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "jobs/job_service.h"
#include "platform/fake/fakes.h"

namespace orvane::jobs {

// Job values in test messages by their texts.
inline void PrintTo(JobKind v, std::ostream* os) { *os << to_text(v); }
inline void PrintTo(JobState v, std::ostream* os) { *os << to_text(v); }
inline void PrintTo(PauseCause v, std::ostream* os) { *os << to_text(v); }

}  // namespace orvane::jobs

namespace orvane::jobs::testing {

using orvane::testing::slurp;

using orvane::testing::LogCapture;

// The ids with which runners were started, in order.
class RunnerLog {
 public:
  std::vector<std::string> ids() const {
    std::lock_guard lk(mu_);
    return ids_;
  }
  void add(std::string id) {
    std::lock_guard lk(mu_);
    ids_.push_back(std::move(id));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

struct ServiceFixture {
  orvane::testing::TempDir dir;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<platform::fake::FakeClock> clock = std::make_shared<platform::fake::FakeClock>(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) + std::chrono::minutes(30));
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<RunnerLog> runners = std::make_shared<RunnerLog>();
  std::shared_ptr<JobService> service;

  explicit ServiceFixture(JobRunner runner = {}) {
    JobServiceParts parts;
    parts.settings.dirs = DataDirs{dir / "local", dir / "machine"};
    parts.settings.cache_dir = dir / "local" / "cache";
    parts.settings.api_base = "https://127.0.0.1:1";
    parts.emitter = emitter;
    parts.runtime = runtime;
    parts.clock = clock;
    if (runner) {
      parts.runner = std::move(runner);
    } else {
      parts.runner = [log = runners](std::shared_ptr<JobService>, std::string id) -> asio::awaitable<void> {
        log->add(std::move(id));
        co_return;
      };
    }
    service = std::make_shared<JobService>(std::move(parts));
  }

  ~ServiceFixture() {
    service.reset();
    runtime->shutdown();
  }

  std::filesystem::path local() const { return dir / "local"; }

  // Waits (a plain thread) until `n` runners were started.
  bool wait_for_runners(std::size_t n) const {
    return orvane::testing::eventually([&] { return runners->ids().size() >= n; });
  }

  // Waits (a plain thread) until the job has ended; its snapshot then (or as it is when the
  // time ran out).
  std::optional<JobSnapshot> wait_for_end(std::string_view id) const {
    orvane::testing::eventually([&] {
      auto snap = job_snapshot(*service, id);
      return snap && job_is_terminal(snap->state);
    });
    return job_snapshot(*service, id);
  }

  std::vector<nlohmann::json> progress_events() const { return emitter->payloads("platform://job-progress"); }
};

// A record of the given target, state and kind with a fixed start time.
// Texts no value has give `unknown`.
inline JobRecord make_record(std::string id, std::string target, std::string_view state,
                             std::string_view kind = "install") {
  JobRecord r;
  r.snap.jobId = std::move(id);
  r.snap.targetId = std::move(target);
  r.snap.kind = job_kind_from_text(kind);
  r.snap.state = job_state_from_text(state);
  r.snap.startedAt = "2025-03-01T09:00:00Z";
  r.snap.updatedAt = "2025-03-01T09:00:00Z";
  return r;
}

// The cause's text, none when unset.
inline std::optional<std::string> cause_text(const std::optional<PauseCause>& cause) {
  if (!cause) return std::nullopt;
  return std::string(to_text(*cause));
}

// The manifest of a bundle application `id` at `version` installed in `folder`, its program at
// `exe` inside it.
inline Manifest installed_bundle(std::string id, std::string version, const std::filesystem::path& folder,
                                 std::string_view exe) {
  Manifest m;
  m.id = std::move(id);
  m.version = std::move(version);
  m.exe = (folder / exe).string();
  m.installDir = folder.string();
  m.bundle = true;
  return m;
}

// Breaks the table lock the way a holder that fails while holding it does.
inline void break_table_lock(JobService& service) {
  try {
    auto table = service.lock_table();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace orvane::jobs::testing
