/*
 * Assembles the application's shared state: directories, platform services, signing keys, service
 * address, job service and device identity. The constructor fills in defaults for dependencies not
 * supplied; make() then does the steps that can fail or that read the environment and settings.
 * Its order matters, because the job service is handed copies of values decided just before it.
 */
#include "core/app_state.h"

#include "core/disk_space.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/trust.h"

namespace orvane {

namespace {

// The job service of a state built without the jobs subsystem: no jobs, nothing installing.
class NoJobs final : public JobServiceBase {
 public:
  void on_network_online() override {}
  void on_network_metered() override {}
  bool is_app_installing(std::string_view) override { return false; }
  bool any_job_installing() override { return false; }
};

}  // namespace

std::string api_base_from(const platform::Environment& env) {
  std::string base(kBuiltInApiBase);
  // An unset, empty or non-UTF-8 variable leaves the built-in address in place. Trailing slashes
  // are stripped from either source, so a value made only of slashes ends up empty.
  if (auto given = env.get("ORVANE_API_BASE"); given && !given->empty() && is_valid_utf8(*given)) base = *given;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Later initialisers read `dirs`, not the moved-from `d`, so `dirs` must stay declared ahead of
// the members built from it.
AppState::AppState(DataDirs d, const AppStateDeps& deps)
    : dirs(std::move(d)),
      jobs(std::make_shared<NoJobs>()),
      report_draft_path(dirs.report_draft_file()),
      report_outbox_dir(dirs.reports_outbox_dir()),
      emitter(deps.emitter),
      cache_dir(dirs.default_cache_dir()),
      runtime(deps.runtime),
      shell(deps.shell),
      shell_hooks(deps.shell_hooks),
      clock(deps.clock ? deps.clock : platform::system_clock()),
      env(deps.env ? deps.env : platform::process_environment()),
      disk_probe(deps.disk_probe ? deps.disk_probe : platform::system_disk_probe()),
      network_probe(deps.network_probe ? deps.network_probe : platform::system_network_probe()) {
  store.store_dir = dirs.store_dir();
  store.settings_file = dirs.settings_file();
}

Result<std::shared_ptr<AppState>> AppState::make(DataDirs dirs, AppStateDeps deps) {
  ORVANE_TRY(ensure_dir(dirs.local));

  auto state = std::make_shared<AppState>(std::move(dirs), deps);
  // A development build also trusts the key given at run time (the stand-in service's).
  state->signing_keys = trusted_signing_keys(*state->env);
  // Decided once: a later change of the setting takes effect at the next start.
  if (auto moved = get_folder_setting(state->store.settings_file, "storage.cache_dir")) state->cache_dir = *moved;
  state->api_base = api_base_from(*state->env);

  // Without a factory the NoJobs placeholder from the constructor stays, so `jobs` can be called
  // either way.
  if (deps.make_jobs) {
    JobServiceSettings settings;
    settings.dirs = state->dirs;
    settings.cache_dir = state->cache_dir;
    settings.api_base = state->api_base;
    settings.keys = state->signing_keys;
    // Captures the file path and reads the setting on each call, unlike the cache directory, which
    // is passed as a fixed value.
    settings.configured_channel = [file = state->store.settings_file] { return configured_channel(file); };
    settings.configured_install_dir = [file = state->store.settings_file] { return configured_install_dir(file); };
    settings.disk_free = [probe = state->disk_probe](const std::filesystem::path& path) {
      return disk_free(path, *probe);
    };
    settings.is_process_running = [table = state->process_table,
                                   running = deps.process_running](const std::filesystem::path& exe) {
      // With no process check supplied, each program counts as not running.
      return running ? running(*table, exe) : false;
    };
    auto jobs = deps.make_jobs(std::move(settings), *state);
    // A job service that cannot be built fails the whole start; no state is returned.
    if (!jobs) return fail(std::move(jobs.error()));
    state->jobs = std::move(*jobs);
  }

  auto machine = deps.machine_id ? deps.machine_id : platform::system_machine_id();
  auto uuids = deps.uuid ? deps.uuid : platform::system_uuid();
  // Captures its own copies instead of `state` or references to locals, so the callback does not
  // depend on this function's frame.
  state->device_id.make_with([file = device_file_path(state->dirs.local), machine, uuids, clock = state->clock] {
    return load_or_create_device_file(file, *machine, *uuids, *clock);
  });
  return state;
}

}  // namespace orvane
