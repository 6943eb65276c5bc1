/*
 * Writes the job table out as one JSON array and turns such an array back into table entries at
 * start-up. The restore reads the whole file, checks each record, rewrites the state of jobs that
 * the stop cut off, inserts them, and starts work only after the last insert. Each insert saves
 * the table, so an unusable file has to be renamed aside before the first one. If the file cannot
 * be read just now, the store is held instead, and save_jobs then leaves the file alone.
 */
#include "jobs/job_store.h"

#include <ctime>
#include <set>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/bundle_install.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

namespace {

namespace fs = std::filesystem;

// The stored text of a snapshot member, for messages about a value this version does not know.
std::string stored_text(const nlohmann::json& stored, const char* key) {
  // Goes back to the raw JSON because the record itself only holds "unknown" by now. A missing or
  // non-object "snap", or a value that is no string, gives an empty text.
  const auto snap = stored.find("snap");
  if (snap == stored.end() || !snap->is_object()) return {};
  const auto value = snap->find(key);
  return value != snap->end() && value->is_string() ? value->get<std::string>() : std::string();
}

// The checks a new job passes, for a record read back from the store (`stored` is its JSON).
Status check_restored(const JobRecord& record, const nlohmann::json& stored) {
  const auto& snap = record.snap;
  if (snap.kind == JobKind::unknown) {
    return fail(codes::kBadArgument, "invalid job kind " + quote_text(stored_text(stored, "kind")));
  }
  if (snap.pauseCause == PauseCause::unknown) {
    return fail(codes::kBadArgument, "invalid pause cause " + quote_text(stored_text(stored, "pauseCause")));
  }
  if (!is_valid_app_id(snap.targetId))
    return fail(codes::kBadArgument, "invalid target id " + quote_text(snap.targetId));
  if (record.bundle) {
    // The check gets a copy, so the record is kept as it was stored whatever the check does to its
    // argument.
    Bundle bundle = *record.bundle;
    ORVANE_TRY(check_bundle(bundle, snap.targetId));
  }
  if (record.release && !is_allowed_installer_url(record.release->installer.url)) {
    return fail(codes::kBadRelease,
                "installer of " + record.release->version + ": only https addresses are installed from");
  }
  return {};
}

}  // namespace

fs::path jobs_file_path(const fs::path& local) { return local / "state" / "jobs.json"; }

void save_jobs(JobService& service) {
  // The turn lasts until the function returns, the table lock only while the records are copied.
  // Whoever copies the table later therefore also writes later, and other threads can use the
  // table during the file write.
  auto turn = service.begin_save();
  // A held store means the file may still contain jobs that were never restored; a write would
  // replace them.
  if (service.store_held()) return;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  {
    auto table = turn.lock_table();
    if (!table) return;
    for (const auto& [id, entry] : **table) records.push_back(job_record_json(entry.record));
  }
  auto text = to_pretty_json(records);
  Status written = text ? write_file_atomic(jobs_file_path(service.dirs.local), *text) : fail(std::move(text.error()));
  if (!written) log("warn", "core", "jobs.json: " + written.error().display());
}

