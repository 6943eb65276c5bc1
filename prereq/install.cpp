/*
 * Runs one installation of system components as a coroutine: it plans what is missing, checks disk
 * space, downloads, starts the elevated helper and then judges the outcome by detecting again.
 * File, disk and detection work goes to the runtime's blocking threads, while the coroutine keeps
 * the order of the steps and reports progress. The process-wide flag g_running admits one run at a
 * time, and g_slot lends the run's download control to the cancel command; RunFlagGuard resets
 * both on every way out. Errors leave early through the ORVANE_CO_ macros, so a later step can
 * rely on the earlier ones having succeeded.
 */
#include "prereq/install.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/autostart.h"
#include "core/disk_space.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "jobs/installer.h"
#include "prereq/detect.h"
#include "prereq/helper.h"

namespace orvane::prereq {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSpareBytes = 300ull << 20;
constexpr std::uint64_t kMiB = 1ull << 20;

// One run per process; its download control while it downloads.
std::atomic<bool> g_running{false};
// Guards g_slot: the run replaces the pointer while a cancel command may be reading it from
// another thread.
std::mutex g_slot_mutex;
std::shared_ptr<jobs::JobControl> g_slot;

void set_slot(std::shared_ptr<jobs::JobControl> control) {
  std::lock_guard lock(g_slot_mutex);
  g_slot = std::move(control);
}

// Empties the slot and ends the run however the run's task ends (also when it is dropped).
struct RunFlagGuard {
  // Not copyable, because the destructor of a copy would end the run while it is still going on.
  RunFlagGuard() = default;
  RunFlagGuard(const RunFlagGuard&) = delete;
  RunFlagGuard& operator=(const RunFlagGuard&) = delete;
  ~RunFlagGuard() {
    // The slot is emptied before the flag is cleared. In the other order a new run could start in
    // between, put its own control in the slot and lose it here.
    set_slot(nullptr);
    g_running.store(false);
  }
};

// For the phases that count components instead of bytes: id and name stay empty, and n of count
// fills both pairs of numbers.
nlohmann::ordered_json phase_payload(std::string_view phase, std::uint64_t n, std::uint64_t count) {
  return progress_payload(phase, "", "", n, count, n, count);
}

// Adds the ids to the markers file; every failure is dropped.
void add_markers(const fs::path& local, const std::vector<std::string>& ids) {
  auto set = read_prereq_markers(local);
  set.insert(ids.begin(), ids.end());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : set) list.push_back(id);
  DataDirs dirs;
  dirs.local = local;
  (void)write_json_pretty(dirs.prereq_markers_file(), list);
}

}  // namespace

nlohmann::ordered_json to_json(const PrereqInstallResult& r) {
  // Created as an array so that a run without failures gives [] and not null.
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& f : r.failed) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["reason"] = f.reason;
    failed.push_back(std::move(j));
  }
  nlohmann::ordered_json j;
  j["installed"] = r.installed;
  j["failed"] = std::move(failed);
  j["rebootRequired"] = r.rebootRequired;
  j["cancelled"] = r.cancelled;
  return j;
}

// Sets only what has no default in InstallDeps; ports, timeout and poll interval keep their
// default values.
InstallDeps program_install_deps() {
  InstallDeps deps;
  deps.launcher_exe = launcher_exe_path();
  deps.retry_delays = jobs::download_retry_delays();
  return deps;
}

std::uint64_t prereq_space_needed(std::uint64_t planned) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is solved for planned, so the test itself cannot overflow. For 1 GiB the result is
  // 2147483648 + 314572800 = 2462056448 bytes, which is 2348 MiB; above the limit the answer is
  // the largest value, which an ordinary disk cannot meet.
  if (planned > (kMax - kSpareBytes) / 2) return kMax;
  return planned * 2 + kSpareBytes;
}

