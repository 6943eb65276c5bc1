/*
 * Turns a launch request into a started process or a refusal code, and follows a start with
 * rescans of the installed applications. The checks in launch_app run in a fixed order and the
 * first failure decides the code; the loader library is restored only after they pass, just before
 * the spawn. Because launch_app blocks, the command body runs it on the blocking pool and reads
 * the outcome to detach up to two rescan tasks. The descriptor that signals the program's end
 * travels from the spawn through the outcome to the waiting task.
 */
#include "apps/launch.h"

#include <unistd.h>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "apps/manifest.h"
#include "apps/ports.h"
#include "apps/registry.h"
#include "core/app_state.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "platform/path_trust.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Looks at the entry itself, so a dangling symbolic link counts as existing and the loader restore
// leaves it alone. Any status error answers false; the copy that follows then fails by itself if
// the place cannot be used.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Never replaces `to`: with copy_options::none an existing target is an error. Every failure
// becomes false, which lets the caller go on to its next source.
bool copy_loader(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return false;
  return fs::copy_file(from, to, fs::copy_options::none, ec) && !ec;
}

// The manifest's installDir the way the warn line shows it: None or Some("...").
std::string install_dir_debug(const std::optional<std::string>& dir) {
  return dir ? "Some(" + quote_text(*dir) + ")" : "None";
}

}  // namespace

void from_json(const json& j, LaunchOptions& options) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
  // Cleared first because the target may already hold a list, which a missing or null `args` would
  // otherwise leave in place.
  options.args.reset();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    options.args = it->get<std::vector<std::string>>();
  }
}

void to_json(json& j, const LaunchOptions& options) {
  j = json::object();
  j["args"] = or_null<json>(options.args);
}

json launch_result(std::optional<std::string_view> error_code) {
  json r = json::object();
  // Derived from the absence of a code, so "ok" and "errorCode" cannot contradict each other.
  r["ok"] = !error_code.has_value();
  if (error_code) r["errorCode"] = std::string(*error_code);
  return r;
}

// Tries its sources in turn and stops at the first success. Nothing is returned, so the launch
// goes on whether or not the library could be provided.
void restore_webview_loader(const AppState& state, std::string_view app_id, const fs::path& exe) {
  if (app_id != "kestro" && app_id != "vantel") return;
  const fs::path folder = exe.parent_path();
  // A bare file name has no parent; the target would then be a relative path and land in the
  // working directory.
  if (folder.empty()) return;
  const fs::path target = folder / kLoaderLibrary;
  if (exists_no_follow(target)) return;

  const AppsPorts ports = apps_ports();
  if (auto own = ports.processes->own_executable()) {
    if (copy_loader(own->parent_path() / kLoaderLibrary, target)) {
      log("info", "apps", "kestro: auto-restored WebView2Loader.dll from launcher directory");
      return;
    }
  }
  if (auto home = state.env->get("HOME"); home && !home->empty()) {
    if (copy_loader(fs::path(*home) / ".local" / "opt" / "orvane" / kLoaderLibrary, target)) {
      log("info", "apps", "kestro: auto-restored WebView2Loader.dll from Programs directory");
      return;
    }
  }

  // A downloaded library is kept only after its code signature verified; where that cannot be
  // checked the download would always be thrown away, so it is not made at all.
  if (!ports.signatures || !ports.signatures->can_verify() || !ports.fetch) return;
  auto body = ports.fetch(kLoaderDownloadUrl, kLoaderDownloadTimeout);
  // The bytes are verified in memory before anything is written, so a rejected download leaves no
  // file behind.
  if (!body || !ports.signatures->verify(*body)) return;
  if (write_file_atomic(target, *body)) log("info", "apps", "kestro: downloaded WebView2Loader.dll from CDN");
}

namespace {
// With `started` false and no descriptor, the command body schedules no rescan after a refusal.
LaunchOutcome refused(std::string_view code) { return {launch_result(code), false, nullptr}; }
}  // namespace

