// Desktop notifications that the interface asks for: the record it sends, the gate that decides
// whether one may appear (kind, settings, main window, pause and rate limits) and the click
// that leads back into the main window. The gate is pure; show_os_notification blocks (it runs
// on the blocking pool); on_notice_clicked runs on the shell's notification thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane::shell {

inline constexpr std::chrono::seconds kPerKindInterval{600};
inline constexpr std::chrono::seconds kHourWindow{3600};
inline constexpr std::size_t kPerHourLimit = 3;

struct OsNotification {
  std::string id;
  std::string kind;  // "urgent", "update" or "new-app"; others never show
  std::string title;
  std::string body;
  std::optional<std::string> target;  // a route for the click
  bool important = false;
  bool operator==(const OsNotification&) const = default;
};

// Required "id", "kind", "title", "body" (text); optional "target" (text or null) and
// "important" (boolean); other keys are ignored. Throws the reader's type error with the reason.
void from_json(const nlohmann::json& j, OsNotification& notification);
void to_json(nlohmann::json& j, const OsNotification& notification);

// What the gate weighs besides the notice itself.
struct NoticeConditions {
  bool main_in_view = false;  // the main window is shown and not minimised
  bool paused = false;        // a notification pause is active
  bool allow_all = true;      // "notify.windows"
  bool allow_updates = true;  // "notify.updates"
  bool allow_news = true;     // "notify.news"
};

// Whether the notice may appear now; when it may, it is recorded in `limits` (its kind's last
// instant, and for kinds other than "urgent" the hour's queue).
bool admit_notice(ToastLimits& limits, const OsNotification& notice, const NoticeConditions& conditions,
                  std::chrono::steady_clock::time_point now);

// The whole path: conditions, gate, and the desktop notification; true when one was shown.
// Blocks on the notification service.
bool show_os_notification(AppState& state, const OsNotification& notice);

// A click on a shown notification: the main window at `target` when it is a route ("/..."),
// else as it is, and "platform://notification-clicked" with {id, target}.
void on_notice_clicked(AppState& state, const std::string& id, const std::optional<std::string>& target);

// Command body: show_os_notification on the blocking pool; answers true or false.
asio::awaitable<Result<nlohmann::json>> platform_show_os_notification(AppState& state, OsNotification notification);

}  // namespace orvane::shell
