#include "core/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "core/time_text.h"
#include "platform/path_trust.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// The settings file's JSON value; nothing when the file is missing or cannot be used.
std::optional<Json> read_value(const fs::path& settings_file, std::string_view what) {
  auto parse = [&settings_file](std::string_view bytes) { return parse_json_of(settings_file, bytes); };
  return read_stored_file(settings_file, parse, what).value;
}

// One read-modify-write of the settings file under the write lock: `change` edits the file's
// members and says whether anything is to be written. A file that holds no settings object,
// or that can never be read (too large, not a regular file), is kept aside first, so a bad file
// never locks the settings; one that cannot be read now is left alone and the change refused.
Status update_settings(const SettingsStore& store, const platform::Clock& clock,
                       const std::function<bool(Json& members)>& change) {
  auto guard = store.write_lock.lock();
  if (!guard) return fail(codes::kIo, "settings lock poisoned");

  auto settings_object = [&store](std::string_view bytes) -> Result<Json> {
    ORVANE_ASSIGN_OR_RETURN(auto value, parse_json_of(store.settings_file, bytes));
    if (!value.is_object()) return fail(codes::kIo, "not a JSON object");
    return value;
  };
  // Checked before the old file is kept aside, so a change that cannot be written loses nothing.
  auto current = read_stored_file(store.settings_file, settings_object, "");
  if (current.state == StoredState::unreadable_now) {
    return fail(codes::kSettingsWrite, std::move(current.error->message));
  }
  Json members = current.value.value_or(Json::object());
  if (!change(members)) return {};
  auto text = to_pretty_json(members);
  if (!text) return fail(codes::kSettingsWrite, std::move(text.error().message));
  if (auto fits = check_stored_file_size(store.settings_file, text->size()); !fits) {
    return fail(codes::kSettingsWrite, std::move(fits.error().message));
  }

  if (current.state == StoredState::unusable) {
    auto aside =
        set_aside_unusable_file(store.settings_file, "held no settings (" + current.error->display() + ")", clock);
    if (!aside) return fail(codes::kSettingsWrite, std::move(aside.error().message));
  }
  if (auto written = write_file_atomic(store.settings_file, *text); !written) {
    return fail(codes::kSettingsWrite, std::move(written.error().message));
  }
  return {};
}

bool is_always_on(std::string_view key) { return key == "general.autostart" || key == "notify.urgent"; }

}  // namespace

Json default_settings() {
  return Json{
      {"crash.attach_logs", false},
      {"crash.mode", "ask"},
      {"firstrun.done", false},
      {"general.autostart", true},
      {"general.language", std::string(kDefaultLanguage)},
      {"notify.billing", true},
      {"notify.news", true},
      {"notify.pause_until", nullptr},
      {"notify.promo", true},
      {"notify.updates", true},
      {"notify.urgent", true},
      {"notify.windows", true},
      {"plugins.allow_third_party", false},
      {"quick.hotkey", "Ctrl+Alt+Space"},
      {"quick.search_unpinned", true},
      {"quick.web_open_mode", "window"},
      {"storage.cache_dir", nullptr},
      {"storage.install_dir", std::string(kDefaultInstallDir)},
      {"tray.hintShown", false},
      {"update.auto_office_plugins", true},
      {"update.channel", std::string(kDefaultChannel)},
      {"update.mode", "ask"},
  };
}

Json read_settings_file(const fs::path& settings_file) {
  auto value = read_value(settings_file, "settings.json unreadable, using defaults: ");
  if (!value) return Json::object();
  if (!value->is_object()) {
    log("warn", "core", "settings.json holds no JSON object, using defaults");
    return Json::object();
  }
  return std::move(*value);
}

Json load_settings(const fs::path& settings_file) {
  Json out = default_settings();
  Json members = read_settings_file(settings_file);
  for (auto& [key, value] : members.items()) out[key] = std::move(value);
  return out;
}

Json load_settings(const SettingsStore& store) { return load_settings(store.settings_file); }

Json get_setting(const fs::path& settings_file, std::string_view key) {
  Json all = load_settings(settings_file);
  auto it = all.find(key);
  if (it == all.end()) return nullptr;
  return std::move(*it);
}

Json get_setting(const SettingsStore& store, std::string_view key) { return get_setting(store.settings_file, key); }