void restore_jobs(JobService& service) {
  const fs::path path = jobs_file_path(service.dirs.local);
  auto bytes = read_file_bytes(path);
  // A read that succeeds without content means there is no file.
  if (bytes && !*bytes) return;

  std::vector<JobRecord> records;
  std::optional<nlohmann::json> value;
  std::optional<std::string> unreadable;
  if (!bytes && is_transient_read_failure(bytes.error())) {
    // Perhaps readable later: neither renamed nor replaced.
    service.hold_store();
    log("warn", "core",
        fmt::format(
            "jobs.json cannot be read now ({}); left as it is, no job restored and none saved until the next start",
            bytes.error().display()));
    return;
  }
  if (!bytes) {
    unreadable = bytes.error().display();
  } else if (auto parsed = parse_json_strict(**bytes); !parsed) {
    unreadable = parsed.error().display();
  } else if (value = std::move(*parsed); !value->is_array()) {
    unreadable = fmt::format("the top level is {}, not an array", value->type_name());
  } else {
    for (std::size_t i = 0; i < value->size(); ++i) {
      // One record that cannot be read makes the whole file unusable, unlike the checks further
      // down, which leave out single records. The message counts from one.
      auto record = read_job_record((*value)[i]);
      if (!record) {
        unreadable = fmt::format("job {}: {}", i + 1, record.error().display());
        break;
      }
      records.push_back(std::move(*record));
    }
  }
  if (unreadable) {
    (void)set_aside_unusable_file(path, "cannot be read (" + *unreadable + "), no job restored", *service.clock);
    return;
  }

  std::vector<JobRecord> kept;
  std::size_t left_out = 0;
  // The reading loop kept every record or gave up, so index i means the same job in both lists.
  // That is why the good ones move to a list of their own instead of being erased here.
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& record = records[i];
    if (auto ok = check_restored(record, (*value)[i]); !ok) {
      log("warn", "core", fmt::format("jobs.json: job {} left out: {}", record.snap.jobId, ok.error().display()));
      ++left_out;
      continue;
    }
    kept.push_back(std::move(record));
  }
  if (left_out > 0) {
    (void)set_aside_unusable_file(path, fmt::format("{} of {} jobs left out", left_out, records.size()),
                                  *service.clock);
  }

  std::vector<std::string> resume;
  std::vector<std::string> finish;
  for (auto& record : kept) {
    auto& snap = record.snap;
    if (snap.state == JobState::queued || snap.state == JobState::paused || snap.state == JobState::downloading ||
        snap.state == JobState::verifying || snap.state == JobState::waiting_close) {
      // Even a job paused by the user gets the new cause and a runner. Its error code and byte
      // counts stay.
      snap.state = JobState::paused;
      snap.pauseCause = PauseCause::launcher_closed;
      resume.push_back(snap.jobId);
    } else if (!job_is_terminal(snap.state)) {
      // Cut off in the install step, or a state this version does not know. A bundle already
      // swapped in by the job only lacks its records, which are written once the start is over.
      if ((snap.state == JobState::installing || snap.state == JobState::finalizing) &&
          bundle_swapped_in(service, record)) {
        log("info", "jobs",
            fmt::format("{} {} {}: in place before the stop, its records follow", snap.jobId, to_text(snap.kind),
                        snap.targetId));
        // The swap is done, so going back to paused or failed would be untrue. Old error, cause
        // and speed are cleared, as only the records remain to be written.
        snap.state = JobState::finalizing;
        snap.errorCode.reset();
        snap.pauseCause.reset();
        snap.speedBps.reset();
        finish.push_back(snap.jobId);
      } else {
        snap.state = JobState::failed;
        snap.errorCode = codes::kFileOperation;
      }
    }
    (void)insert_job(service, std::move(record));
  }

  // Two records in the file may share an id: the second replaces the first in the table, but the
  // id stands in the list twice and must get one runner.
  std::set<std::string, std::less<>> started;
  for (const auto& id : resume) {
    if (started.contains(id)) continue;
    // Looked up again because a later insert may have replaced the entry: a "queued" record
    // followed by an "installed" one with the same id must not start a runner.
    const auto snap = job_snapshot(service, id);
    if (!snap || snap->state != JobState::paused) continue;
    started.insert(id);
    spawn_job_runner(service, id);
  }
  for (const auto& id : finish) {
    const auto snap = job_snapshot(service, id);
    if (!snap || snap->state != JobState::finalizing || !service.runtime) continue;
    // The shared pointer keeps the service alive while the detached work runs, so the service must
    // itself be owned by a shared pointer.
    service.runtime->detach(finish_swapped_bundle_job(service.shared_from_this(), id));
  }
}

void restore_jobs(AppState& state) {
  if (auto service = job_service(state)) restore_jobs(*service);
}

}  // namespace orvane::jobs