LaunchOutcome launch_app(AppState& state, std::string_view app_id, const LaunchOptions& options) {
  // An id that could not name a manifest file is not installed.
  std::optional<Manifest> manifest;
  if (is_valid_app_id(app_id)) manifest = lookup_app_manifest(state, app_id);
  if (!manifest) {
    log("warn", "core",
        fmt::format("{}: manifest missing for {} (apps_dir={}, local_apps_dir={})", codes::kManifestMissing, app_id,
                    path_text(state.dirs.machine_apps_dir()), path_text(state.dirs.local_apps_dir())));
    return refused(codes::kManifestMissing);
  }

  // Without a job service the check is skipped and the launch goes on.
  if (state.jobs && state.jobs->is_app_installing(app_id)) {
    log("warn", "core", fmt::format("{}: {} is currently installing/updating", codes::kAppBusy, app_id));
    return refused(codes::kAppBusy);
  }

  const fs::path exe(manifest->exe);
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(exe, ec)) {
    log("warn", "core",
        fmt::format("{}: executable missing for {} at {} (install_dir={})", codes::kExecutableMissing, app_id,
                    path_text(exe), install_dir_debug(manifest->installDir)));
    return refused(codes::kExecutableMissing);
  }

  // Only a program that no other local user can have put or changed there is started.
  if (auto trusted = platform::check_private_program(exe); !trusted) {
    log("warn", "core",
        fmt::format("{}: start {}: refused: {}", codes::kStartFailed, path_text(exe), trusted.error().message));
    return refused(codes::kStartFailed);
  }

  // Placed after the checks so that nothing is copied next to a refused program, and before the
  // spawn so that the library is there when the program looks for it.
  restore_webview_loader(state, app_id, exe);

  platform::SpawnRequest request;
  request.program = exe;
  request.args.push_back("--from-launcher");
  if (options.args) request.args.insert(request.args.end(), options.args->begin(), options.args->end());
  if (exe.has_parent_path()) request.working_dir = exe.parent_path();

  auto spawned = apps_ports().processes->spawn_watched(request);
  if (!spawned) {
    log("warn", "core",
        fmt::format("{}: start {}: {}", codes::kStartFailed, path_text(exe), os_error_text(spawned.error())));
    return refused(codes::kStartFailed);
  }
  log("info", "apps", fmt::format("installed.open {{id: {}, exe: {}}}", app_id, path_text(exe)));
  LaunchOutcome outcome{launch_result(std::nullopt), true, nullptr};
  // A descriptor of 0 or more is owned from here on. With a runtime the stream_descriptor closes
  // it when its last owner goes; without one nobody could wait on it, so it is closed at once to
  // avoid a leak.
  if (spawned->ended_fd >= 0) {
    if (state.runtime) {
      outcome.ended = std::make_shared<asio::posix::stream_descriptor>(state.runtime->executor(), spawned->ended_fd);
    } else {
      ::close(spawned->ended_fd);
    }
  }
  return outcome;
}

// Only a reference to the state is held across the suspensions, so the state must outlive this
// detached task.
asio::awaitable<void> rescan_after_launch_task(AppState& state, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  AppState* s = &state;
  auto body = [s] { rescan_installed_apps(*s); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  co_await std::move(op);
}

asio::awaitable<void> rescan_when_ended_task(AppState& state, std::shared_ptr<asio::posix::stream_descriptor> ended) {
  std::error_code ec;
  // Waiting for readability reads nothing from the descriptor, and redirect_error delivers a
  // cancelled wait in `ec` instead of as an exception.
  co_await ended->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // the runtime stops
  AppState* s = &state;
  auto body = [s] { rescan_installed_apps(*s); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  co_await std::move(op);
}

asio::awaitable<Result<json>> platform_launch_app(AppState& state, std::string app_id,
                                                  std::optional<LaunchOptions> options) {
  AppState* s = &state;
  LaunchOptions opts = options.value_or(LaunchOptions{});
  // The body and its awaitable are named before the co_await: g++ 12 destroys temporaries
  // passed to a coroutine inside a co_await expression twice.
  auto body = [s, id = std::move(app_id), opts = std::move(opts)] { return launch_app(*s, id, opts); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  LaunchOutcome outcome = co_await std::move(op);
  if (outcome.started) state.runtime->detach(rescan_after_launch_task(state));
  if (outcome.ended) state.runtime->detach(rescan_when_ended_task(state, std::move(outcome.ended)));
  // A refusal is still a successful command: the Result holds a value whose "ok" is false.
  co_return std::move(outcome.result);
}

}  // namespace orvane
