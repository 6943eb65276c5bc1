#include "shell/dispatch.h"

#include <cmath>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/runtime.h"
#include "shell/command_runner.h"
#include "shell/command_wiring.h"

namespace orvane::shell {

namespace {

using nlohmann::json;

using Starter = void (*)(std::shared_ptr<AppState>, Invocation);

template <class C>
void start(std::shared_ptr<AppState> state, Invocation inv) {
  auto runtime = state->runtime;
  runtime->detach(run_command<C, body_of<C>>(std::move(state), std::move(inv)));
}

// A switch on the length, then byte comparisons within the few names of that length.
Starter find_command(std::string_view name) {
  switch (name.size()) {
    case 17:
      if (name == cmd::OpenWeb::name) return &start<cmd::OpenWeb>;
      return nullptr;
    case 18:
      if (name == cmd::LogWrite::name) return &start<cmd::LogWrite>;
      if (name == cmd::ListJobs::name) return &start<cmd::ListJobs>;
      if (name == cmd::StartJob::name) return &start<cmd::StartJob>;
      if (name == cmd::PauseJob::name) return &start<cmd::PauseJob>;
      if (name == cmd::RetryJob::name) return &start<cmd::RetryJob>;
      return nullptr;
    case 19:
      if (name == cmd::LaunchApp::name) return &start<cmd::LaunchApp>;
      if (name == cmd::ResumeJob::name) return &start<cmd::ResumeJob>;
      if (name == cmd::CancelJob::name) return &start<cmd::CancelJob>;
      return nullptr;
    case 20:
      if (name == cmd::StorageGet::name) return &start<cmd::StorageGet>;
      if (name == cmd::StorageSet::name) return &start<cmd::StorageSet>;
      if (name == cmd::CleanCache::name) return &start<cmd::CleanCache>;
      if (name == cmd::ShowWindow::name) return &start<cmd::ShowWindow>;
      if (name == cmd::HideWindow::name) return &start<cmd::HideWindow>;
      if (name == cmd::PickFolder::name) return &start<cmd::PickFolder>;
      if (name == cmd::CollectLog::name) return &start<cmd::CollectLog>;
      return nullptr;
    case 21:
      if (name == cmd::SettingsGet::name) return &start<cmd::SettingsGet>;
      if (name == cmd::SettingsSet::name) return &start<cmd::SettingsSet>;
      if (name == cmd::PrereqCheck::name) return &start<cmd::PrereqCheck>;
      return nullptr;
    case 22:
      if (name == cmd::GetDiskFree::name) return &start<cmd::GetDiskFree>;
      if (name == cmd::CheckUpdates::name) return &start<cmd::CheckUpdates>;
      if (name == cmd::LauncherStop::name) return &start<cmd::LauncherStop>;
      if (name == cmd::OpenExternal::name) return &start<cmd::OpenExternal>;
      if (name == cmd::PrereqCancel::name) return &start<cmd::PrereqCancel>;
      return nullptr;
    case 23:
      if (name == cmd::StorageRemove::name) return &start<cmd::StorageRemove>;
      if (name == cmd::SetTrayState::name) return &start<cmd::SetTrayState>;
      if (name == cmd::ReportEnqueue::name) return &start<cmd::ReportEnqueue>;
      if (name == cmd::CredentialGet::name) return &start<cmd::CredentialGet>;
      if (name == cmd::CredentialSet::name) return &start<cmd::CredentialSet>;
      if (name == cmd::PrereqInstall::name) return &start<cmd::PrereqInstall>;
      return nullptr;
    case 24:
      if (name == cmd::ForceCloseApp::name) return &start<cmd::ForceCloseApp>;
      if (name == cmd::RegisterHotkey::name) return &start<cmd::RegisterHotkey>;
      if (name == cmd::GetDeviceInfo::name) return &start<cmd::GetDeviceInfo>;
      return nullptr;
    case 25:
      if (name == cmd::RestartLauncher::name) return &start<cmd::RestartLauncher>;
      if (name == cmd::GetWindowState::name) return &start<cmd::GetWindowState>;
      if (name == cmd::EnsureAutostart::name) return &start<cmd::EnsureAutostart>;
      if (name == cmd::CollectSysInfo::name) return &start<cmd::CollectSysInfo>;
      return nullptr;
    case 26:
      if (name == cmd::GetNetworkState::name) return &start<cmd::GetNetworkState>;
      if (name == cmd::RequestCloseApp::name) return &start<cmd::RequestCloseApp>;
      if (name == cmd::ReportDraftSave::name) return &start<cmd::ReportDraftSave>;
      if (name == cmd::ReportDraftLoad::name) return &start<cmd::ReportDraftLoad>;
      if (name == cmd::CredentialDelete::name) return &start<cmd::CredentialDelete>;
      return nullptr;
    case 27:
      if (name == cmd::ReportOutboxList::name) return &start<cmd::ReportOutboxList>;
      if (name == cmd::ReportDraftClear::name) return &start<cmd::ReportDraftClear>;
      return nullptr;
    case 28:
      if (name == cmd::ListInstalledApps::name) return &start<cmd::ListInstalledApps>;
      if (name == cmd::RespondAppRequest::name) return &start<cmd::RespondAppRequest>;
      return nullptr;
    case 29:
      if (name == cmd::GetAutostartStatus::name) return &start<cmd::GetAutostartStatus>;
      if (name == cmd::ShowOsNotification::name) return &start<cmd::ShowOsNotification>;
      if (name == cmd::ReportOutboxRemove::name) return &start<cmd::ReportOutboxRemove>;
      return nullptr;
    case 30:
      if (name == cmd::CheckLauncherUpdate::name) return &start<cmd::CheckLauncherUpdate>;
      if (name == cmd::ApplyLauncherUpdate::name) return &start<cmd::ApplyLauncherUpdate>;
      if (name == cmd::GetPendingDeepLink::name) return &start<cmd::GetPendingDeepLink>;
      return nullptr;
    case 31:
      if (name == cmd::GetNotificationPause::name) return &start<cmd::GetNotificationPause>;
      if (name == cmd::SetNotificationPause::name) return &start<cmd::SetNotificationPause>;
      return nullptr;
    case 33:
      if (name == cmd::GetSingleInstanceInfo::name) return &start<cmd::GetSingleInstanceInfo>;
      return nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

json error_to_invoke_string(const AppError& error) { return json(error.code + ": " + error.message); }

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool is_known_command(std::string_view command) { return find_command(command) != nullptr; }

bool dispatch_command(const DispatchContext& context, Invocation invocation) {
  // Only the program's own pages may invoke anything; the permission table governs the shell's
  // own commands ("plugin:..."), which this bridge does not serve.
  if (!invocation.own_page || invocation.command.starts_with("plugin:")) {
    static const config::PermissionTable kNoGrants;
    const auto& table = context.permissions ? *context.permissions : kNoGrants;
    const auto origin = invocation.own_page ? config::PageOrigin::Own : config::PageOrigin::Remote;
    if (auto allowed = config::check_command(table, invocation.command, invocation.window_label, origin); !allowed) {
      invocation.reply.reject(json(std::move(allowed.error())));
      return false;
    }
  }
  Starter starter = find_command(invocation.command);
  if (!starter) {
    invocation.reply.reject(json(command_not_found(invocation.command)));
    return false;
  }
  auto state = context.states ? context.states->get() : nullptr;
  if (!state || !state->runtime) {
    invocation.reply.reject(error_to_invoke_string(AppError::make("E-SYS-003", "the launcher is still starting")));
    return false;
  }
  starter(std::move(state), std::move(invocation));
  return true;
}

}  // namespace orvane::shell
