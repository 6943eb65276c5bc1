/*
 * Stores each report as one JSON file and gives the interface coroutines that run this file work
 * on the blocking pool. The id doubles as the file name: enqueue_report writes "<localId>.json",
 * and the remove command rebuilds that name from the UUID form it is given. Listing walks the
 * folder, drops what read_outbox_item turns down and sorts the rest. Nothing is cached between
 * calls, so the folder and the separate draft file are the shared state.
 */
#include "diagnostics/outbox.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/time_text.h"

namespace orvane::diagnostics {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// write_file_atomic's temporary files are "<name>.tmp-<pid>-<n>": a crash between their write
// and the rename leaves one behind, which is not an item.
bool is_temporary_name(const std::string& name) {
  // The text after the last ".tmp-" decides: "x.json.tmp-4242-7" leaves "4242-7" and matches,
  // while "x.tmp-4-5-6" is split at its first hyphen, leaves "5-6" and does not. A lone number, as
  // in "x.tmp-4242", also matches.
  auto pos = name.rfind(".tmp-");
  if (pos == std::string::npos) return false;
  std::string_view rest = std::string_view(name).substr(pos + 5);
  auto dash = rest.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos) return digits(rest);
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

}  // namespace

nlohmann::ordered_json outbox_item_json(const OutboxItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["localId"] = item.localId;
  out["json"] = item.json;
  out["createdAt"] = item.createdAt;
  return out;
}

void to_json(nlohmann::ordered_json& out, const OutboxItem& item) { out = outbox_item_json(item); }

Result<OutboxItem> enqueue_report(const std::filesystem::path& outbox_dir, std::string_view report,
                                  platform::UuidSource& uuids, const platform::Clock& clock) {
  // Only the verdict of the parse is used. The original text is what gets stored, so its blanks
  // and key order survive, and a refused report returns before an id is drawn.
  if (auto parsed = parse_json_strict(report); !parsed) {
    return fail(codes::kBadArgument, fmt::format("report is not JSON: {}", parsed.error().message));
  }
  OutboxItem item{uuids.new_v4(), std::string(report), now_rfc3339_utc(clock)};
  auto text = to_pretty_json(outbox_item_json(item));
  if (!text) return fail(codes::kReportOutbox, text.error().message);
  if (auto written = write_file_atomic(outbox_dir / (item.localId + ".json"), *text); !written) {
    return fail(codes::kReportOutbox, written.error().message);
  }
  return item;
}

std::optional<OutboxItem> read_outbox_item(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  // Two layers: the read itself may fail, or it may succeed without a value. The double
  // dereference below needs both to be present.
  if (!bytes || !*bytes) return std::nullopt;
  auto value = parse_json_strict(**bytes);
  if (!value) return std::nullopt;
  static constexpr const char* kKeys[] = {"localId", "json", "createdAt"};
  std::string fields[3];
  if (value->is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = value->find(kKeys[i]);
      if (it == value->end() || !it->is_string()) return std::nullopt;
      fields[i] = it->get<std::string>();
    }
  } else if (value->is_array() && value->size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!(*value)[i].is_string()) return std::nullopt;
      fields[i] = (*value)[i].get<std::string>();
    }
  } else {
    return std::nullopt;
  }
  // Beyond being strings the fields are unchecked, so localId need not be a UUID nor createdAt a
  // time.
  return OutboxItem{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

std::vector<OutboxItem> read_report_outbox(const std::filesystem::path& outbox_dir) {
  std::vector<OutboxItem> items;
  std::error_code ec;
  std::filesystem::directory_iterator it(outbox_dir, ec);
  if (ec) return items;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Symbolic links are never followed; only plain files can be items.
    std::error_code status_ec;
    auto status = it->symlink_status(status_ec);
    if (status_ec || !std::filesystem::is_regular_file(status)) continue;
    // Such a file can hold a complete item, so without this test one report could be listed twice.
    if (is_temporary_name(it->path().filename().string())) continue;
    if (auto item = read_outbox_item(it->path())) items.push_back(std::move(*item));
  }
  // Comparing text is enough because the times enqueue_report writes are UTC with a fixed width:
  // "2026-12-15T01:41:17Z" sorts before "2026-12-15T01:41:18Z".
  std::stable_sort(items.begin(), items.end(),
                   [](const OutboxItem& a, const OutboxItem& b) { return a.createdAt < b.createdAt; });
  return items;
}

std::optional<std::string> normalize_uuid(std::string_view text) {
  // 45 is the 9 characters of "urn:uuid:" plus 36, and 38 is two braces plus 36. Either wrapper
  // therefore leaves the hyphenated form, and 32 bare digits inside braces (34 characters) are
  // refused.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 32) {
    if (!all_hex(text)) return std::nullopt;
    hex = lower(text);
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
      if (!hyphen_place) hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
    }
  } else {
    return std::nullopt;
  }
  // Here hex holds exactly 32 lower-case digits, cut as 8, 4, 4, 4 and the remaining 12.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The jobs handed to the blocking pool are named locals: g++ 12 destroys a closure that is a
// temporary of a co_await expression twice.

asio::awaitable<Result<nlohmann::ordered_json>> platform_report_enqueue(AppState& state, std::string json) {
  // The closure owns copies of the folder and the clock pointer and takes over the text, so the
  // job does not reach back into the state from the pool thread.
  auto job = [dir = state.report_outbox_dir, clock = state.clock, json = std::move(json)] {
    return enqueue_report(dir, json, *platform::system_uuid(), *clock);
  };
  ORVANE_CO_ASSIGN_OR_RETURN(auto item, co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::ordered_json(item);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_report_outbox_list(AppState& state) {
  auto job = [dir = state.report_outbox_dir] { return read_report_outbox(dir); };
  auto items = co_await state.runtime->spawn_blocking(std::move(job));
  co_return nlohmann::ordered_json(items);
}

asio::awaitable<Result<nlohmann::json>> platform_report_outbox_remove(AppState& state, std::string localId) {
  auto id = normalize_uuid(localId);
  if (!id) co_return std::unexpected(AppError::make(codes::kBadArgument, "invalid report id"));
  // The path is built from the normalized id, which holds only hexadecimal digits and hyphens, so
  // no separator or ".." from the caller reaches it.
  auto job = [path = state.report_outbox_dir / (*id + ".json")] { return remove_file_if_exists(path); };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_save(AppState& state, nlohmann::json draft) {
  auto job = [path = state.report_draft_path, draft = std::move(draft)] { return write_json_pretty(path, draft); };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_load(AppState& state) {
  auto job = [path = state.report_draft_path] { return read_json_file(path); };
  ORVANE_CO_ASSIGN_OR_RETURN(auto loaded, co_await state.runtime->spawn_blocking(std::move(job)));
  // With no stored draft the answer is null, the same as for a draft that was saved as null.
  co_return loaded.value_or(nlohmann::json(nullptr));
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_clear(AppState& state) {
  auto job = [path = state.report_draft_path] { return remove_file_if_exists(path); };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

}  // namespace orvane::diagnostics