std::optional<std::string> get_setting_string(const fs::path& settings_file, std::string_view key) {
  Json value = get_setting(settings_file, key);
  if (!value.is_string()) {
    if (!value.is_null()) {
      log("warn", "core", fmt::format("setting {} ignored: expected text, found {}", key, value.type_name()));
    }
    return std::nullopt;
  }
  return value.get<std::string>();
}

std::optional<std::string> get_setting_string(const SettingsStore& store, std::string_view key) {
  return get_setting_string(store.settings_file, key);
}

Status set_setting(const SettingsStore& store, std::string_view key, Json value, const platform::Clock& clock) {
  if (is_always_on(key)) {
    return fail(codes::kBadArgument, fmt::format("setting {} is always on and cannot be changed", key));
  }
  if (key.empty() || key.size() > kMaxSettingsKeyBytes) return fail(codes::kBadArgument, "invalid settings key");
  return update_settings(store, clock, [&](Json& members) {
    members[std::string(key)] = std::move(value);
    return true;
  });
}

std::optional<fs::path> get_folder_setting(const fs::path& settings_file, std::string_view key) {
  auto text = get_setting_string(settings_file, key);
  if (!text) return std::nullopt;
  fs::path folder(*text);
  if (text->empty() || !folder.is_absolute()) {
    log("warn", "core", fmt::format("setting {} ignored: {} is not an absolute path", key, quote_text(*text)));
    return std::nullopt;
  }
  return folder;
}

fs::path configured_install_dir(const fs::path& settings_file) {
  if (auto dir = get_folder_setting(settings_file, "storage.install_dir")) return *dir;
  return fs::path(std::string(kDefaultInstallDir));
}

bool is_usable_install_dir(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  return !t.empty() && t != "/" && !equal_ignoring_ascii_case(t, kDefaultInstallDir);
}

fs::path new_install_root(const fs::path& settings_file, const fs::path& local) {
  auto dir = get_folder_setting(settings_file, "storage.install_dir");
  if (dir && is_usable_install_dir(dir->native())) return fs::path(std::string(trim_unicode(dir->native())));
  return local / "apps";
}

std::string configured_channel(const fs::path& settings_file) {
  return get_setting_string(settings_file, "update.channel").value_or(std::string(kDefaultChannel));
}

std::string ui_language(const AppState& state) {
  return get_setting_string(state.store, "general.language").value_or(std::string(kDefaultLanguage));
}

std::optional<std::string> notification_pause_until(AppState& state) {
  auto text = get_setting_string(state.store, "notify.pause_until");
  if (!text) return std::nullopt;
  const auto until = parse_rfc3339(*text);
  if (!until) return std::nullopt;
  if (*until > state.clock->now_utc()) return text;

  // The pause is over: clear it, unless someone stored another value meanwhile.
  (void)update_settings(state.store, *state.clock, [&](Json& members) {
    auto it = members.find("notify.pause_until");
    if (it == members.end() || !it->is_string() || it->get_ref<const std::string&>() != *text) return false;
    *it = nullptr;
    return true;
  });
  return std::nullopt;
}

asio::awaitable<Result<nlohmann::json>> platform_settings_get(AppState& state) { co_return load_settings(state.store); }

asio::awaitable<Result<nlohmann::json>> platform_settings_set(AppState& state, std::string key, nlohmann::json value) {
  if (key == "storage.install_dir" && value.is_string()) {
    // Applications are never installed where another local user could change their files.
    const fs::path folder(std::string(trim_unicode(value.get_ref<const std::string&>())));
    if (folder.is_absolute()) {
      if (auto trusted = platform::check_private_folder(folder); !trusted) {
        co_return fail(codes::kBadArgument, "install folder refused: " + trusted.error().message);
      }
    }
  }
  const bool hotkey_text = key == "quick.hotkey" && value.is_string();
  std::optional<std::string> combo;
  if (hotkey_text) combo = value.get<std::string>();
  ORVANE_CO_TRY(set_setting(state.store, key, std::move(value), *state.clock));

  if (key == "general.language" || key == "notify.pause_until") {
    if (state.shell_hooks.refresh_tray) state.shell_hooks.refresh_tray();
  } else if (combo) {
    if (state.shell_hooks.register_quick_hotkey) {
      // The registration waits for the main loop: never on a runtime worker.
      auto registration = [&state, text = *combo] { (void)state.shell_hooks.register_quick_hotkey(text); };
      if (state.runtime) {
        auto work = state.runtime->spawn_blocking(std::move(registration));
        co_await std::move(work);
      } else {
        registration();
      }
    }
  }
  co_return nullptr;
}

}  // namespace orvane
