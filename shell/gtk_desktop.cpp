#include "shell/gtk_desktop.h"

#include <string>
#include <utility>

#include <unistd.h>

#include "core/app_state.h"
#include "core/dirs.h"
#include "core/log.h"
#include "core/trust.h"
#include "platform/env.h"
#include "platform/linux/gtk_shell.h"
#include "shell/stop.h"
#include "shell/web_service.h"

namespace orvane::shell {

namespace {

namespace gtk = platform::gtk;

class GtkDesktop final : public platform::DesktopShell {
 public:
  explicit GtkDesktop(std::shared_ptr<gtk::GtkShell> shell) : shell_(std::move(shell)) {}

  std::shared_ptr<platform::ShellPort> port() override { return shell_; }

  Result<int> run_loop(std::function<Status()> on_ready) override {
    // Set-up runs on this (the main) thread before the loop handles anything; shell calls made
    // here run at once, posted work waits for the loop.
    ORVANE_TRY(on_ready());
    const int code = shell_->run();
    if (shell_->restart_requested()) {
      // The new copy waits for this process to end before it claims the single instance.
      const std::string pid = std::to_string(::getpid());
      ::setenv(std::string(kRestartFromPidVar).c_str(), pid.c_str(), 1);
      auto restarted = shell_->exec_restart();  // returns only on failure
      log("error", "shell", "restart: " + restarted.error().display());
      return 1;
    }
    return code;
  }

 private:
  std::shared_ptr<gtk::GtkShell> shell_;
};

// A GTK page invocation as the dispatcher takes it. The shell hands over only invocations of the
// program's own pages that passed its key and permission checks.
platform::Invocation to_invocation(gtk::Invocation inv) {
  auto reply = std::make_shared<gtk::InvocationReply>(std::move(inv.reply));
  return platform::Invocation{
      std::move(inv.command), std::move(inv.args), std::move(inv.window_label), true,
      platform::CommandReply([reply](bool resolved, nlohmann::ordered_json value) {
        if (resolved) {
          reply->resolve_value(value);
        } else {
          reply->reject(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        }
      })};
}

}  // namespace

Result<std::unique_ptr<platform::DesktopShell>> make_gtk_desktop(const config::AppContext& context,
                                                                 platform::ShellCallbacks callbacks,
                                                                 const std::vector<std::string>& args) {
  ORVANE_TRY(gtk::init_gtk());
  auto options = gtk::GtkShellOptions::from_context(context, args);
  // The pages ask the same web service as the core, and trust what the core trusts for it.
  const auto env = platform::process_environment();
  const std::string api_base = api_base_from(*env);
  options.service_base = page_service_base(api_base);
  if (auto certificate = web_view_certificate(*env, api_base, development_trust_enabled())) {
    options.trusted_certificate = gtk::GtkShellOptions::TrustedCertificate{certificate->host, certificate->pem_file};
  }
  // The web views keep their own data in a folder of their own, apart from the launcher's files.
  options.web_data_dir = data_dirs(*env).local / "webview";
  ORVANE_ASSIGN_OR_RETURN(auto made, gtk::GtkShell::create(std::move(options)));
  std::shared_ptr<gtk::GtkShell> shell = std::move(made);
  shell->set_invoke_handler([on_invoke = std::move(callbacks.on_invoke)](gtk::Invocation inv) {
    if (on_invoke) on_invoke(to_invocation(std::move(inv)));
  });
  if (auto window = shell->create_window(gtk::window_spec_from_config(context.main_window())); !window) {
    return std::unexpected(window.error());
  }
  return std::unique_ptr<platform::DesktopShell>(std::make_unique<GtkDesktop>(std::move(shell)));
}

}  // namespace orvane::shell

extern "C" __attribute__((visibility("default"))) orvane::shell::MakeDesktop orvane_desktop_entry() {
  return &orvane::shell::make_gtk_desktop;
}
