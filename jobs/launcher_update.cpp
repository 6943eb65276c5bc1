/*
 * Checks for a launcher update and applies it, reporting each stage to the interface as an event.
 * The check stores what it finds in the application state; the apply takes it out again, so an
 * update serves one attempt and a further one needs a new check. Both get their updater from a
 * process-wide factory that has to be set beforehand. An apply first tries to take the job
 * service's install lock, then downloads, tells connected applications, installs and restarts,
 * keeping the lock until it fails or the process ends.
 */
#include "jobs/launcher_update.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cctype>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "core/runtime.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

namespace {

// Both commands answer with this code whatever the cause was; only the text of the underlying
// error is passed on.
constexpr std::string_view kCode = codes::kTray;
constexpr std::string_view kEvent = "platform://launcher-update";

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
// Callers hold factory_mutex() while they use the reference. As function-local statics, both
// objects are built on first use, whatever the order of static initialisation.
LauncherUpdaterFactory& factory_slot() {
  static LauncherUpdaterFactory f;
  return f;
}

// Works on its own lower-case copy, so "update Signature" matches too. The cast matters because
// tolower is undefined for negative char values.
bool mentions_signature(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("signature") != std::string::npos;
}

// A job whose install step runs or has not ended yet.
bool blocks_apply(JobState state) {
  return state == JobState::installing || state == JobState::finalizing || state == JobState::rolling_back;
}

}  // namespace

LauncherUpdateEvent launcher_update_state_new() { return LauncherUpdateEvent{"none", {}, {}, {}}; }

// An ordered object keeps the keys in the order they are added here.
nlohmann::ordered_json launcher_update_payload(const LauncherUpdateEvent& status) {
  nlohmann::ordered_json out{{"state", status.state}};
  if (status.version) out["version"] = *status.version;
  if (status.progress) {
    if (std::isfinite(*status.progress)) {
      out["progress"] = *status.progress;
    } else {
      out["progress"] = nullptr;
    }
  }
  if (status.errorCode) out["errorCode"] = *status.errorCode;
  return out;
}

void emit_launcher_update(AppState& state, const LauncherUpdateEvent& status) {
  state.emit(kEvent, launcher_update_payload(status));
}

// Used once an update has been taken for an apply, so the interface hears of the failure as an
// event besides the command's answer.
AppError launcher_update_failed(AppState& state, const std::string& version, const AppError& error) {
  log("warn", "core", fmt::format("{}: {}", kCode, error.message));
  emit_launcher_update(state, LauncherUpdateEvent{"error", version, std::nullopt, std::string(kCode)});
  return AppError::make(kCode, error.message);
}

void set_launcher_updater_factory(LauncherUpdaterFactory factory) {
  std::lock_guard lk(factory_mutex());
  factory_slot() = std::move(factory);
}