asio::awaitable<Result<PrereqInstallResult>> install_prereqs(Runtime& runtime,
                                                             std::optional<std::vector<std::string>> ids,
                                                             PrereqContext ctx, Catalog catalog, InstallDeps deps) {
  // exchange tests and sets in one step, so of two simultaneous calls just one goes on. The guard
  // comes after this line: a refused call must not clear the flag of the run that holds it.
  if (g_running.exchange(true)) co_return fail(codes::kPrereqBusy, "system components are already being installed");
  RunFlagGuard guard;
  auto probe = make_system_probe(ctx.dirs, deps.probe_sources);

  // Plan.
  auto planning = runtime.spawn_blocking([&catalog, probe] { return plan_prereqs(catalog, *probe); });
  // The plan holds pointers, not copies, so catalog has to stay in place and unchanged in this
  // frame until the run ends.
  std::vector<const Component*> plan = co_await std::move(planning);
  if (ids) {
    // An id the catalogue lacks ends the run with an error, while a known id that is not in the
    // plan is simply passed over. An empty list removes everything from the plan; no list at all
    // keeps it whole.
    for (const auto& id : *ids) {
      if (find_component(catalog, id) == nullptr)
        co_return fail(codes::kBadArgument, fmt::format("unknown component {}", id));
    }
    std::erase_if(plan,
                  [&ids](const Component* c) { return std::find(ids->begin(), ids->end(), c->id) == ids->end(); });
  }
  // Nothing to do counts as success, and leaves before any folder is made or any event is sent.
  if (plan.empty()) co_return PrereqInstallResult{};
  const std::size_t count = plan.size();

  // Folder and space.
  const fs::path downloads = ctx.cache / "prereq";
  std::uint64_t planned_bytes = 0;
  for (const auto* c : plan) {
    // The sum stops at the largest value instead of wrapping round, since a wrapped, small total
    // would pass the space check.
    planned_bytes = c->size > std::numeric_limits<std::uint64_t>::max() - planned_bytes
                        ? std::numeric_limits<std::uint64_t>::max()
                        : planned_bytes + c->size;
  }
  auto prepare = [downloads, disk = deps.disk, needed = prereq_space_needed(planned_bytes)]() -> Status {
    // The folder is made first because the free space is then asked for that very path.
    ORVANE_TRY(ensure_dir(downloads));
    ORVANE_ASSIGN_OR_RETURN(const DiskSpace space, disk_free(downloads, *disk));
    if (space.free_bytes < needed) {
      return fail(codes::kDiskFull, fmt::format("not enough disk space: {} MB free, {} MB needed",
                                                space.free_bytes / kMiB, needed / kMiB));
    }
    return {};
  };
  auto prepared_task = runtime.spawn_blocking(std::move(prepare));
  ORVANE_CO_TRY(co_await std::move(prepared_task));
  ORVANE_CO_ASSIGN_OR_RETURN(auto client, prereq_http_client(*deps.env, deps.hosts));

  // Downloads, cancellable.
  auto control = std::make_shared<jobs::JobControl>();
  // From here a cancel command can reach this run; before this the slot is empty and a cancel has
  // no effect.
  set_slot(control);
  ComponentDownloadSetup setup;
  setup.runtime = &runtime;
  setup.client = std::move(client);
  setup.control = control;
  setup.downloads = downloads;
  setup.progress = ctx.progress;
  setup.hosts = deps.hosts;
  setup.delays = deps.retry_delays;
  setup.clock = deps.clock;
  for (std::size_t i = 0; i < count; ++i) {
    auto step = download_component(*plan[i], i, count, setup);
    ORVANE_CO_ASSIGN_OR_RETURN(const ComponentDownload got, co_await std::move(step));
    if (got == ComponentDownload::cancelled) {
      // A cancel is a result, not an error. It carries no installed or failed entries, even if
      // earlier components were already downloaded, and the clean-up in finish is not reached.
      PrereqInstallResult cancelled;
      cancelled.cancelled = true;
      co_return cancelled;
    }
  }

  // The elevated helper, its result file watched while it runs.
  const std::string job = uuid_hex(*deps.uuid);
  const fs::path result_folder = ctx.dirs.local / "prereq";
  const fs::path result_file = result_folder / fmt::format("result-{}.jsonl", job);
  jobs::InstallerRun run;
  run.timeout = deps.elevated_timeout;
  run.exe = deps.launcher_exe;
  run.timeoutCode = codes::kInstallerTimeout;
  run.argv = std::vector<std::string>{"--install-prereqs", "--src", downloads.string(), "--job", job};
  // The ids follow the options, in plan order.
  for (const auto* c : plan) run.argv->push_back(c->id);
  // The helper writes only into a folder that exists and is the user's: it is made here.
  (void)ensure_dir(result_folder);

  auto sink = [&ctx](const nlohmann::ordered_json& payload) {
    if (ctx.progress) ctx.progress(payload);
  };
  sink(phase_payload("installing", 0, count));
  // Spawned instead of awaited directly, so that the loop below can read the result file while the
  // helper is working.
  auto elevated = runtime.spawn(jobs::run_elevated(runtime, deps.processes, std::move(run)));
  std::size_t seen = 0;
  while (true) {
    // Asked before the file is read: when the helper has ended, one more read still follows. Asked
    // afterwards, lines written between the last read and the end would never show up as progress.
    const bool ended = elevated.finished();
    auto look = runtime.spawn_blocking([result_file] { return read_result_lines(result_file); });
    const std::size_t n = (co_await std::move(look)).size();
    // An event is sent only when the number of lines grows; going from 0 to 2 between two looks
    // gives a single event with 2.
    if (n > seen) {
      seen = n;
      sink(phase_payload("installing", n, count));
    }
    if (ended) break;
    co_await sleep_for(deps.poll_interval);
  }
  // A non-zero exit code does not fail the run here; it is logged and passed on to finish, which
  // looks at the components themselves.
  ORVANE_CO_ASSIGN_OR_RETURN(const std::int32_t exit_code, co_await elevated.join());
  log("info", "core", fmt::format("prereq: elevated run exited with {}", exit_code));

  // Results, markers, outcomes and clean-up.
  auto finish = [&]() {
    const std::vector<ResultLine> lines = read_result_lines(result_file);
    (void)remove_file_if_exists(result_file);
    // Gives the first line for an id, or null when the helper wrote none, which is later reported
    // as "not run".
    auto line_of = [&lines](const std::string& id) -> const ResultLine* {
      for (const auto& l : lines) {
        if (l.id == id) return &l;
      }
      return nullptr;
    };

    std::vector<std::string> marked;
    for (const auto* c : plan) {
      // Only components detected by a marker need one. For them a single successful line is
      // enough, wherever it stands among the lines of that id.
      if (!std::holds_alternative<Detect::LauncherMarker>(c->detect.rule)) continue;
      for (const auto& l : lines) {
        if (l.id == c->id && is_success_status(l.status)) {
          marked.push_back(c->id);
          break;
        }
      }
    }
    // Must come before the detection below, which would otherwise miss the markers of components
    // installed just now.
    if (!marked.empty()) add_markers(ctx.dirs.local, marked);

    PrereqInstallResult result;
    // A "reboot" line asks for the restart; without one, the helper's exit code does.
    result.rebootRequired = exit_code == 3010 || std::any_of(lines.begin(), lines.end(),
                                                             [](const ResultLine& l) { return l.status == "reboot"; });
    // Detection decides, not the helper's word: a component with a successful line that is still
    // not found is listed as failed, with that status as its reason.
    auto fresh = make_system_probe(ctx.dirs, deps.probe_sources);
    for (const auto* c : plan) {
      if (evaluate_detect(*c, *fresh)) {
        result.installed.push_back(c->id);
        continue;
      }
      const ResultLine* l = line_of(c->id);
      const std::string reason = l ? l->status : "not run";
      // A missing optional component appears in neither list of the result; the log is the only
      // trace of it.
      if (c->optional) {
        log("warn", "core", fmt::format("prereq: optional {} not confirmed ({})", c->id, reason));
      } else {
        result.failed.push_back(PrereqFailure{c->id, c->name, reason});
      }
    }
    for (const auto* c : plan) {
      if (auto rel = catalog_relative_path(c->file)) (void)remove_file_if_exists(downloads / *rel);
    }
    return result;
  };
  auto finishing = runtime.spawn_blocking(std::move(finish));
  PrereqInstallResult result = co_await std::move(finishing);
  sink(phase_payload("done", count, count));
  co_return result;
}

void cancel_prereq_run() {
  std::lock_guard lock(g_slot_mutex);
  // Only raises a flag and returns without waiting; the lock keeps the slot from being swapped
  // between the test and the use.
  if (g_slot) g_slot->cancel.store(true);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_prereq_install(AppState& state,
                                                                        std::optional<std::vector<std::string>> ids) {
  ORVANE_CO_ASSIGN_OR_RETURN(Catalog catalog, load_prereq_catalog());
  // The callback holds a reference to state, which therefore has to outlive the run.
  PrereqContext ctx{state.dirs, state.cache_dir, [&state](const nlohmann::ordered_json& payload) {
                      state.emit("platform://prereq-progress", payload);
                    }};
  auto run =
      install_prereqs(*state.runtime, std::move(ids), std::move(ctx), std::move(catalog), program_install_deps());
  ORVANE_CO_ASSIGN_OR_RETURN(const PrereqInstallResult result, co_await std::move(run));
  co_return to_json(result);
}

nlohmann::json platform_prereq_cancel(AppState&) {
  cancel_prereq_run();
  return nullptr;
}

}  // namespace orvane::prereq
