// Settings: the user's preferences in "settings.json" over 22 built-in defaults, read afresh on
// every call and changed one key at a time under the store's write lock; any thread may call
// the plain functions, the command bodies run as runtime tasks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/clock.h"

namespace orvane {

// The install folder of applications when the setting "storage.install_dir" does not name one.
inline constexpr std::string_view kDefaultInstallDir = "/opt/orvane";
// The release channel when the setting "update.channel" does not name one.
inline constexpr std::string_view kDefaultChannel = "stable";
// The interface language when the setting "general.language" is not a text.
inline constexpr std::string_view kDefaultLanguage = "vi";
// Longest settings key, in bytes.
inline constexpr std::size_t kMaxSettingsKeyBytes = 128;

// The 22 built-in defaults, keys in byte order.
nlohmann::json default_settings();

// The members of the settings file as an object (possibly empty). A missing file or one whose
// content is not an object gives none, silently; a file that cannot be read or parsed gives
// none and one warn line "settings.json unreadable, using defaults: <code>: <message>".
nlohmann::json read_settings_file(const std::filesystem::path& settings_file);

// The defaults overlaid with every member of the file (a file value replaces the default of
// its key whatever its type, null included; unknown keys are kept).
nlohmann::json load_settings(const std::filesystem::path& settings_file);
nlohmann::json load_settings(const SettingsStore& store);

// The key's value in the merged settings; null when the key is absent.
nlohmann::json get_setting(const std::filesystem::path& settings_file, std::string_view key);
nlohmann::json get_setting(const SettingsStore& store, std::string_view key);

// The key's value when it is a JSON string; nothing for any other value or an absent key.
std::optional<std::string> get_setting_string(const std::filesystem::path& settings_file, std::string_view key);
std::optional<std::string> get_setting_string(const SettingsStore& store, std::string_view key);

// Stores one key (any JSON value, null included) in the settings file under the store's write
// lock, keeping every other member. Refusals: "E-SYS-002" for the always-on keys
// "general.autostart" and "notify.urgent" ("setting <key> is always on and cannot be changed")
// and for a key outside 1 to 128 bytes ("invalid settings key"); "E-SYS-001" "settings lock
// poisoned". A settings file that exists but cannot be read is left alone and the change is
// refused with "E-SET-010" and the read error's message. A file that holds no settings object
// (not JSON, or JSON of another kind) is first renamed to "settings.json.corrupt-<UTC time>"
// (one warn line), so nothing of it is lost. A failed write is "E-SET-010" with the write
// error's message. The clock names the set-aside copy.
Status set_setting(const SettingsStore& store, std::string_view key, nlohmann::json value,
                   const platform::Clock& clock = *platform::system_clock());

// A setting that names a folder ("storage.install_dir", "storage.cache_dir"): its text when it
// is a non-empty absolute path. Any other text counts as not set and logs one warn line.
std::optional<std::filesystem::path> get_folder_setting(const std::filesystem::path& settings_file,
                                                        std::string_view key);

// The job service's install-folder callback: the folder setting "storage.install_dir", else
// kDefaultInstallDir. Reads the file on every call, without the write lock.
std::filesystem::path configured_install_dir(const std::filesystem::path& settings_file);

// Whether a configured or asked install folder may be used: not blank after trimming, not the
// root "/" and not the machine-wide default kDefaultInstallDir (ASCII letters in any case),
// which a per-user launcher cannot write.
bool is_usable_install_dir(std::string_view text);

// The folder new installs go into when no folder is asked for: the folder setting
// "storage.install_dir" when it is usable, else the "apps" folder of the per-user data folder
// `local`. Reads the file on every call, without the write lock.
std::filesystem::path new_install_root(const std::filesystem::path& settings_file, const std::filesystem::path& local);

// The job service's channel callback: the text of "update.channel", else kDefaultChannel.
std::string configured_channel(const std::filesystem::path& settings_file);

// The text of "general.language", else kDefaultLanguage.
std::string ui_language(const AppState& state);

// The end of an active notification pause as stored ("notify.pause_until", an RFC 3339 time
// later than the state's clock), or nothing. A stored time that has passed is cleared to null
// (under the write lock, and only while the file still holds that same text; a failure is
// ignored); a text that is not a time stays as it is.
std::optional<std::string> notification_pause_until(AppState& state);

// Interface command: the merged settings object. Never fails.
asio::awaitable<Result<nlohmann::json>> platform_settings_get(AppState& state);

// Interface command: set_setting; after a successful change refreshes the tray for
// "general.language" and "notify.pause_until" and registers a text value of "quick.hotkey" as
// the quick-panel hotkey (its outcome is not part of the answer). Answers null or the error.
asio::awaitable<Result<nlohmann::json>> platform_settings_set(AppState& state, std::string key, nlohmann::json value);

}  // namespace orvane
