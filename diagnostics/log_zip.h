// The log archive for problem reports: the recent log files of the launcher (and of one
// application's log subfolder), each line redacted, in one ZIP file in the cache folder.
// create_log_zip blocks (file reads, compression) and runs on the blocking pool; any thread may
// call it, and calls run one at a time. The command body is a runtime task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::diagnostics {

// Redacted text the archive may hold in all (20 MiB).
inline constexpr std::size_t kLogTextBudget = 20 * 1024 * 1024;

struct LogZip {
  std::string path;             // the archive's path (bytes that are not UTF-8 replaced)
  std::uint64_t sizeBytes = 0;  // its size once closed; 0 when that cannot be asked
  std::uint32_t hours = 0;      // as the caller asked (0 stays 0, though 1 hour is collected)
  bool operator==(const LogZip&) const = default;
};

void to_json(nlohmann::ordered_json& out, const LogZip& zip);

// "report-log-<UTC %Y%m%d-%H%M%S>.zip".
std::string log_zip_name(std::chrono::system_clock::time_point now);

// Collects the regular files of `log_dir` (and of `log_dir/<app_id>` when `app_id` is a valid
// application id and that folder is a real folder, not a link and not the log folder itself)
// last written at or after now - max(hours, 1) h, newest first, into a new archive named by
// log_zip_name in `out_dir` (created when missing; an archive of the same name is replaced).
// Each file is read line by line; its lines, lossily decoded as UTF-8, redacted and each ended
// by one line feed, make one entry ("<file>" or "<app_id>/<file>"), deflated at level 6, dated
// 1980-01-01 00:00, mode 0644. The first file whose text no longer fits in what is left of
// `budget` ends the collection, older files included; a single line longer than the whole
// budget counts as not fitting. Unreadable folders and files are skipped. Errors: "E-SYS-003"
// when the window reaches before 1601-01-01; "E-SYS-001" "create <folder>: ..." for the
// folder, "create log zip: ...", "zip entry: ...", "zip write: ...", "zip finish: ..." (an
// archive already created is left as it is).
Result<LogZip> create_log_zip(const std::filesystem::path& log_dir, const std::optional<std::string>& app_id,
                              const std::filesystem::path& out_dir, std::uint64_t hours,
                              std::chrono::system_clock::time_point now, std::size_t budget = kLogTextBudget);

// What a report may carry of a log archive's text (5 MiB).
inline constexpr std::size_t kLogTextLimit = 5 * 1024 * 1024;

// The text of a log archive, for a report that attaches it.
struct LogText {
  std::string name;        // the archive's name
  std::string text;        // each entry as "==> <entry name> <==" on a line of its own, then its text
  bool truncated = false;  // the text was cut at `limit` bytes (at a character's start)
  bool operator==(const LogText&) const = default;
};

void to_json(nlohmann::ordered_json& out, const LogText& text);

// True for the names log_zip_name gives: "report-log-" 8 digits "-" 6 digits ".zip".
bool is_log_zip_name(std::string_view name);

// Reads back an archive that create_log_zip wrote in `out_dir`: `name` must be such a name and
// the file a regular file (a link is refused). Errors: "E-SYS-002" "invalid log archive name";
// "E-SYS-001" "open <path>: ...", "read log zip: ...". Blocks (file reads, inflation).
Result<LogText> read_log_zip_text(const std::filesystem::path& out_dir, std::string_view name,
                                  std::size_t limit = kLogTextLimit);

// Interface command: the state's log folder into an archive in its cache folder.
asio::awaitable<Result<nlohmann::ordered_json>> platform_collect_log(AppState& state, std::optional<std::string> appId,
                                                                     std::uint64_t hours);

// Interface command: the text of an archive of the state's cache folder, read on the blocking pool.
asio::awaitable<Result<nlohmann::ordered_json>> platform_read_log_archive(AppState& state, std::string name);

}  // namespace orvane::diagnostics
