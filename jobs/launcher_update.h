// The launcher's own update as the interface sees it: the status record and its event, the
// check and apply commands, and the updater facility they drive (feed, verified download,
// install and restart). Commands run as tasks on the runtime's workers; the facility's check,
// install and restart block and run on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "core/minisign.h"

namespace orvane::jobs {

// An update found by the check: the feed's version, the package's address and signature, and
// its length when the feed gives one.
struct LauncherUpdate {
  std::string version;
  std::string url;
  MinisignSignature signature;
  std::optional<std::uint64_t> size;
};

// The launcher-update status: "none", "available", "downloading", "ready" or "error".
struct LauncherUpdateEvent {
  std::string state;
  std::optional<std::string> version;
  std::optional<double> progress;
  std::optional<std::string> errorCode;
  bool operator==(const LauncherUpdateEvent&) const = default;
};

// {"state": "none"}.
LauncherUpdateEvent launcher_update_state_new();
// The status as an object: "state", then "version", "progress" (null when not finite) and
// "errorCode" when present.
nlohmann::ordered_json launcher_update_payload(const LauncherUpdateEvent& status);
// Sends "platform://launcher-update" with the payload.
void emit_launcher_update(AppState& state, const LauncherUpdateEvent& status);
// Logs warn/core "E-TRAY-002: <text>", emits "error" with the version, and gives the error
// "E-TRAY-002" with the text.
AppError launcher_update_failed(AppState& state, const std::string& version, const AppError& error);

// The updater facility.
class LauncherUpdater {
 public:
  virtual ~LauncherUpdater() = default;
  // No update, an update, or an error whose text says what failed. Blocks.
  virtual Result<std::optional<LauncherUpdate>> check() = 0;
  // Called for every chunk with its length and the package's total length when known.
  using Chunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
  // The package, downloaded and checked against the signature. A task on the runtime.
  virtual asio::awaitable<Result<std::filesystem::path>> download(const LauncherUpdate& update, Chunk chunk) = 0;
  // Starts the installation of the checked package (the program is replaced once it has
  // ended). Blocks.
  virtual Status install(const LauncherUpdate& update, const std::filesystem::path& package) = 0;
  // Ends the launcher so that the installation goes on; the new version starts afterwards.
  virtual void restart() = 0;
};

// How the commands obtain the updater; the program sets the real one at start-up, tests their
// own. Without one the updater cannot be obtained ("the updater is not configured").
using LauncherUpdaterFactory = std::function<Result<std::shared_ptr<LauncherUpdater>>(AppState& state)>;
void set_launcher_updater_factory(LauncherUpdaterFactory factory);
Result<std::shared_ptr<LauncherUpdater>> obtain_launcher_updater(AppState& state);

// Interface commands.
asio::awaitable<Result<nlohmann::ordered_json>> platform_check_launcher_update(AppState& state);
// Refused while a job is "installing", "finalizing" or "rollingBack"; the install lock is held
// from that check on, so no job installs before the restart. On success it never answers.
asio::awaitable<Result<nlohmann::json>> platform_apply_launcher_update(AppState& state);

}  // namespace orvane::jobs
