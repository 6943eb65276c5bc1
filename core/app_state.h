// AppState: the one application state of the running launcher, built once at start-up and shared
// by every command body, task, thread and handler until exit. Any thread may hold a reference;
// plain fields never change after construction and every other field guards itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/device_id.h"
#include "core/dirs.h"
#include "core/emitter.h"
#include "core/error.h"
#include "core/guarded.h"
#include "core/poison_lock.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/network.h"
#include "platform/shell.h"

namespace orvane {

class Runtime;

namespace link {
struct PendingAppRequest;  // a pipe request waiting for the interface's answer
}
namespace jobs {
struct LauncherUpdate;  // an update of the launcher found by its update check
}

// The settings file, the interface's key/value folder and the one write lock they share.
struct SettingsStore {
  std::filesystem::path store_dir;
  std::filesystem::path settings_file;
  mutable PoisonMutex write_lock;
};

// One running process: its id and the target of /proc/<pid>/exe.
struct ProcessEntry {
  int pid = 0;
  std::filesystem::path exe;
};

// The process list used to tell whether an application runs; refreshed by the registry code.
struct ProcessTable {
  Guarded<std::vector<ProcessEntry>> entries;
};

// The tray state that the interface hands over.
struct TrayStateInput {
  std::uint32_t unread = 0;
  std::uint32_t updates = 0;
  bool online = true;
  std::optional<std::string> attention;
  bool paused = false;
  bool operator==(const TrayStateInput&) const = default;
};

// Limits on how often OS notifications are shown.
struct ToastLimits {
  std::deque<std::chrono::steady_clock::time_point> recent;
  std::map<std::string, std::chrono::steady_clock::time_point> last_by_key;
};

struct NetworkState {
  bool online = true;
  bool metered = false;
  bool operator==(const NetworkState&) const = default;
};

// The tray icon's rectangle (physical pixels) at its last left click.
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to this user
  std::uint64_t total_bytes = 0;
};

// The running socket server for the suite's applications, as the other subsystems see it.
// Implemented by the link subsystem; thread-safe.
class AppLink {
 public:
  virtual ~AppLink() = default;
  virtual std::string name() const = 0;
  // Queues {"event": "app.close", "payload": payload} to the connections of that application.
  virtual void send_app_close(std::string_view app_id, const nlohmann::json& payload) = 0;
  // Queues {"event": name, "payload": payload} to every connection.
  virtual void broadcast_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Sorted application ids announced by the connections, without duplicates.
  virtual std::vector<std::string> connected_app_names() = 0;
  // Stops accepting, closes the connections and removes the socket; called once as the
  // process ends. Nothing for a link without a socket of its own.
  virtual void stop() {}
};

// The job service as the core and the application registry see it; the jobs subsystem derives
// its JobService from it. Thread-safe.
class JobServiceBase {
 public:
  virtual ~JobServiceBase() = default;
  // One network-watcher pass that saw the link come back: wake jobs paused as "offline".
  virtual void on_network_online() = 0;
  // One network-watcher pass that saw a metered link: pause automatic downloads.
  virtual void on_network_metered() = 0;
  // Whether a job of this application is installing (starting it is refused meanwhile).
  virtual bool is_app_installing(std::string_view app_id) = 0;
  // Whether any job is installing.
  virtual bool any_job_installing() = 0;
};

// What the job service is built from (the state's settings for it).
struct JobServiceSettings {
  DataDirs dirs;
  std::filesystem::path cache_dir;
  std::string api_base;
  std::vector<SigningKey> keys;
  std::vector<std::chrono::milliseconds> download_retry_delays{std::chrono::seconds(2), std::chrono::seconds(4),
                                                               std::chrono::seconds(8), std::chrono::seconds(16),
                                                               std::chrono::seconds(32)};
  std::chrono::milliseconds close_wait_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds close_wait_interval = std::chrono::seconds(1);
  std::chrono::milliseconds installer_timeout = std::chrono::seconds(1800);
  std::function<std::string()> configured_channel;
  std::function<std::filesystem::path()> configured_install_dir;
  std::function<Result<DiskSpace>(const std::filesystem::path&)> disk_free;
  std::function<bool(const std::filesystem::path&)> is_process_running;
  // Extra CA file for the development service, when one is configured.
  std::optional<std::filesystem::path> ca_file;
};

