/*
 * Turns the reported launcher state into the tray's icon, tooltip and menu. Input arrives as JSON,
 * is checked field by field and stored; a refresh then reads the stored state, the notification
 * pause and the language, builds all three parts on the calling thread and posts them to the main
 * loop. Icon and tooltip rank their conditions alike: attention, updates, offline, unread. The
 * builders for text, menu and icon kind work from their arguments and do not touch the shell.
 */
#include "shell/tray.h"

#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/time_text.h"
#include "shell/startup.h"
#include "shell/tray_text.h"

namespace orvane {

// Conversion hook of the JSON library, which reports failure by exception, so the Result of
// read_tray_state_input is turned into a type_error here. The target is assigned only after a
// complete read and stays unchanged on failure.
void from_json(const nlohmann::json& j, TrayStateInput& input) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, fmt::format("type must be object, but is {}", j.type_name()), &j);
  }
  auto read = shell::read_tray_state_input(j);
  if (!read) throw nlohmann::json::type_error::create(302, read.error().message, &j);
  input = std::move(*read);
}

void to_json(nlohmann::json& j, const TrayStateInput& input) {
  j = nlohmann::json{{"unread", input.unread},
                     {"updates", input.updates},
                     {"online", input.online},
                     {"attention", input.attention ? nlohmann::json(*input.attention) : nlohmann::json(nullptr)},
                     {"paused", input.paused}};
}

}  // namespace orvane

namespace orvane::shell {

namespace {

using platform::TrayMenuItem;

Result<std::uint32_t> u32_field(const JsonRecord& rec, std::string_view field) {
  auto value = rec.required_u64(field);
  if (!value) return std::unexpected(std::move(value.error()));
  // Checked before the cast, which would wrap silently: 4294967295 passes, but 4294967296 would
  // become 0.
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(codes::kIo, fmt::format("invalid value: {} for field \"{}\" of struct TrayStateInput, expected u32",
                                        *value, field));
  }
  return static_cast<std::uint32_t>(*value);
}

TrayMenuItem item(std::string id, std::string label) {
  TrayMenuItem it;
  it.id = std::move(id);
  it.label = std::move(label);
  return it;
}

TrayMenuItem separator() {
  TrayMenuItem it;
  it.separator = true;
  return it;
}

}  // namespace

// Fields are read in a fixed order and the first failure is returned, so input with several bad
// fields reports one of them. The result is filled only once all five are valid.
Result<TrayStateInput> read_tray_state_input(const nlohmann::json& value) {
  auto rec = JsonRecord::open(value, "struct TrayStateInput", {"unread", "updates", "online", "attention", "paused"});
  if (!rec) return std::unexpected(std::move(rec.error()));
  TrayStateInput input;
  auto unread = u32_field(*rec, "unread");
  if (!unread) return std::unexpected(std::move(unread.error()));
  auto updates = u32_field(*rec, "updates");
  if (!updates) return std::unexpected(std::move(updates.error()));
  auto online = rec->required_bool("online");
  if (!online) return std::unexpected(std::move(online.error()));
  auto attention = rec->optional_string("attention");
  if (!attention) return std::unexpected(std::move(attention.error()));
  auto paused = rec->required_bool("paused");
  if (!paused) return std::unexpected(std::move(paused.error()));
  input.unread = *unread;
  input.updates = *updates;
  input.online = *online;
  input.attention = std::move(*attention);
  input.paused = *paused;
  return input;
}

TrayStateInput stored_tray_input(AppState& state) { return state.tray_state.load().value_or(TrayStateInput{}); }

// An empty reason counts as none, so it neither changes the icon nor adds a blank tooltip line.
bool has_attention(const TrayStateInput& input) { return input.attention.has_value() && !input.attention->empty(); }

// The first match wins: 2 updates while offline with 5 unread gives updates. Pausing is not a
// kind; refresh_tray passes it to the drawing separately.
TrayIconKind tray_icon_kind(const TrayStateInput& input) {
  if (has_attention(input)) return TrayIconKind::attention;
  if (input.updates > 0) return TrayIconKind::updates;
  if (!input.online) return TrayIconKind::offline;
  if (input.unread > 0) return TrayIconKind::unread;
  return TrayIconKind::none;
}

// Zero also falls outside 1 to 9 and gives "9+", so both callers here check for unread > 0 first.
std::string short_count(std::uint32_t n) { return n >= 1 && n <= 9 ? std::to_string(n) : "9+"; }

std::string tray_tooltip(std::string_view language, const TrayStateInput& input, bool paused) {
  std::vector<std::string> lines;
  if (has_attention(input)) {
    lines.push_back(fill_placeholder(tray_text(language, "tray.tooltip.attention"), "reason", *input.attention));
  }
  if (input.updates > 0) {
    // Updates show their full number, unread messages the short one: 12 of each read as "12" and
    // "9+".
    lines.push_back(tray_count_text(language, "tray.tooltip.update", input.updates, std::to_string(input.updates)));
  }
  if (!input.online) lines.push_back(tray_text(language, "tray.tooltip.offline"));
  if (input.unread > 0) {
    lines.push_back(tray_count_text(language, "tray.tooltip.unread", input.unread, short_count(input.unread)));
  }
  if (lines.empty()) lines.push_back(tray_text(language, "tray.tooltip.default"));
  // Up to four conditions can hold at once; the cut then drops the last, the unread line.
  if (lines.size() > 3) lines.resize(3);
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // Counted on the joined text: an attention reason may hold line feeds of its own.
  std::size_t pieces = 1;
  for (char c : text) pieces += c == '\n' ? 1 : 0;
  // The pause line is added only while it fits within three lines. Offline plus unread makes two,
  // so it becomes the third; a reason with one line feed plus an update line already makes three,
  // so it is left out.
  if (paused && pieces <= 2) text += "\n" + tray_text(language, "tray.tooltip.paused");
  return text;
}

