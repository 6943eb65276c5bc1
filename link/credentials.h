// The interface's secrets in the user's secret store, one per short name ("orvane/<name>" in
// the store). The plain functions may block on the store (call them off the workers); the
// command bodies are runtime tasks that hand them to the blocking pool. Nothing here logs,
// and no error text carries a secret.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/secrets.h"

namespace orvane::link {

// Most bytes a secret may take in UTF-16 (1,280 code units).
inline constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

// One credential: its name (without the "orvane/" prefix) and the store item it maps to
// (target "orvane/<name>", service "orvane", user the name).
struct Credential {
  std::string name;
  platform::SecretItem item;
};

// Removes one leading "orvane/", then requires 1 to 64 bytes of A-Z, a-z, 0-9, "-", ".", "/"
// and "_". Failure: "E-SYS-002" "invalid credential name".
Result<Credential> open_credential(std::string_view name);

// The secret, or nothing when none is stored. Failures: "E-SYS-002" (name), "E-SYS-003"
// "credential read: <store text>".
Result<std::optional<platform::SecretText>> read_credential(platform::SecretStore& store, std::string_view name);

// Creates or replaces the secret. Failures: "E-SYS-002" (name), "E-SYS-003" "credential write:
// <store text>", also for a secret over kMaxSecretUtf16Bytes.
Status write_credential(platform::SecretStore& store, std::string_view name, std::string_view secret);

// Deletes the secret; a missing one is success. Failures: "E-SYS-002" (name), "E-SYS-003"
// "credential delete: <store text>".
Status delete_credential(platform::SecretStore& store, std::string_view name);

// Interface commands, on the user's secret service.
asio::awaitable<Result<nlohmann::json>> platform_credential_get(AppState& state, std::string name);
asio::awaitable<Result<nlohmann::json>> platform_credential_set(AppState& state, std::string name, std::string value);
asio::awaitable<Result<nlohmann::json>> platform_credential_delete(AppState& state, std::string name);

}  // namespace orvane::link
