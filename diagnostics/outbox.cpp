#include "diagnostics/outbox.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/text.h"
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

namespace {

Result<OutboxItem> parse_outbox_item(std::string_view bytes) {
  ORVANE_ASSIGN_OR_RETURN(auto value, parse_json_strict(bytes));
  static constexpr const char* kKeys[] = {"localId", "json", "createdAt"};
  std::string fields[3];
  if (value.is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end() || !it->is_string()) {
        return fail(codes::kIo, fmt::format("no text \"{}\" of an outbox item", kKeys[i]));
      }
      fields[i] = it->get<std::string>();
    }
  } else if (value.is_array() && value.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (!value[i].is_string()) return fail(codes::kIo, fmt::format("value {} of an outbox item is no text", i + 1));
      fields[i] = value[i].get<std::string>();
    }
  } else {
    return fail(codes::kIo, fmt::format("an outbox item is an object or an array of three texts, not {}",
                                        value.is_array() ? "an array of " + std::to_string(value.size())
                                                         : std::string(value.type_name())));
  }
  return OutboxItem{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// The draft's content is one JSON value.
Status check_draft(std::string_view bytes) {
  ORVANE_TRY(parse_json_strict(bytes));
  return {};
}

}  // namespace

std::optional<OutboxItem> read_outbox_item(const std::filesystem::path& file) {
  // Left where it is: nothing replaces an item file, and the report may still be recovered.
  return read_stored_file(file, parse_outbox_item, fmt::format("report {} is not listed: ", path_text(file))).value;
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
    if (is_temporary_name(it->path().filename().string())) continue;
    if (auto item = read_outbox_item(it->path())) items.push_back(std::move(*item));
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const OutboxItem& a, const OutboxItem& b) { return a.createdAt < b.createdAt; });
  return items;
}

OutboxUsage outbox_usage(const std::filesystem::path& outbox_dir) {
  OutboxUsage usage;
  std::error_code ec;
  std::filesystem::directory_iterator it(outbox_dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !std::filesystem::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_ec);
    ++usage.items;
    if (!entry_ec) usage.bytes += size;
  }
  return usage;
}

std::optional<std::string> normalize_uuid(std::string_view text) {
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
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// The jobs handed to the blocking pool are named locals: g++ 12 destroys a closure that is a
// temporary of a co_await expression twice.

asio::awaitable<Result<nlohmann::ordered_json>> platform_report_enqueue(AppState& state, std::string json) {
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
  auto job = [path = state.report_outbox_dir / (*id + ".json")] { return remove_file_if_exists(path); };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_save(AppState& state, nlohmann::json draft) {
  auto job = [path = state.report_draft_path, clock = state.clock, draft = std::move(draft)]() -> Status {
    ORVANE_TRY(set_aside_before_replacing(path, check_draft, *clock));
    return write_json_pretty(path, draft);
  };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_load(AppState& state) {
  auto job = [path = state.report_draft_path]() -> Result<std::optional<nlohmann::json>> {
    auto parse = [&path](std::string_view bytes) { return parse_json_of(path, bytes); };
    // Kept in place for the page to report; the next save or clear keeps it aside.
    auto got = read_stored_file(path, parse, fmt::format("report draft {} cannot be used: ", path_text(path)));
    if (got.error) return fail(std::move(*got.error));
    return std::move(got.value);
  };
  ORVANE_CO_ASSIGN_OR_RETURN(auto loaded, co_await state.runtime->spawn_blocking(std::move(job)));
  co_return loaded.value_or(nlohmann::json(nullptr));
}

asio::awaitable<Result<nlohmann::json>> platform_report_draft_clear(AppState& state) {
  auto job = [path = state.report_draft_path, clock = state.clock]() -> Status {
    // A draft that could not be shown is kept rather than deleted unseen.
    ORVANE_TRY(set_aside_before_replacing(path, check_draft, *clock));
    return remove_file_if_exists(path);
  };
  ORVANE_CO_TRY(co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::json(nullptr);
}

}  // namespace orvane::diagnostics
