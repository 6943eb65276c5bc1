/*
 * Keeps text values as files, one per key, and answers the interface's get, set and remove
 * commands. Each command first turns the key into a path, which is where a bad key is refused, and
 * only then goes to the file helpers. Reading and replacing share one test of what counts as
 * readable text. Replacing alone takes the store's write lock.
 */
#include "core/kv_store.h"

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace orvane {

bool is_valid_storage_key(std::string_view key) {
  // Looking for ".." anywhere also refuses harmless-looking names such as "a..b"; a single "."
  // needs its own test.
  if (key.empty() || key.size() > kMaxStorageKeyBytes || key == "." || key.find("..") != std::string_view::npos) {
    return false;
  }
  // Works byte by byte, so path separators, spaces, NUL and every byte of a non-ASCII character
  // are refused.
  for (char c : key) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> storage_key_path(const SettingsStore& store, std::string_view key) {
  // The check must precede the join, because joining an absolute path would replace the folder
  // altogether.
  if (!is_valid_storage_key(key)) return fail(codes::kBadArgument, "invalid storage key " + quote_text(key));
  return store.store_dir / std::string(key);
}

namespace {

// An entry's bytes are the value's UTF-8 text.
Status check_entry_text(const std::filesystem::path& path, std::string_view bytes) {
  if (is_valid_utf8(bytes)) return {};
  return fail(io_error_text("read " + path_text(path), "stream did not contain valid UTF-8"));
}

}  // namespace

// An entry holding no bytes gives an empty string, which differs from the null given for no entry.
asio::awaitable<Result<nlohmann::json>> platform_storage_get(AppState& state, std::string key) {
  ORVANE_CO_ASSIGN_OR_RETURN(auto path, storage_key_path(state.store, key));
  auto as_text = [&path](std::string_view bytes) -> Result<std::string> {
    ORVANE_TRY(check_entry_text(path, bytes));
    return std::string(bytes);
  };
  auto text = read_stored_file(path, as_text, fmt::format("stored value {} cannot be used: ", key));
  if (text.error) co_return fail(std::move(*text.error));
  if (!text.value) co_return nullptr;
  co_return nlohmann::json(std::move(*text.value));
}

asio::awaitable<Result<nlohmann::json>> platform_storage_set(AppState& state, std::string key, std::string value) {
  ORVANE_CO_ASSIGN_OR_RETURN(auto path, storage_key_path(state.store, key));
  // A value too large to be read back is refused before anything is touched.
  ORVANE_CO_TRY(check_stored_file_size(path, value.size()));
  // Held to the end of the body, so setting the old entry aside and writing the new one happen
  // under one lock.
  auto guard = state.store.write_lock.lock();
  // The guard comes back empty once an earlier holder has failed with an exception.
  if (!guard) co_return fail(codes::kIo, "store lock poisoned");
  // The value in place is replaced, but one that could not be read back is kept aside first.
  auto readable = [&path](std::string_view bytes) { return check_entry_text(path, bytes); };
  // Must come before the write, which would otherwise destroy the unreadable entry; a failure here
  // ends the command with that entry not yet overwritten.
  ORVANE_CO_TRY(set_aside_before_replacing(path, readable, *state.clock));
  ORVANE_CO_TRY(write_file_atomic(path, value));
  co_return nullptr;
}

// Takes no lock, so a removal still works after the write lock has been broken.
asio::awaitable<Result<nlohmann::json>> platform_storage_remove(AppState& state, std::string key) {
  ORVANE_CO_ASSIGN_OR_RETURN(auto path, storage_key_path(state.store, key));
  ORVANE_CO_TRY(remove_file_if_exists(path));
  co_return nullptr;
}

}  // namespace orvane
