/*
 * Turns a JSON file of overrides and a table of defaults into settings values, and writes single
 * changes back to that file. Reads go from read_members through read_settings_file and
 * load_settings to the getters, start from the disk each time and take no lock. Writes go through
 * update_settings, which holds the store's write lock from its read to its write. Defaults are
 * merged into what readers get and are not copied into the file. The two commands wrap the same
 * functions, and the set command calls the shell hooks once the change is stored.
 */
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

namespace orvane {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// The file's members when it holds a settings object, else why not.
struct FileRead {
  // Stays an empty object on every failure, so callers can overlay or edit it without looking at
  // the other fields first.
  Json members = Json::object();
  std::optional<AppError> read_error;   // the file exists but its bytes cannot be read
  std::optional<AppError> parse_error;  // the bytes are not JSON
  bool not_an_object = false;           // JSON, but not an object
};

// Sets at most one of the three failure fields, and none for a missing file: "[1, 2]" sets
// not_an_object, while the cut-off text {"a": sets parse_error. Nothing is logged here, because
// readers and writers treat a failure differently.
FileRead read_members(const fs::path& settings_file) {
  FileRead out;
  auto bytes = read_file_bytes(settings_file);
  if (!bytes) {
    out.read_error = std::move(bytes.error());
    return out;
  }
  if (!*bytes) return out;
  auto value = parse_json_strict(**bytes);
  if (!value) {
    out.parse_error = json_error("parse " + path_text(settings_file), value.error().message);
    return out;
  }
  if (!value->is_object()) {
    out.not_an_object = true;
    return out;
  }
  out.members = std::move(*value);
  return out;
}

// One read-modify-write of the settings file under the write lock: `change` edits the file's
// members and says whether anything is to be written.
Status update_settings(const SettingsStore& store, const platform::Clock& clock,
                       const std::function<bool(Json& members)>& change) {
  // Taken before the read: two changes that start from the same old members would each write them
  // back, and the later write would drop the earlier change. The guard lives until the function
  // returns.
  auto guard = store.write_lock.lock();
  if (!guard) return fail(codes::kIo, "settings lock poisoned");

  FileRead current = read_members(store.settings_file);
  // Refused before `change` runs, so a file whose content is unknown is neither renamed nor
  // replaced.
  if (current.read_error) return fail(codes::kSettingsWrite, std::move(current.read_error->message));
  // A declined change ends here as a success, ahead of the set-aside step, so even a file that
  // does not parse stays where it is.
  if (!change(current.members)) return {};

  if (current.parse_error || current.not_an_object) {
    const std::string why = current.parse_error ? current.parse_error->display() : "not a JSON object";
    // The rename has to come before the write, which would otherwise replace the old bytes. If it
    // fails, nothing is written.
    auto aside = set_aside_unusable_file(store.settings_file, "held no settings (" + why + ")", clock);
    if (!aside) return fail(codes::kSettingsWrite, std::move(aside.error().message));
  }

  if (auto written = write_json_pretty(store.settings_file, current.members); !written) {
    return fail(codes::kSettingsWrite, std::move(written.error().message));
  }
  return {};
}

// Exact, case-sensitive match. set_setting asks this without looking at the value, so storing
// true, which is the default of both keys, is refused as well.
bool is_always_on(std::string_view key) { return key == "general.autostart" || key == "notify.urgent"; }

}  // namespace

// Each entry is a pair that begins with a string, which makes the JSON library build an object and
// not an array. A null default stands for "not set": get_setting_string answers nothing for it and
// logs no warning.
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

// Logs the failure here and not in read_members, so that update_settings can read the same broken
// file without reporting that defaults are used.
Json read_settings_file(const fs::path& settings_file) {
  FileRead read = read_members(settings_file);
  if (read.read_error || read.parse_error) {
    const AppError& e = read.read_error ? *read.read_error : *read.parse_error;
    log("warn", "core", "settings.json unreadable, using defaults: " + e.display());
  } else if (read.not_an_object) {
    log("warn", "core", "settings.json holds no JSON object, using defaults");
  }
  // The explicit move matters: a member of a local object is not moved implicitly on return and
  // would be copied.
  return std::move(read.members);
}

