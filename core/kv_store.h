// The interface's key/value store: one file per key in the "store" folder, holding the value's
// UTF-8 bytes; any thread may call storage_key_path, the command bodies run as runtime tasks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"

namespace orvane {

// Longest storage key, in bytes.
inline constexpr std::size_t kMaxStorageKeyBytes = 128;

// True for 1 to 128 bytes of A-Z, a-z, 0-9, "-", "." and "_", not the single text "." and
// without "..": such a key never leaves the storage folder.
bool is_valid_storage_key(std::string_view key);

// The entry's file in the storage folder. A key that breaks the rule is refused with
// "E-SYS-002" "invalid storage key <key quoted>".
Result<std::filesystem::path> storage_key_path(const SettingsStore& store, std::string_view key);

// Interface command: the stored text as a JSON string, or null when there is no entry.
// Errors: the key's refusal; "E-SYS-001" "read <path>: ..." (also for content that is not UTF-8).
asio::awaitable<Result<nlohmann::json>> platform_storage_get(AppState& state, std::string key);

// Interface command: replaces the entry atomically under the store's write lock (shared with
// settings writes); answers null. An entry that could not be read back (not UTF-8, not a
// regular file, too large) is kept aside first as "<key>.corrupt-<UTC time>"
// (set_aside_before_replacing). Errors: the key's refusal, "E-SYS-001" "store lock poisoned",
// the write's own error.
asio::awaitable<Result<nlohmann::json>> platform_storage_set(AppState& state, std::string key, std::string value);

// Interface command: deletes the entry; a missing one is fine; answers null.
asio::awaitable<Result<nlohmann::json>> platform_storage_remove(AppState& state, std::string key);

}  // namespace orvane
