/*
 * Closes an installed application, either by asking it or by killing its processes. Both ways
 * first look up the program path in the manifest, then find the matching processes through the
 * shared process table. The coroutines at the end run these blocking functions on the runtime's
 * pool and answer with JSON null on success.
 */
#include "apps/close.h"

#include <algorithm>

#include "apps/manifest.h"
#include "apps/ports.h"
#include "apps/registry.h"
#include "core/app_state.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/runtime.h"

namespace orvane {
namespace fs = std::filesystem;

Result<fs::path> installed_exe_path(const AppState& state, std::string_view app_id) {
  std::optional<Manifest> manifest;
  // A malformed id never reaches the lookup and gets the same answer as one that is not installed.
  if (is_valid_app_id(app_id)) manifest = lookup_app_manifest(state, app_id);
  if (!manifest) return fail(codes::kBadManifest, std::string(app_id) + " is not installed");
  return fs::path(manifest->exe);
}

void post_close_to_windows(ProcessTable& table, const fs::path& exe) {
  const auto pids = pids_of_exe(table, exe);
  if (pids.empty()) return;
  apps_ports().windows->request_close(pids);
}

void kill_app_processes(ProcessTable& table, const fs::path& exe) {
  const auto pids = pids_of_exe(table, exe);
  if (pids.empty()) return;
  const fs::path expected = resolve_exe_path(exe);
  const auto processes = apps_ports().processes;
  // Taken only after pids_of_exe has returned. The table may have changed in between, so each pid
  // is looked up again under this lock, which is held through the kills.
  auto access = table.entries.lock();
  if (!access) return;
  for (int pid : pids) {
    const bool listed =
        std::any_of((*access)->begin(), (*access)->end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
    if (listed) processes->kill_if_exe(pid, expected);
  }
}

Status request_close_app(AppState& state, std::string_view app_id) {
  ORVANE_ASSIGN_OR_RETURN(auto exe, installed_exe_path(state, app_id));
  std::shared_ptr<AppLink> server;
  // Copies the shared pointer and releases the slot's lock at the end of this statement, so the
  // send below runs without it.
  if (auto slot = state.ipc_server.lock()) server = **slot;
  if (server) server->send_app_close(app_id, nlohmann::json{{"reason", "update"}});
  // Runs whether or not a link exists, so an application without one is still asked through its
  // windows.
  post_close_to_windows(*state.process_table, exe);
  return {};
}

Status force_close_app(AppState& state, std::string_view app_id) {
  ORVANE_ASSIGN_OR_RETURN(auto exe, installed_exe_path(state, app_id));
  kill_app_processes(*state.process_table, exe);
  return {};
}

asio::awaitable<Result<nlohmann::json>> platform_request_close_app(AppState& state, std::string app_id) {
  // The pool thread uses this pointer, so the state must outlive the operation; the id is moved
  // into the body instead.
  AppState* s = &state;
  // The body and its awaitable are named before the co_await: g++ 12 destroys temporaries
  // passed to a coroutine inside a co_await expression twice.
  auto body = [s, id = std::move(app_id)] { return request_close_app(*s, id); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  ORVANE_CO_TRY(co_await std::move(op));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<Result<nlohmann::json>> platform_force_close_app(AppState& state, std::string app_id) {
  AppState* s = &state;
  auto body = [s, id = std::move(app_id)] { return force_close_app(*s, id); };
  auto op = state.runtime->spawn_blocking(std::move(body));
  ORVANE_CO_TRY(co_await std::move(op));
  co_return nlohmann::json(nullptr);
}

}  // namespace orvane
