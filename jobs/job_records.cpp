/*
 * Turns job kinds, states and pause causes into texts and back, and snapshots, start options and
 * whole records into JSON and back. Each enum goes through one text table indexed by the
 * enumerator's number. The readers open an object with its list of known keys, collect fields
 * through a `Fields` helper, and return either a complete value or the first error. A record nests
 * the snapshot and options forms, and the two hooks at the end let nlohmann's own conversions use
 * the options form.
 */
#include "jobs/job_records.h"

#include <array>

#include <fmt/format.h>

#include "core/json.h"

namespace orvane::jobs {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Texts in enumerator order; the last one is `unknown`'s.
constexpr std::array<std::string_view, 5> kKindTexts = {"install", "update", "repair", "uninstall", "unknown"};
// Position is the link to `JobState`: "waitingClose" stands at index 4 because `waiting_close` is
// the fifth enumerator. A new state needs its text at the same position, before the last entry.
constexpr std::array<std::string_view, 12> kStateTexts = {"queued",       "downloading", "verifying",  "paused",
                                                          "waitingClose", "installing",  "finalizing", "rollingBack",
                                                          "installed",    "failed",      "cancelled",  "unknown"};
constexpr std::array<std::string_view, 5> kCauseTexts = {"user", "offline", "metered", "launcherClosed", "unknown"};

// A number outside the table, such as 9 cast to `JobKind`, gives the last text instead of reading
// past the end.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? texts[i] : texts[N - 1];
}

// Searches all but the last text; "unknown" and texts with no match both fall through to N - 1,
// which must be the number of `unknown`. For kinds, "repair" gives 2 and "Repair" gives 4.
template <class E, std::size_t N>
E value_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return static_cast<E>(N - 1);
}

