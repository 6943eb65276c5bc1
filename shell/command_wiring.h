// The body behind each interface command: one line per command, in one place. A body is any
// callable taking (AppState&, the command's decoded arguments in order) and returning an
// asio::awaitable of Result<T>, of T, or Result<T> / T directly, where T converts to JSON
// (void and Status answer null). Included by the dispatcher only.
//
// To put a real body in place of a stand-in, change its line, for example
//   template <> inline constexpr auto body_of<cmd::StartJob> = &jobs::platform_start_job;
// (and include the body's header here).
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apps/close.h"
#include "apps/launch.h"
#include "apps/registry.h"
#include "core/app_state.h"
#include "core/disk_space.h"
#include "core/error.h"
#include "core/error_codes.h"
#include "core/kv_store.h"
#include "core/log.h"
#include "core/network.h"
#include "core/settings.h"
#include "diagnostics/log_zip.h"
#include "diagnostics/outbox.h"
#include "diagnostics/system_info.h"
#include "jobs/cache_clean.h"
#include "jobs/job_commands.h"
#include "jobs/launcher_update.h"
#include "jobs/start_job.h"
#include "jobs/update_check.h"
#include "link/credentials.h"
#include "link/relay.h"
#include "prereq/detect.h"
#include "prereq/install.h"
#include "shell/command_list.h"
#include "shell/hotkey.h"
#include "shell/instance_commands.h"
#include "shell/links.h"
#include "shell/notification_pause.h"
#include "shell/os_notification.h"
#include "shell/stop.h"
#include "shell/tray.h"
#include "shell/windows.h"