// Shell behaviour that lower subsystems trigger; set by the shell when the state is built.
struct ShellHooks {
  // Hides the quick panel, navigates the main window to the route (when given), shows and
  // focuses it and emits its window state.
  std::function<void(std::optional<std::string> route)> show_main_window;
  // Recomputes the tray icon, tooltip and menu.
  std::function<void()> refresh_tray;
  // Registers the quick-panel hotkey; (registered, conflict).
  std::function<std::pair<bool, bool>(const std::string& combo)> register_quick_hotkey;
};

class AppState;

// The web service's address when ORVANE_API_BASE does not give one.
inline constexpr std::string_view kBuiltInApiBase = "https://api.orvane.app/api";

// ORVANE_API_BASE when it is set to non-empty UTF-8 text, else kBuiltInApiBase; without any
// trailing "/".
std::string api_base_from(const platform::Environment& env);

// Builds the job service; fails with "E-UPD-001" when its HTTP client cannot be built.
using JobServiceFactory =
    std::function<Result<std::shared_ptr<JobServiceBase>>(JobServiceSettings settings, AppState& state)>;

// Everything the state takes from outside; tests pass fakes.
struct AppStateDeps {
  std::shared_ptr<EventEmitter> emitter;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<platform::ShellPort> shell;  // may be null in tests that need no shell
  ShellHooks shell_hooks;
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
  std::shared_ptr<platform::Environment> env = platform::process_environment();
  std::shared_ptr<platform::MachineIdSource> machine_id = platform::system_machine_id();
  std::shared_ptr<platform::UuidSource> uuid = platform::system_uuid();
  // Null: a job service without jobs (until the jobs subsystem is attached).
  JobServiceFactory make_jobs;
  std::shared_ptr<platform::DiskProbe> disk_probe = platform::system_disk_probe();
  std::shared_ptr<platform::NetworkProbe> network_probe = platform::system_network_probe();
  // Whether a process with this executable runs, judged from the process table (the
  // registry's rule); the job service's running check is bound to the state's table with it.
  // Null: nothing counts as running.
  std::function<bool(ProcessTable& table, const std::filesystem::path& exe)> process_running;
};

class AppState {
 public:
  // `AppState::new`: creates `local` (its error is the only failure besides the job service's),
  // loads the signing keys, decides the cache folder ("storage.cache_dir", else "cache" in
  // `local`) and the API base once, builds the job service (deps.make_jobs, else one without
  // jobs) and loads or creates the device identifier.
  static Result<std::shared_ptr<AppState>> make(DataDirs dirs, AppStateDeps deps);

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Fields in declaration order.
  const DataDirs dirs;
  SettingsStore store;
  std::shared_ptr<JobServiceBase> jobs;
  std::shared_ptr<ProcessTable> process_table = std::make_shared<ProcessTable>();
  const std::filesystem::path report_draft_path;
  const std::filesystem::path report_outbox_dir;
  Guarded<ToastLimits> toast_limits;
  const std::string app_identifier = "app.orvane.launcher";
  const std::shared_ptr<EventEmitter> emitter;
  DeviceIdentity device_id;  // made on first use (core/device_id.h)
  Guarded<std::shared_ptr<AppLink>> ipc_server;
  Guarded<std::optional<std::string>> pending_deep_link;
  Guarded<std::vector<std::string>> forwarded_args;
  Guarded<TrayStateInput> tray_state;
  Guarded<std::map<std::string, std::shared_ptr<link::PendingAppRequest>>> pending_app_requests;
  Guarded<std::optional<std::string>> hotkey_combo;
  Guarded<std::shared_ptr<jobs::LauncherUpdate>> pending_launcher_update;
  Guarded<NetworkState> network;
  std::atomic<bool> stopping{false};
  Guarded<std::optional<IconRect>> tray_icon_rect;

  // Further fields.
  std::vector<SigningKey> signing_keys;
  std::filesystem::path cache_dir;  // decided once, at construction
  std::string api_base;             // without trailing "/"
  const std::shared_ptr<Runtime> runtime;
  const std::shared_ptr<platform::ShellPort> shell;
  const ShellHooks shell_hooks;
  const std::shared_ptr<platform::Clock> clock;
  const std::shared_ptr<platform::Environment> env;
  const std::shared_ptr<platform::DiskProbe> disk_probe;
  const std::shared_ptr<platform::NetworkProbe> network_probe;

  // Emits through `emitter`; a state without an emitter drops the event.
  void emit(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (emitter) emitter->emit(name, payload);
  }

  // For `make` and for tests that assemble a state by hand (no files are touched).
  AppState(DataDirs dirs, const AppStateDeps& deps);
};

}  // namespace orvane
