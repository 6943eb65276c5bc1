// Starting an installed application for the interface: the launch options, the checks and
// repairs before the start, the start itself and the rescan that follows. The command body runs
// on the runtime; launch_app blocks and belongs on the blocking pool or a plain thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"

namespace orvane {

class AppState;

// The interface's optional `options` argument: extra arguments after "--from-launcher".
struct LaunchOptions {
  std::optional<std::vector<std::string>> args;  // missing or null: none
  bool operator==(const LaunchOptions&) const = default;
};

// Throws nlohmann's own exceptions for a value that is not an object or an `args` that is not
// null or an array of texts; other keys are ignored.
void from_json(const nlohmann::json& j, LaunchOptions& options);
void to_json(nlohmann::json& j, const LaunchOptions& options);

// The library a known application loads its web view with, and where it is downloaded from.
inline constexpr std::string_view kLoaderLibrary = "WebView2Loader.dll";
inline constexpr std::string_view kLoaderDownloadUrl =
    "https://dl.orvane.app/windows/kestro/0.1.1/windows-x86_64/WebView2Loader.dll";
inline constexpr std::chrono::seconds kLoaderDownloadTimeout{6};
inline constexpr std::chrono::milliseconds kRescanAfterLaunch{1500};

// {"ok": true} or {"ok": false, "errorCode": code}.
nlohmann::json launch_result(std::optional<std::string_view> error_code);

struct LaunchOutcome {
  nlohmann::json result;
  bool started = false;
  // After a start on the runtime's executor: readable once the program has ended.
  std::shared_ptr<asio::posix::stream_descriptor> ended;
};

// Everything of a launch but the later rescan: the manifest lookup ("E-MAIN-001"), the running
// install check ("E-INST-013"), the executable check ("E-INST-010"; a missing executable is
// never restored from elsewhere: a repair job brings verified files), the loader library
// restore of the known applications, and the start itself ("E-INST-011"). Each refusal writes
// its warn line; the result never rejects.
LaunchOutcome launch_app(AppState& state, std::string_view app_id, const LaunchOptions& options);

// For kestro and vantel whose folder lacks the loader library: a copy from the launcher's own
// folder, else from the Programs folder (~/.local/opt/orvane), else a download that is kept
// only when its code signature verifies (which this system cannot do, so nothing downloaded is
// kept). Every failure is silent.
void restore_webview_loader(const AppState& state, std::string_view app_id, const std::filesystem::path& exe);

// Waits `delay`, then rescans the installed applications (on the blocking pool).
asio::awaitable<void> rescan_after_launch_task(AppState& state, std::chrono::milliseconds delay = kRescanAfterLaunch);

// Waits until the started program has ended, then rescans the installed applications, so a
// program that ends by itself is not shown running until some later scan.
asio::awaitable<void> rescan_when_ended_task(AppState& state, std::shared_ptr<asio::posix::stream_descriptor> ended);

// Command body: launch_app on the blocking pool; after a start the rescan task is left running,
// and another waits for the program's end.
asio::awaitable<Result<nlohmann::json>> platform_launch_app(AppState& state, std::string app_id,
                                                            std::optional<LaunchOptions> options);

}  // namespace orvane