Result<std::shared_ptr<LauncherUpdater>> obtain_launcher_updater(AppState& state) {
  LauncherUpdaterFactory factory;
  {
    // Copies the factory and releases the mutex before calling it, so a slow factory, or one that
    // sets another factory, cannot block on this lock.
    std::lock_guard lk(factory_mutex());
    factory = factory_slot();
  }
  if (!factory) return fail(codes::kSystem, "the updater is not configured");
  return factory(state);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_check_launcher_update(AppState& state) {
  auto updater = obtain_launcher_updater(state);
  if (!updater) co_return fail(kCode, updater.error().message);
  // The task holds its own reference to the updater while the blocking check runs.
  auto checking = state.runtime->spawn_blocking([u = *updater] { return u->check(); });
  auto found = co_await std::move(checking);

  LauncherUpdateEvent status = launcher_update_state_new();
  if (!found) {
    log("warn", "core", "updater check: " + found.error().message);
    // A failed check still answers with a status: "none" for, say, a refused connection, and
    // "error" only when the text speaks of a signature.
    if (mentions_signature(found.error().message)) status = LauncherUpdateEvent{"error", {}, {}, std::string(kCode)};
  } else if (*found) {
    // Copied first, because the update is moved from below.
    const std::string version = (*found)->version;
    if (auto pending = state.pending_launcher_update.lock()) {
      **pending = std::make_shared<LauncherUpdate>(std::move(**found));
    }
    status = LauncherUpdateEvent{"available", version, {}, {}};
  }
  emit_launcher_update(state, status);
  co_return launcher_update_payload(status);
}

asio::awaitable<Result<nlohmann::json>> platform_apply_launcher_update(AppState& state) {
  // The install lock, taken before the job check and held until the process ends, keeps every
  // job from starting its install step meanwhile.
  constexpr std::string_view kInstalling = "an app is installing; try again when it finishes";
  constexpr std::string_view kNothing = "no launcher update is available; check first";
  auto nothing_pending = [&state] {
    auto pending = state.pending_launcher_update.lock();
    return !pending || **pending == nullptr;
  };
  std::optional<AsyncMutex::Guard> install_guard;
  // The lock is tried before the jobs are listed, so no job can slip into its install step between
  // the two. A failed try is not answered at once, since the list may give the clearer reason.
  if (auto service = job_service(state)) {
    install_guard = service->install_lock().try_lock();
    for (const auto& snap : list_job_snapshots(*service)) {
      if (blocks_apply(snap.state)) co_return fail(kCode, std::string(kInstalling));
    }
    // The lock is held without a job installing: another apply has it (and took the update),
    // or an install step is about to begin.
    if (!install_guard) co_return fail(kCode, std::string(nothing_pending() ? kNothing : kInstalling));
  }

  std::shared_ptr<LauncherUpdate> update;
  // The exchange empties the slot under its lock, so of two applies only one gets the update. It
  // is not put back after a failure.
  if (auto pending = state.pending_launcher_update.lock()) update = std::exchange(**pending, nullptr);
  if (!update) co_return fail(kCode, std::string(kNothing));

  auto updater = obtain_launcher_updater(state);
  if (!updater) co_return fail(launcher_update_failed(state, update->version, updater.error()));

  std::uint64_t downloaded = 0;
  AppState* s = &state;
  const std::string version = update->version;
  // `downloaded` lives in this coroutine's frame, which outlasts the awaited download. Chunks of
  // 100, 100 and 200 out of 400 give 0.25, 0.5 and 1.0. Without a total the bytes are counted but
  // nothing is sent, and a total of 0 gives 0.0 instead of a division by zero.
  LauncherUpdater::Chunk chunk = [s, version, &downloaded](std::uint64_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    if (!total) return;
    const double progress = *total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(*total);
    emit_launcher_update(*s, LauncherUpdateEvent{"downloading", version, progress, {}});
  };
  auto downloading = (*updater)->download(*update, std::move(chunk));
  auto package = co_await std::move(downloading);
  if (!package) co_return fail(launcher_update_failed(state, version, package.error()));
  emit_launcher_update(state, LauncherUpdateEvent{"ready", version, 1.0, {}});

  if (auto link = state.ipc_server.lock(); link && **link) {
    (**link)->broadcast_event("launcher.shutdown", nlohmann::json{{"reason", "update"}, {"restartInSec", 10}});
  }

  auto installing =
      state.runtime->spawn_blocking([u = *updater, update, path = *package] { return u->install(*update, path); });
  // On this early return the guard is destroyed with the frame, and jobs can install again.
  if (auto installed = co_await std::move(installing); !installed) {
    co_return fail(launcher_update_failed(state, version, installed.error()));
  }
  log("info", "core", fmt::format("launcher update {} installs once the launcher has ended", version));
  (*updater)->restart();
  // The process ends under this task, still holding the install lock; it never answers.
  for (;;) co_await sleep_for(std::chrono::hours(24));
}

}  // namespace orvane::jobs
