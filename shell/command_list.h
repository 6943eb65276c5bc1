// The interface's 56 commands, each declared once: its name and its arguments in order, with
// their JSON keys and types. The dispatcher decodes by these declarations; the wiring list
// (shell/command_wiring.h) names the body of each. Compile-time data only; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/launch.h"
#include "jobs/job_records.h"
#include "link/relay.h"

#include "core/app_state.h"
#include "shell/os_notification.h"
#include "shell/tray.h"

namespace orvane::shell {

// A string literal usable as a template argument.
template <std::size_t N>
struct Literal {
  // Public, because a type used as a template argument may have only public members. Equal
  // literals then give the same type, so Req<"key", Text> is one type wherever it is written.
  char text[N];
  // Copies the closing NUL too, so all N characters are set, as a constant needs. The array
  // reference lets N be deduced, which is why Req<"key", Text> names no size.
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit on purpose
  // Leaves out the closing NUL, which would keep a key from matching in args.find: "key" has N = 4
  // and a view of 3 characters.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// A required argument: an absent key fails with the missing-key reason; null is a value only for
// `nlohmann::json`.
template <Literal Key, class T>
struct Req {
  using type = T;
  // Views the template parameter object, which lasts as long as the program, so the view stays
  // valid. decode_arg matches the key exactly: "appid" does not stand in for "appId".
  static constexpr std::string_view key = Key.view();
  // decode_arg branches on this at compile time. With false, a null goes on to read_value, which
  // refuses it for a Text with "type must be string, but is null".
  static constexpr bool optional = false;
};

// An optional argument: absent or null is none.
template <Literal Key, class T>
struct Opt {
  using type = std::optional<T>;
  using value_type = T;
  // A misspelt key is not reported for an optional argument: "Path" sent for "path" is the same as
  // no argument, and the body gets none.
  static constexpr std::string_view key = Key.view();
  // Only absence and null give none. A value of the wrong kind, such as 5 for Opt<"path", Text>,
  // still rejects the command, because decode_arg reads value_type first and wraps it afterwards.
  static constexpr bool optional = true;
};

// One command as a type: decode_args unpacks args to know what to look up and fills values, which
// call_body then spreads over the body's parameters in the same order. For StartJob, values is a
// tuple of Text, Text and std::optional<StartJobOptionsArg>. Two commands with the same name and
// arguments would be one type and could not have separate bodies.
template <Literal Name, class... Args>
struct Command {
  // Goes unchanged into the rejection texts and into command_description, so renaming a command
  // shows in both.
  static constexpr std::string_view name = Name.view();
  using args = std::tuple<Args...>;
  using values = std::tuple<typename Args::type...>;
};

// A record argument whose C++ type is not part of the program yet: decoded as any JSON object
// (anything else fails as the reader would), handed to its body as that object.
template <Literal Record>
struct RecordJson {
  // Keeps record types apart, since RecordJson<"A"> and RecordJson<"B"> are different types with
  // the same content. from_json does not compare it with the object.
  static constexpr std::string_view record = Record.view();
  // Starts as {} because a default-made json is null, which would break the rule that the value is
  // an object.
  nlohmann::json value = nlohmann::json::object();
};

template <Literal Record>
void from_json(const nlohmann::json& j, RecordJson<Record>& out) {
  // Reading as object_t is the check: an array or a string throws type_error here, before the
  // assignment, and read_value turns the exception into its reason text.
  out.value = j.get<nlohmann::json::object_t>();
}

template <Literal Record>
void to_json(nlohmann::json& j, const RecordJson<Record>& in) {
  j = in.value;
}

// Records of other subsystems, until their types arrive.
using LaunchOptionsArg = LaunchOptions;
using StartJobOptionsArg = jobs::StartJobOptions;
using TrayStateInputArg = TrayStateInput;
using OsNotificationArg = OsNotification;
using AppRequestResponseArg = link::AppRequestResponse;

using Text = std::string;
using Any = nlohmann::json;
using Number = std::uint64_t;
using TextList = std::vector<std::string>;

namespace cmd {
// Core services.
using SettingsGet = Command<"platform_settings_get">;
using SettingsSet = Command<"platform_settings_set", Req<"key", Text>, Req<"value", Any>>;
using StorageGet = Command<"platform_storage_get", Req<"key", Text>>;
using StorageSet = Command<"platform_storage_set", Req<"key", Text>, Req<"value", Text>>;
using StorageRemove = Command<"platform_storage_remove", Req<"key", Text>>;
using LogWrite = Command<"platform_log_write", Req<"level", Text>, Req<"message", Text>>;
using GetNetworkState = Command<"platform_get_network_state">;
using GetDiskFree = Command<"platform_get_disk_free", Opt<"path", Text>>;
// Applications.
using ListInstalledApps = Command<"platform_list_installed_apps">;
using LaunchApp = Command<"platform_launch_app", Req<"appId", Text>, Opt<"options", LaunchOptionsArg>>;
using RequestCloseApp = Command<"platform_request_close_app", Req<"appId", Text>>;
using ForceCloseApp = Command<"platform_force_close_app", Req<"appId", Text>>;
// Jobs.
using ListJobs = Command<"platform_list_jobs">;
using StartJob =
    Command<"platform_start_job", Req<"targetId", Text>, Req<"kind", Text>, Opt<"options", StartJobOptionsArg>>;
using PauseJob = Command<"platform_pause_job", Req<"jobId", Text>>;
using ResumeJob = Command<"platform_resume_job", Req<"jobId", Text>>;
using CancelJob = Command<"platform_cancel_job", Req<"jobId", Text>>;
using RetryJob = Command<"platform_retry_job", Req<"jobId", Text>>;
using CheckUpdates = Command<"platform_check_updates">;
using CleanCache = Command<"platform_clean_cache">;
using CheckLauncherUpdate = Command<"platform_check_launcher_update">;
using ApplyLauncherUpdate = Command<"platform_apply_launcher_update">;
// Shell.
using LauncherStop = Command<"platform_launcher_stop", Req<"reason", Text>>;
using RestartLauncher = Command<"platform_restart_launcher">;
using ShowWindow = Command<"platform_show_window", Req<"name", Text>, Opt<"route", Text>>;
using HideWindow = Command<"platform_hide_window", Req<"name", Text>>;
using GetWindowState = Command<"platform_get_window_state", Req<"name", Text>>;
using GetPendingDeepLink = Command<"platform_get_pending_deep_link">;
using OpenExternal = Command<"platform_open_external", Req<"url", Text>>;
using OpenWeb = Command<"platform_open_web", Req<"target", Text>, Opt<"next", Text>>;
using PickFolder = Command<"platform_pick_folder", Opt<"initialPath", Text>>;
using EnsureAutostart = Command<"platform_ensure_autostart">;
using GetAutostartStatus = Command<"platform_get_autostart_status">;
using GetSingleInstanceInfo = Command<"platform_get_single_instance_info">;
using SetTrayState = Command<"platform_set_tray_state", Req<"appState", TrayStateInputArg>>;
using RegisterHotkey = Command<"platform_register_hotkey", Req<"combo", Text>>;
using GetNotificationPause = Command<"platform_get_notification_pause">;
using SetNotificationPause = Command<"platform_set_notification_pause", Opt<"until", Text>>;
using ShowOsNotification = Command<"platform_show_os_notification", Req<"notification", OsNotificationArg>>;
// Diagnostics.
using GetDeviceInfo = Command<"platform_get_device_info">;
using CollectSysInfo = Command<"platform_collect_sys_info", Opt<"appId", Text>>;
using CollectLog = Command<"platform_collect_log", Opt<"appId", Text>, Req<"hours", Number>>;
using ReadLogArchive = Command<"platform_read_log_archive", Req<"name", Text>>;
using ReportEnqueue = Command<"platform_report_enqueue", Req<"json", Text>>;
using ReportOutboxList = Command<"platform_report_outbox_list">;
using ReportOutboxRemove = Command<"platform_report_outbox_remove", Req<"localId", Text>>;
using ReportDraftSave = Command<"platform_report_draft_save", Req<"draft", Any>>;
using ReportDraftLoad = Command<"platform_report_draft_load">;
using ReportDraftClear = Command<"platform_report_draft_clear">;
// Link and credentials.
using RespondAppRequest =
    Command<"platform_respond_app_request", Req<"requestId", Text>, Req<"response", AppRequestResponseArg>>;
using CredentialGet = Command<"platform_credential_get", Req<"name", Text>>;
using CredentialSet = Command<"platform_credential_set", Req<"name", Text>, Req<"value", Text>>;
using CredentialDelete = Command<"platform_credential_delete", Req<"name", Text>>;
// System prerequisites.
using PrereqCheck = Command<"platform_prereq_check">;
using PrereqInstall = Command<"platform_prereq_install", Opt<"ids", TextList>>;
using PrereqCancel = Command<"platform_prereq_cancel">;
}  // namespace cmd

// Every command, for tests and tools that walk them all.
using AllCommands =
    std::tuple<cmd::SettingsGet, cmd::SettingsSet, cmd::StorageGet, cmd::StorageSet, cmd::StorageRemove, cmd::LogWrite,
               cmd::GetNetworkState, cmd::GetDiskFree, cmd::ListInstalledApps, cmd::LaunchApp, cmd::RequestCloseApp,
               cmd::ForceCloseApp, cmd::ListJobs, cmd::StartJob, cmd::PauseJob, cmd::ResumeJob, cmd::CancelJob,
               cmd::RetryJob, cmd::CheckUpdates, cmd::CleanCache, cmd::CheckLauncherUpdate, cmd::ApplyLauncherUpdate,
               cmd::LauncherStop, cmd::RestartLauncher, cmd::ShowWindow, cmd::HideWindow, cmd::GetWindowState,
               cmd::GetPendingDeepLink, cmd::OpenExternal, cmd::OpenWeb, cmd::PickFolder, cmd::EnsureAutostart,
               cmd::GetAutostartStatus, cmd::GetSingleInstanceInfo, cmd::SetTrayState, cmd::RegisterHotkey,
               cmd::GetNotificationPause, cmd::SetNotificationPause, cmd::ShowOsNotification, cmd::GetDeviceInfo,
               cmd::CollectSysInfo, cmd::CollectLog, cmd::ReportEnqueue, cmd::ReportOutboxList, cmd::ReportOutboxRemove,
               cmd::ReportDraftSave, cmd::ReportDraftLoad, cmd::ReportDraftClear, cmd::ReadLogArchive,
               cmd::RespondAppRequest, cmd::CredentialGet, cmd::CredentialSet, cmd::CredentialDelete, cmd::PrereqCheck,
               cmd::PrereqInstall, cmd::PrereqCancel>;

// Counts tuple entries, so an alias in cmd that is left out of AllCommands is not counted.
inline constexpr std::size_t kCommandCount = std::tuple_size_v<AllCommands>;
// Stops the build when a command is added or removed without changing this number. One entry
// swapped for another, or one listed twice in place of another, still counts 56 and passes. A new
// command takes an alias, an entry, a new number here and a body_of line.
static_assert(kCommandCount == 56);

}  // namespace orvane::shell
