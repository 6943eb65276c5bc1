#include "core/kv_store.h"

#include <fmt/format.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace orvane {

bool is_valid_storage_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxStorageKeyBytes || key == "." || key.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> storage_key_path(const SettingsStore& store, std::string_view key) {
  if (!is_valid_storage_key(key)) return fail("E-SYS-002", "invalid storage key " + quote_text(key));
  return store.store_dir / std::string(key);
}

asio::awaitable<Result<nlohmann::json>> platform_storage_get(AppState& state, std::string key) {
  auto path = storage_key_path(state.store, key);
  if (!path) co_return fail(std::move(path.error()));
  auto text = read_text_file(*path);
  if (!text) {
    log("warn", "core", fmt::format("stored value {} cannot be used: {}", key, text.error().display()));
    co_return fail(std::move(text.error()));
  }
  if (!*text) co_return nullptr;
  co_return nlohmann::json(std::move(**text));
}

asio::awaitable<Result<nlohmann::json>> platform_storage_set(AppState& state, std::string key, std::string value) {
  auto path = storage_key_path(state.store, key);
  if (!path) co_return fail(std::move(path.error()));
  auto guard = state.store.write_lock.lock();
  if (!guard) co_return fail("E-SYS-001", "store lock poisoned");
  if (auto written = write_file_atomic(*path, value); !written) co_return fail(std::move(written.error()));
  co_return nullptr;
}

asio::awaitable<Result<nlohmann::json>> platform_storage_remove(AppState& state, std::string key) {
  auto path = storage_key_path(state.store, key);
  if (!path) co_return fail(std::move(path.error()));
  if (auto removed = remove_file_if_exists(*path); !removed) co_return fail(std::move(removed.error()));
  co_return nullptr;
}

}  // namespace orvane
