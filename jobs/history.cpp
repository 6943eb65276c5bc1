/*
 * Keeps the history of jobs as a JSON array on disk, newest entry first, and applies state and
 * progress changes to jobs in the service's shared table. A state change goes through
 * change_state, which edits the entry under the table lock, copies its snapshot, and then logs,
 * saves and emits that copy with the lock released. Progress takes a lighter path: it updates the
 * byte counts and a sliding-window speed for each report, but emits only at intervals and does not
 * save. Both paths share the time of the last emit, so a state change also delays the next
 * progress event.
 */
#include "jobs/history.h"

#include <limits>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time_text.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"

namespace orvane::jobs {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Samples older than this, measured back from the newest, no longer count towards the speed.
constexpr auto kSpeedWindow = 10s;
// Over a shorter span the speed is not recalculated, since a few chunks close together would give
// wild values.
constexpr auto kMinSpeedSpan = 500ms;
// Limits progress events to about four per second for a job.
constexpr auto kProgressInterval = 250ms;

Result<HistoryEntry> read_history_entry(const json& value) {
  ORVANE_ASSIGN_OR_RETURN(auto rec, JsonRecord::open(value, "HistoryEntry", {"id", "kind", "from", "to", "at"}));
  HistoryEntry e;
  auto id = rec.required_string("id");
  auto kind = rec.required_string("kind");
  auto from = rec.optional_string("from");
  auto to = rec.optional_string("to");
  auto at = rec.required_string("at");
  // All five fields are read first, and the first failure in this order is returned. The values
  // are moved out only after this loop has shown that each Result holds one.
  for (const AppError* err : {id ? nullptr : &id.error(), kind ? nullptr : &kind.error(),
                              from ? nullptr : &from.error(), to ? nullptr : &to.error(), at ? nullptr : &at.error()}) {
    if (err != nullptr) return fail(*err);
  }
  return HistoryEntry{std::move(*id), std::move(*kind), std::move(*from), std::move(*to), std::move(*at)};
}

// The history a file's bytes hold, or an error naming what is wrong.
Result<std::vector<HistoryEntry>> parse_history(std::string_view bytes) {
  ORVANE_ASSIGN_OR_RETURN(auto value, parse_json_strict(bytes));
  if (!value.is_array()) {
    return fail(codes::kIo, fmt::format("the top level is {}, not an array", value.type_name()));
  }
  std::vector<HistoryEntry> entries;
  entries.reserve(value.size());
  for (const auto& item : value) {
    // One bad entry rejects the whole file. Skipping it would let add_history_entry write back a
    // list that had silently lost it.
    ORVANE_ASSIGN_OR_RETURN(auto entry, read_history_entry(item));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// ordered_json keeps insertion order, so the assignments below fix the key order in the file.
// "from" and "to" are written even when they have no value.
ordered_json entry_json(const HistoryEntry& e) {
  ordered_json j = ordered_json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["from"] = or_null(e.from);
  j["to"] = or_null(e.to);
  j["at"] = e.at;
  return j;
}

// Says what happens to an error code the job already carries: it stays, is replaced, or is
// removed.
enum class ErrorCodeChange { keep, set, clear };

// Returns nothing, and logs, saves and emits nothing, when the table cannot be locked or the id is
// not in it.
std::optional<JobSnapshot> change_state(JobService& service, std::string_view id, JobState state,
                                        std::optional<PauseCause> cause, ErrorCodeChange code_change,
                                        std::optional<std::string> code) {
  JobSnapshot copy;
  {
    auto table = service.lock_table();
    if (!table) return std::nullopt;
    JobEntry* entry = find_job_mut(**table, id);
    if (entry == nullptr) return std::nullopt;
    auto& snap = entry->record.snap;
    snap.state = state;
    if (state == JobState::paused) {
      // A cause belongs to the paused state only; entering any other state removes it.
      snap.pauseCause = std::move(cause);
    } else {
      snap.pauseCause.reset();
    }
    // A speed measured while downloading would be stale in any other state.
    if (state != JobState::downloading) snap.speedBps.reset();
    if (code_change == ErrorCodeChange::set) snap.errorCode = std::move(code);
    if (code_change == ErrorCodeChange::clear) snap.errorCode.reset();
    snap.updatedAt = now_rfc3339(service);
    // Counts as an emit for job_progress_callback: a chunk arriving 100 ms later updates the table
    // but sends no event.
    entry->last_progress_emit = service.clock->now_steady();
    // The copy outlives the lock, which ends with this block, so the slower steps below do not
    // hold up other users of the table.
    copy = snap;
  }
  log("info", "jobs",
      fmt::format("{} {} {} -> {}{}", copy.jobId, to_text(copy.kind), copy.targetId, to_text(copy.state),
                  copy.errorCode ? " " + *copy.errorCode : std::string()));
  save_jobs(service);
  emit_job_progress(service, copy);
  return copy;
}

}  // namespace

std::filesystem::path history_path(const std::filesystem::path& local) { return local / "state" / "history.json"; }

// Gives an empty list when there is no usable content, without telling the caller why. That suits
// display only; add_history_entry writes the list back and so reads through read_for_update.
std::vector<HistoryEntry> read_history(const std::filesystem::path& local) {
  auto got = read_stored_file(history_path(local), parse_history, "history.json unusable, read as empty: ");
  return std::move(got.value).value_or(std::vector<HistoryEntry>{});
}

Status write_history(const std::filesystem::path& path, const std::vector<HistoryEntry>& entries) {
  // Starting from an explicit array makes an empty history come out as [] rather than null, which
  // parse_history would reject.
  ordered_json array = ordered_json::array();
  for (const auto& e : entries) array.push_back(entry_json(e));
  return write_json_pretty(path, array);
}

void add_history_entry(JobService& service, HistoryEntry entry) {
  const auto path = history_path(service.dirs.local);
  // An unusable file is kept aside so that the file written below does not silently replace it;
  // one that cannot be read now, or could not be kept aside, is not overwritten.
  auto loaded = read_for_update(path, parse_history, *service.clock, "cannot be read");
  if (!loaded) {
    log("warn", "core",
        fmt::format("history.json left as it is ({}); entry for {} not recorded", loaded.error().display(), entry.id));
    return;
  }
  // A successful read without a value starts a new history.
  std::vector<HistoryEntry> entries = std::move(*loaded).value_or(std::vector<HistoryEntry>{});
  entries.insert(entries.begin(), std::move(entry));
  // New entries go in at the front, so cutting the end drops the oldest.
  if (entries.size() > kHistoryLimit) entries.resize(kHistoryLimit);
  // A failed write is only logged; the caller is not told that the entry was lost.
  if (auto written = write_history(path, entries); !written) {
    log("warn", "core", "history.json: " + written.error().display());
  }
}

std::string now_rfc3339(const JobService& service) { return now_rfc3339_utc(*service.clock); }

std::optional<JobSnapshot> set_job_state(JobService& service, std::string_view id, JobState state,
                                         std::optional<PauseCause> cause, std::optional<std::string> error_code) {
  // Without a code the old one is kept, so a job that failed earlier still shows its code while
  // verifying, for example. This is decided before error_code is moved from below.
  const auto change = error_code ? ErrorCodeChange::set : ErrorCodeChange::keep;
  return change_state(service, id, state, std::move(cause), change, std::move(error_code));
}

std::optional<JobSnapshot> set_job_verifying(JobService& service, std::string_view id) {
  return set_job_state(service, id, JobState::verifying);
}

std::optional<JobSnapshot> set_job_finalizing(JobService& service, std::string_view id) {
  return set_job_state(service, id, JobState::finalizing);
}

std::optional<JobSnapshot> set_job_cancelled(JobService& service, std::string_view id) {
  return set_job_state(service, id, JobState::cancelled);
}

std::optional<JobSnapshot> set_job_installed(JobService& service, std::string_view id) {
  // Goes to change_state directly because set_job_state has no way to remove a code left by an
  // earlier failure.
  return change_state(service, id, JobState::installed, std::nullopt, ErrorCodeChange::clear, std::nullopt);
}

std::optional<JobSnapshot> set_job_failed(JobService& service, std::string_view id, std::string code) {
  return set_job_state(service, id, JobState::failed, std::nullopt, std::move(code));
}

void job_progress_callback(JobService& service, std::string_view id, std::uint64_t done, std::uint64_t total) {
  JobSnapshot copy;
  {
    auto table = service.lock_table();
    if (!table) return;
    JobEntry* entry = find_job_mut(**table, id);
    if (entry == nullptr) return;
    const SteadyTime now = service.clock->now_steady();
    auto& samples = entry->speed_samples;
    // The loop below always leaves this newest sample in place, so front() and back() stay valid.
    samples.emplace_back(now, done);
    while (samples.size() > 1 && now - samples.front().first > kSpeedWindow) samples.pop_front();
    auto& snap = entry->record.snap;
    snap.bytesDone = done;
    // A total of 0 means the size is unknown and must not wipe out one learned earlier.
    if (total != 0) snap.bytesTotal = total;
    // Example: 1000000 bytes at 0 s and 3000000 at 4 s give 2000000 / 4 = 500000 bytes per second.
    const auto span = samples.back().first - samples.front().first;
    if (span >= kMinSpeedSpan) {
      const std::uint64_t newest = samples.back().second;
      const std::uint64_t oldest = samples.front().second;
      // The count falls when a download starts over, say from 50000 to 0. The unsigned difference
      // would then wrap to a huge number, so the speed is taken as 0.
      const double bytes = newest > oldest ? static_cast<double>(newest - oldest) : 0.0;
      const double speed = bytes / std::chrono::duration<double>(span).count();
      constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
      // As a double the maximum rounds up to 2^64, and converting a value that large to uint64_t
      // is undefined, hence >= and the explicit cap.
      snap.speedBps = speed >= kMax ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(speed);
    }
    // The counts and speed are already in the table here, so a report that is held back still
    // shows up in the next emitted snapshot. A job with no emit yet passes at once.
    if (entry->last_progress_emit && now - *entry->last_progress_emit < kProgressInterval) return;
    entry->last_progress_emit = now;
    snap.updatedAt = now_rfc3339(service);
    copy = snap;
  }
  emit_job_progress(service, copy);
}

}  // namespace orvane::jobs