// Reads one field after another; the first error wins and later reads are skipped.
class Fields {
 public:
  // `T` is deduced from both arguments, so the reader's value type must equal the field's type
  // exactly. The caller has already evaluated `got`: after an error a later reader has still run,
  // and its result is dropped.
  template <class T>
  void take(Result<T> got, T& out) {
    if (error_) return;
    if (!got) {
      error_ = std::move(got.error());
      return;
    }
    out = std::move(*got);
  }
  void set_error(AppError e) {
    if (!error_) error_ = std::move(e);
  }
  bool failed() const { return error_.has_value(); }
  // Call only after `failed()` has answered true; dereferencing an empty optional is undefined
  // behaviour.
  AppError take_error() { return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

}  // namespace

std::string_view to_text(JobKind kind) { return text_of(kKindTexts, kind); }
std::string_view to_text(JobState state) { return text_of(kStateTexts, state); }
std::string_view to_text(PauseCause cause) { return text_of(kCauseTexts, cause); }

JobKind job_kind_from_text(std::string_view text) { return value_of<JobKind>(kKindTexts, text); }
JobState job_state_from_text(std::string_view text) { return value_of<JobState>(kStateTexts, text); }
PauseCause pause_cause_from_text(std::string_view text) { return value_of<PauseCause>(kCauseTexts, text); }

// `unknown` counts as not finished, so `insert_into_table` does not clear away a job whose state
// text was not recognised.
bool job_is_terminal(JobState state) {
  return state == JobState::installed || state == JobState::cancelled || state == JobState::failed;
}

bool is_job_state(std::string_view state) { return job_state_from_text(state) != JobState::unknown; }

bool is_job_kind(std::string_view kind) { return job_kind_from_text(kind) != JobKind::unknown; }

// ordered_json writes members in the order of these assignments, so moving a line changes the
// stored text.
ordered_json job_snapshot_json(const JobSnapshot& s) {
  ordered_json j = ordered_json::object();
  j["jobId"] = s.jobId;
  j["targetId"] = s.targetId;
  j["kind"] = to_text(s.kind);
  j["state"] = to_text(s.state);
  if (s.version) j["version"] = *s.version;
  j["bytesDone"] = s.bytesDone;
  j["bytesTotal"] = s.bytesTotal;
  if (s.speedBps) j["speedBps"] = *s.speedBps;
  if (s.pauseCause) j["pauseCause"] = to_text(*s.pauseCause);
  if (s.errorCode) j["errorCode"] = *s.errorCode;
  j["startedAt"] = s.startedAt;
  j["updatedAt"] = s.updatedAt;
  return j;
}

json job_progress_payload(const JobSnapshot& s) {
  const ordered_json ordered = job_snapshot_json(s);
  json j = json::object();
  for (const auto& [key, value] : ordered.items()) j[key] = value;
  return j;
}

std::string write_job_snapshot(const JobSnapshot& snap) {
  // Texts that are not UTF-8 are written with replacement characters rather than failing.
  return job_snapshot_json(snap).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<JobSnapshot> read_job_snapshot(const json& value) {
  auto rec = JsonRecord::open(value, "JobSnapshot",
                              {"jobId", "targetId", "kind", "state", "version", "bytesDone", "bytesTotal", "speedBps",
                               "pauseCause", "errorCode", "startedAt", "updatedAt"});
  if (!rec) return fail(std::move(rec.error()));
  JobSnapshot s;
  Fields f;
  f.take(rec->required_string("jobId"), s.jobId);
  f.take(rec->required_string("targetId"), s.targetId);
  std::string kind;
  std::string state;
  std::optional<std::string> cause;
  f.take(rec->required_string("kind"), kind);
  f.take(rec->required_string("state"), state);
  f.take(rec->optional_string("version"), s.version);
  f.take(rec->required_u64("bytesDone"), s.bytesDone);
  f.take(rec->required_u64("bytesTotal"), s.bytesTotal);
  f.take(rec->optional_u64("speedBps"), s.speedBps);
  f.take(rec->optional_string("pauseCause"), cause);
  f.take(rec->optional_string("errorCode"), s.errorCode);
  f.take(rec->required_string("startedAt"), s.startedAt);
  f.take(rec->required_string("updatedAt"), s.updatedAt);
  if (f.failed()) return fail(f.take_error());
  // Runs after the error check and cannot fail. An unfamiliar state such as "whatever" becomes
  // `unknown`, and writing the snapshot again stores "unknown", so the original text is lost.
  s.kind = job_kind_from_text(kind);
  s.state = job_state_from_text(state);
  if (cause) s.pauseCause = pause_cause_from_text(*cause);
  return s;
}

ordered_json start_job_options_json(const StartJobOptions& o) {
  ordered_json j = ordered_json::object();
  j["version"] = or_null(o.version);
  j["channel"] = or_null(o.channel);
  j["installDir"] = or_null(o.installDir);
  j["automatic"] = or_null(o.automatic);
  return j;
}

// The order of the key list matters: a JSON array is read by position, so ["1.0.0","beta"] sets
// version and channel.
Result<StartJobOptions> read_start_job_options(const json& value) {
  ORVANE_ASSIGN_OR_RETURN(
      auto rec, JsonRecord::open(value, "StartJobOptions", {"version", "channel", "installDir", "automatic"}));
  StartJobOptions o;
  Fields f;
  f.take(rec.optional_string("version"), o.version);
  f.take(rec.optional_string("channel"), o.channel);
  f.take(rec.optional_string("installDir"), o.installDir);
  f.take(rec.optional_bool("automatic"), o.automatic);
  if (f.failed()) return fail(f.take_error());
  return o;
}

ordered_json job_record_json(const JobRecord& r) {
  ordered_json j = ordered_json::object();
  j["snap"] = job_snapshot_json(r.snap);
  j["release"] = or_null(r.release);
  j["bundle"] = or_null(r.bundle);
  j["options"] = start_job_options_json(r.options);
  j["fromVersion"] = or_null(r.fromVersion);
  return j;
}

Result<JobRecord> read_job_record(const json& value) {
  ORVANE_ASSIGN_OR_RETURN(
      auto rec, JsonRecord::open(value, "JobRecord", {"snap", "release", "bundle", "options", "fromVersion"}));
  JobRecord r;
  Fields f;
  if (auto snap = rec.required("snap"); !snap) {
    f.set_error(std::move(snap.error()));
  } else {
    f.take(read_job_snapshot(*snap), r.snap);
  }
  // Decoded into a local because `take` needs a plain `Release` to fill, while `r.release` is an
  // optional. The `failed()` test avoids decoding a nested object once an earlier field has
  // failed.
  if (const json* release = rec.find("release"); release && !f.failed()) {
    Release out;
    f.take(read_release(*release), out);
    if (!f.failed()) r.release = std::move(out);
  }
  if (const json* bundle = rec.find("bundle"); bundle && !f.failed()) {
    Bundle out;
    f.take(read_bundle(*bundle), out);
    if (!f.failed()) r.bundle = std::move(out);
  }
  if (const json* options = rec.find("options"); options && !f.failed()) {
    f.take(read_start_job_options(*options), r.options);
  }
  f.take(rec.optional_string("fromVersion"), r.fromVersion);
  if (f.failed()) return fail(f.take_error());
  return r;
}

// Called by nlohmann's `get<StartJobOptions>()`, which has no error result to return, so a failed
// read leaves as an exception carrying the reader's message. On a throw `options` is left
// unchanged.
void from_json(const json& j, StartJobOptions& options) {
  if (j.is_null()) {
    options = {};
    return;
  }
  if (!j.is_object() && !j.is_array()) {
    throw json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  auto read = read_start_job_options(j);
  if (!read) throw json::type_error::create(302, read.error().message, &j);
  options = std::move(*read);
}

void to_json(json& j, const StartJobOptions& options) {
  const ordered_json ordered = start_job_options_json(options);
  j = json::object();
  for (const auto& [key, value] : ordered.items()) j[key] = value;
}

}  // namespace orvane::jobs