// Shows the pause end in the local time zone, for example "14:30 05/03" for half past two on 5
// March. When parsing, conversion or formatting fails, the stored text itself becomes the label,
// so the entry is never blank.
std::string pause_end_label(const std::string& stored) {
  const auto when = parse_rfc3339(stored);
  if (!when) return stored;
  const std::time_t t = std::chrono::system_clock::to_time_t(*when);
  // localtime_r fills this local struct, unlike localtime with its shared buffer, so refreshes on
  // different threads do not disturb each other.
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return stored;
  char text[32];
  if (std::strftime(text, sizeof text, "%H:%M %d/%m", &local) == 0) return stored;
  return text;
}

// The ids are fixed and only the labels follow the language, so code handling a click can rely on
// the id. With 12 unread the notifications label ends in " (9+)"; with none it has no suffix.
std::vector<TrayMenuItem> tray_menu_items(std::string_view language, std::uint32_t unread,
                                          const std::optional<std::string>& pause_end) {
  std::vector<TrayMenuItem> menu;
  menu.push_back(item("open", tray_text(language, "tray.menu.open")));
  menu.push_back(item("quick", tray_text(language, "tray.menu.quick")));
  std::string notifications = tray_text(language, "tray.menu.notifications");
  if (unread > 0) notifications += " (" + short_count(unread) + ")";
  menu.push_back(item("notifications", std::move(notifications)));
  menu.push_back(item("cloud", tray_text(language, "tray.menu.cloud")));
  menu.push_back(item("credit", tray_text(language, "tray.menu.credit")));

  // This parent entry gets no id, just a label and a submenu. Resume and the separator under it
  // appear only when a pause end is known.
  TrayMenuItem pause;
  pause.label = tray_text(language, "tray.menu.pause");
  if (pause_end) {
    pause.submenu.push_back(
        item("resume", fill_placeholder(tray_text(language, "tray.menu.resume"), "time", pause_end_label(*pause_end))));
    pause.submenu.push_back(separator());
  }
  pause.submenu.push_back(item("pause-1h", tray_text(language, "tray.menu.pause.1h")));
  pause.submenu.push_back(item("pause-tomorrow", tray_text(language, "tray.menu.pause.tomorrow")));
  pause.submenu.push_back(item("pause-3d", tray_text(language, "tray.menu.pause.3d")));
  pause.submenu.push_back(item("pause-7d", tray_text(language, "tray.menu.pause.7d")));
  menu.push_back(std::move(pause));

  menu.push_back(item("settings", tray_text(language, "tray.menu.settings")));
  menu.push_back(item("report", tray_text(language, "tray.menu.report")));
  menu.push_back(separator());
  menu.push_back(item("stop", tray_text(language, "tray.menu.stop")));
  return menu;
}

Result<std::vector<TrayMenuItem>> build_tray_menu(AppState& state, const std::string& language,
                                                  const std::optional<std::string>& pause_end) {
  const auto stored = state.tray_state.load();
  return tray_menu_items(language, stored ? stored->unread : 0, pause_end);
}

void refresh_tray(AppState& state) {
  if (!state.shell) return;
  const TrayStateInput input = stored_tray_input(state);
  const std::optional<std::string> pause_end = notification_pause_until(state);
  // Either source marks the icon and tooltip as paused, but the menu's resume entry depends on
  // pause_end alone: a reported pause without an end time brings no resume entry.
  const bool paused = input.paused || pause_end.has_value();
  const std::string language = ui_language(state);

  platform::RgbaImage icon;
  icon.width = kTrayIconSize;
  icon.height = kTrayIconSize;
  // The kind is passed as its number, so reordering the TrayIconKind enumerators would change
  // which icon is drawn.
  icon.pixels = draw_tray_icon(static_cast<int>(tray_icon_kind(input)), input.unread, paused);
  std::string tooltip = tray_tooltip(language, input, paused);
  auto menu = build_tray_menu(state, language, pause_end);

  // The tray belongs to the main loop: hand the three changes over in one piece, in order.
  std::shared_ptr<platform::ShellPort> shell = state.shell;
  // Everything is captured by value because the lambda may run after this function has returned.
  // It is mutable so that the menu can be moved out, not copied.
  shell->post([shell, icon = std::move(icon), tooltip = std::move(tooltip),
               menu = menu ? std::optional(std::move(*menu)) : std::nullopt]() mutable {
    (void)shell->set_tray_icon(kTrayId, icon);
    (void)shell->set_tray_tooltip(kTrayId, tooltip);
    // If no menu could be built, the tray keeps its present one while icon and tooltip are still
    // updated.
    if (menu) (void)shell->set_tray_menu(kTrayId, std::move(*menu));
  });
}

void platform_set_tray_state(AppState& state, TrayStateInput input) {
  (void)state.tray_state.store(std::move(input));
  // Must follow the store, since the refresh reads the state from there and would otherwise draw
  // the previous one.
  refresh_tray(state);
}

}  // namespace orvane::shell
