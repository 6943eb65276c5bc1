// The check for updates of the installed applications: each one's signed bundle or release
// catalogue on the configured channel, compared with the installed version, and the time of the
// check in "state/updates.json". The check blocks (the command body runs it on the blocking pool).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::jobs {

class JobService;

// One available update, written with its keys in field order.
struct UpdateInfo {
  std::string targetId;
  std::string installedVersion;  // empty when the manifest has no version
  std::string latestVersion;
  std::string channel;
  std::uint64_t sizeBytes = 0;
  bool securityFix = false;
  bool requiresClose = true;
  bool operator==(const UpdateInfo&) const = default;
};

void to_json(nlohmann::ordered_json& out, const UpdateInfo& info);

// Lists the installed applications (both apps folders; roots: the per-user apps folder and the
// configured install folder), asks the service for each one in id order, one request at a time,
// and writes "updates.json" with the time the check finished (a failed write is ignored).
// A failed request is logged as warn/core "updates_check <id>: <code>: <message>" and the check
// goes on; the first such error is the answer only when no update was found. A failure to list
// the applications is the answer and nothing is written. Blocks.
Result<std::vector<UpdateInfo>> check_updates(const JobService& service);

// Interface command: the compact JSON array of the updates found.
asio::awaitable<Result<nlohmann::ordered_json>> platform_check_updates(AppState& state);

}  // namespace orvane::jobs
