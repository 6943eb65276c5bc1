#include "core/app_state.h"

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
      env(deps.env ? deps.env : platform::process_environment()) {
  store.store_dir = dirs.store_dir();
  store.settings_file = dirs.settings_file();
}

}  // namespace orvane
