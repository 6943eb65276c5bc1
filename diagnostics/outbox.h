// The report outbox (one file per queued problem report, listed and removed by the interface,
// filled by the interface and by the applications' crash reports) and the one report draft.
// The plain functions are synchronous and reentrant, for any thread off the event loop; the
// command bodies are runtime tasks that hand their file work to the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/clock.h"
#include "platform/ids.h"

namespace orvane::diagnostics {

// One queued report.
struct OutboxItem {
  std::string localId;    // random UUID, lower-case hyphenated
  std::string json;       // the report as submitted: one JSON text, kept unchanged
  std::string createdAt;  // UTC, RFC 3339, whole seconds, "Z"
  bool operator==(const OutboxItem&) const = default;
};

// {"localId", "json", "createdAt"} in this order.
nlohmann::ordered_json outbox_item_json(const OutboxItem& item);
void to_json(nlohmann::ordered_json& out, const OutboxItem& item);

// Checks that `report` is one JSON value, then writes it as a new item file "<localId>.json" in
// `outbox_dir` (created when missing). Errors: "E-SYS-002" "report is not JSON: <reader text>"
// (nothing written); "E-REPORT-040" with the write's message.
Result<OutboxItem> enqueue_report(const std::filesystem::path& outbox_dir, std::string_view report,
                                  platform::UuidSource& uuids, const platform::Clock& clock);

// The item in one file of the outbox, or nothing when it cannot be read or is not an item.
std::optional<OutboxItem> read_outbox_item(const std::filesystem::path& file);

// Every item of the folder, oldest first (stable for equal times); a missing folder, foreign or
// broken files, symbolic links and the temporary files of an interrupted write are left out.
std::vector<OutboxItem> read_report_outbox(const std::filesystem::path& outbox_dir);

// The lower-case hyphenated form of a UUID given as 32 hexadecimal digits, the hyphenated
// form, that form in braces, or after "urn:uuid:" (letters of either case); else nothing.
std::optional<std::string> normalize_uuid(std::string_view text);

// Interface commands.
asio::awaitable<Result<nlohmann::ordered_json>> platform_report_enqueue(AppState& state, std::string json);
asio::awaitable<Result<nlohmann::ordered_json>> platform_report_outbox_list(AppState& state);
asio::awaitable<Result<nlohmann::json>> platform_report_outbox_remove(AppState& state, std::string localId);
asio::awaitable<Result<nlohmann::json>> platform_report_draft_save(AppState& state, nlohmann::json draft);
asio::awaitable<Result<nlohmann::json>> platform_report_draft_load(AppState& state);
asio::awaitable<Result<nlohmann::json>> platform_report_draft_clear(AppState& state);

}  // namespace orvane::diagnostics