namespace orvane::shell {

// Stands in for a body that is not part of the program yet: rejects with
// "E-SYS-003: not available".
struct Unavailable {
  // Takes any number of arguments by value, so one object fits every command and the coroutine
  // frame owns what it was given. The operator is const because call_body would invoke it through
  // a constexpr, hence const, object.
  template <class... Args>
  asio::awaitable<Result<nlohmann::json>> operator()(AppState&, Args...) const {
    co_return fail(codes::kSystem, "not available");
  }
};
inline constexpr Unavailable unavailable{};

// The log line of the interface: no state needed, never fails.
inline constexpr auto log_write = [](AppState&, std::string level, std::string message) {
  // call_body passes the state to every body first; the lambda takes and drops it so that
  // platform_log_write needs no such parameter. The result is handed on as it is.
  return platform_log_write(level, message);
};

// The fallback for a command without a line. call_body has a static_assert against a nullptr_t
// body, so a forgotten line stops the build and does not fail at run time. Each specialisation has
// to be declared before its first use.
template <class C>
inline constexpr auto body_of = nullptr;  // every command has its line below

// Core services.
template <>
inline constexpr auto body_of<cmd::SettingsGet> = &platform_settings_get;
// The value is Any, so null is passed on: {"key": "a", "value": null} reaches the body, while
// {"key": "a"} is rejected before it.
template <>
inline constexpr auto body_of<cmd::SettingsSet> = &platform_settings_set;
template <>
inline constexpr auto body_of<cmd::StorageGet> = &platform_storage_get;
// Here the value is Text, so a number or an object is rejected by the decoder and the body sees
// only strings.
template <>
inline constexpr auto body_of<cmd::StorageSet> = &platform_storage_set;
template <>
inline constexpr auto body_of<cmd::StorageRemove> = &platform_storage_remove;
// An object, not a function address; call_body uses std::invoke, which takes either.
template <>
inline constexpr auto body_of<cmd::LogWrite> = log_write;
template <>
inline constexpr auto body_of<cmd::GetNetworkState> = &platform_get_network_state;
// An absent path and a null one both arrive as an empty optional, so the body cannot tell them
// apart.
template <>
inline constexpr auto body_of<cmd::GetDiskFree> = &platform_get_disk_free;
// Applications.
template <>
inline constexpr auto body_of<cmd::ListInstalledApps> = &platform_list_installed_apps;
template <>
inline constexpr auto body_of<cmd::LaunchApp> = &platform_launch_app;
template <>
inline constexpr auto body_of<cmd::RequestCloseApp> = &platform_request_close_app;
template <>
inline constexpr auto body_of<cmd::ForceCloseApp> = &platform_force_close_app;
// Jobs.
template <>
inline constexpr auto body_of<cmd::ListJobs> = &jobs::platform_list_jobs;
template <>
inline constexpr auto body_of<cmd::StartJob> = &jobs::platform_start_job;
// The pause, resume, cancel and retry lines all take one jobId, so the compiler does not notice a
// body set on the wrong one.
template <>
inline constexpr auto body_of<cmd::PauseJob> = &jobs::platform_pause_job;
template <>
inline constexpr auto body_of<cmd::ResumeJob> = &jobs::platform_resume_job;
template <>
inline constexpr auto body_of<cmd::CancelJob> = &jobs::platform_cancel_job;
template <>
inline constexpr auto body_of<cmd::RetryJob> = &jobs::platform_retry_job;
// decode_args looks up declared keys only, so for a command without arguments it ignores whatever
// the caller sent and the body gets the state alone.
template <>
inline constexpr auto body_of<cmd::CheckUpdates> = &jobs::platform_check_updates;
template <>
inline constexpr auto body_of<cmd::CleanCache> = &jobs::platform_clean_cache;
template <>
inline constexpr auto body_of<cmd::CheckLauncherUpdate> = &jobs::platform_check_launcher_update;
template <>
inline constexpr auto body_of<cmd::ApplyLauncherUpdate> = &jobs::platform_apply_launcher_update;
// Shell.
template <>
inline constexpr auto body_of<cmd::LauncherStop> = &platform_launcher_stop;
template <>
inline constexpr auto body_of<cmd::RestartLauncher> = &platform_restart_launcher;
// Arguments follow the declaration, not the JSON: {"route": "/a", "name": "main"} still calls the
// body with "main" first and the route second.
template <>
inline constexpr auto body_of<cmd::ShowWindow> = &platform_show_window;
template <>
inline constexpr auto body_of<cmd::HideWindow> = &platform_hide_window;
template <>
inline constexpr auto body_of<cmd::GetWindowState> = &platform_get_window_state;
template <>
inline constexpr auto body_of<cmd::GetPendingDeepLink> = &platform_get_pending_deep_link;
template <>
inline constexpr auto body_of<cmd::OpenExternal> = &platform_open_external;
template <>
inline constexpr auto body_of<cmd::OpenWeb> = &platform_open_web;
template <>
inline constexpr auto body_of<cmd::PickFolder> = &platform_pick_folder;
template <>
inline constexpr auto body_of<cmd::EnsureAutostart> = &platform_ensure_autostart;
template <>
inline constexpr auto body_of<cmd::GetAutostartStatus> = &platform_get_autostart_status;
template <>
inline constexpr auto body_of<cmd::GetSingleInstanceInfo> = &platform_get_single_instance_info;
template <>
inline constexpr auto body_of<cmd::SetTrayState> = &platform_set_tray_state;
template <>
inline constexpr auto body_of<cmd::RegisterHotkey> = &platform_register_hotkey;
template <>
inline constexpr auto body_of<cmd::GetNotificationPause> = &platform_get_notification_pause;
template <>
inline constexpr auto body_of<cmd::SetNotificationPause> = &platform_set_notification_pause;
template <>
inline constexpr auto body_of<cmd::ShowOsNotification> = &platform_show_os_notification;
// Diagnostics.
template <>
inline constexpr auto body_of<cmd::GetDeviceInfo> = &diagnostics::platform_get_device_info;
template <>
inline constexpr auto body_of<cmd::CollectSysInfo> = &diagnostics::platform_collect_sys_info;
// hours is a Number: 24 and 24.0 both arrive as 24, while -1, 1.5 and "24" are rejected before the
// body runs. It is required even though the appId before it is optional.
template <>
inline constexpr auto body_of<cmd::CollectLog> = &diagnostics::platform_collect_log;
template <>
inline constexpr auto body_of<cmd::ReportEnqueue> = &diagnostics::platform_report_enqueue;
template <>
inline constexpr auto body_of<cmd::ReportOutboxList> = &diagnostics::platform_report_outbox_list;
template <>
inline constexpr auto body_of<cmd::ReportOutboxRemove> = &diagnostics::platform_report_outbox_remove;
template <>
inline constexpr auto body_of<cmd::ReportDraftSave> = &diagnostics::platform_report_draft_save;
template <>
inline constexpr auto body_of<cmd::ReportDraftLoad> = &diagnostics::platform_report_draft_load;
template <>
inline constexpr auto body_of<cmd::ReportDraftClear> = &diagnostics::platform_report_draft_clear;
// The place of a line has no effect: a specialisation is found by its command type, and the order
// of the description comes from AllCommands.
template <>
inline constexpr auto body_of<cmd::ReadLogArchive> = &diagnostics::platform_read_log_archive;
// Link and credentials.
template <>
inline constexpr auto body_of<cmd::RespondAppRequest> = &link::platform_respond_app_request;
template <>
inline constexpr auto body_of<cmd::CredentialGet> = &link::platform_credential_get;
// Name and value are both strings, so their order alone tells them apart. Changing it in the
// declaration but not in the body would compile and exchange the two.
template <>
inline constexpr auto body_of<cmd::CredentialSet> = &link::platform_credential_set;
template <>
inline constexpr auto body_of<cmd::CredentialDelete> = &link::platform_credential_delete;
// System prerequisites.
template <>
inline constexpr auto body_of<cmd::PrereqCheck> = &prereq::platform_prereq_check;
// Absent ids give an empty optional, but [] gives an optional with an empty list, so the two
// differ. One element that is not a string rejects the whole command.
template <>
inline constexpr auto body_of<cmd::PrereqInstall> = &prereq::platform_prereq_install;
template <>
inline constexpr auto body_of<cmd::PrereqCancel> = &prereq::platform_prereq_cancel;

}  // namespace orvane::shell