Json load_settings(const fs::path& settings_file) {
  Json out = default_settings();
  Json members = read_settings_file(settings_file);
  for (auto& [key, value] : members.items()) out[key] = std::move(value);
  return out;
}

Json load_settings(const SettingsStore& store) { return load_settings(store.settings_file); }

Json get_setting(const fs::path& settings_file, std::string_view key) {
  // Reads and merges the whole file for one key, so two calls may see two states of the file. Take
  // keys that must agree from one load_settings result.
  Json all = load_settings(settings_file);
  auto it = all.find(key);
  if (it == all.end()) return nullptr;
  return std::move(*it);
}

Json get_setting(const SettingsStore& store, std::string_view key) { return get_setting(store.settings_file, key); }

std::optional<std::string> get_setting_string(const fs::path& settings_file, std::string_view key) {
  Json value = get_setting(settings_file, key);
  if (!value.is_string()) {
    // Null stays silent because get_setting also answers null for an absent key, and some defaults
    // are null.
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
  // The lambda runs at most once and before this function returns, so it may capture by reference
  // and move the value out.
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
  // Without a file the merged default already arrives here. The fallback below serves a null, a
  // value of another type and a text that is not an absolute path.
  if (auto dir = get_folder_setting(settings_file, "storage.install_dir")) return *dir;
  return fs::path(std::string(kDefaultInstallDir));
}

bool is_usable_install_dir(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  return !t.empty() && t != "/" && !equal_ignoring_ascii_case(t, kDefaultInstallDir);
}

fs::path new_install_root(const fs::path& settings_file, const fs::path& local) {
  auto dir = get_folder_setting(settings_file, "storage.install_dir");
  // With no file the setting is the default "/opt/orvane", which the check refuses, so the answer
  // is the "apps" folder, whereas configured_install_dir answers "/opt/orvane".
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
  // A pause that ends exactly now is already over. The text goes back as stored, with its own
  // offset.
  if (*until > state.clock->now_utc()) return text;

  // The pause is over: clear it, unless someone stored another value meanwhile.
  (void)update_settings(state.store, *state.clock, [&](Json& members) {
    // Looked up again because the first read was made without the lock. The is_string test must
    // precede get_ref, which throws for another type.
    auto it = members.find("notify.pause_until");
    if (it == members.end() || !it->is_string() || it->get_ref<const std::string&>() != *text) return false;
    *it = nullptr;
    return true;
  });
  return std::nullopt;
}

asio::awaitable<Result<nlohmann::json>> platform_settings_get(AppState& state) { co_return load_settings(state.store); }

asio::awaitable<Result<nlohmann::json>> platform_settings_set(AppState& state, std::string key, nlohmann::json value) {
  const bool hotkey_text = key == "quick.hotkey" && value.is_string();
  std::optional<std::string> combo;
  // Copied now, because the next statement moves the value away.
  if (hotkey_text) combo = value.get<std::string>();
  // Leaves the coroutine on an error, so no hook runs for a refused change.
  ORVANE_CO_TRY(set_setting(state.store, key, std::move(value), *state.clock));

  if (key == "general.language" || key == "notify.pause_until") {
    if (state.shell_hooks.refresh_tray) state.shell_hooks.refresh_tray();
  } else if (combo) {
    if (state.shell_hooks.register_quick_hotkey) {
      // The registration waits for the main loop: never on a runtime worker.
      auto registration = [&state, text = *combo] { (void)state.shell_hooks.register_quick_hotkey(text); };
      // With a runtime the command stays suspended until the registration has ended; without one
      // it runs right here on the calling thread.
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
