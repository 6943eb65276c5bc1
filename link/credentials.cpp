/*
 * Maps short credential names to items in a secret store, and reads, writes and deletes them.
 * Every operation first passes its name through the same check, so a bad name is refused before
 * the store is touched. Store failures are turned into one error code, with the failed step put in
 * front of the text. The command bodies wrap these blocking functions in jobs for the pool and
 * answer in JSON.
 */
#include "link/credentials.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/runtime.h"

namespace orvane::link {
namespace {

constexpr std::string_view kPrefix = "orvane/";
constexpr std::string_view kService = "orvane";
constexpr std::size_t kMaxNameBytes = 64;

// The ranges are spelled out so that the result does not depend on the locale. Bytes of non-ASCII
// characters match none of them, so "café" is refused.
bool name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// UTF-16 code units of a UTF-8 text: one per character, two for those past U+FFFF.
std::size_t utf16_units(std::string_view text) {
  // Counts lead bytes and skips the rest, without checking that the text is valid. C3 A9 (é) gives
  // 1; F0 9F 98 80 gives 2, because a lead byte from F0 up starts a character that needs a
  // surrogate pair.
  std::size_t units = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string store_text(const platform::SecretError& e) {
  switch (e.kind) {
    case platform::SecretError::Kind::unavailable:
      return "Couldn't access platform secure storage: " + e.text;
    case platform::SecretError::Kind::not_utf8:
      return "Data is not UTF-8 encoded";
    case platform::SecretError::Kind::failed:
      // Leaves the switch for the general text below, which also covers a value outside the
      // enumeration.
      break;
  }
  return "Platform secure storage failure: " + e.text;
}

AppError store_error(std::string_view step, const platform::SecretError& e) {
  return AppError::make(codes::kSystem, fmt::format("{}: {}", step, store_text(e)));
}

}  // namespace

Result<Credential> open_credential(std::string_view name) {
  // The prefix is removed before the length is checked, so "orvane/" plus 64 characters is
  // accepted. "orvane/" alone becomes empty and is refused, while "orvane" without the slash is a
  // valid name.
  if (name.size() > kPrefix.size() - 1 && name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (name.empty() || name.size() > kMaxNameBytes || !std::all_of(name.begin(), name.end(), name_char)) {
    return fail(codes::kBadArgument, "invalid credential name");
  }
  Credential c;
  c.name = std::string(name);
  // The target is rebuilt from the stripped name, so "session" and "orvane/session" reach the same
  // item.
  c.item = platform::SecretItem{std::string(kPrefix) + c.name, std::string(kService), c.name};
  return c;
}

Result<std::optional<platform::SecretText>> read_credential(platform::SecretStore& store, std::string_view name) {
  auto credential = open_credential(name);
  if (!credential) return std::unexpected(credential.error());
  auto secret = store.read(credential->item);
  if (!secret) return std::unexpected(store_error("credential read", secret.error()));
  return std::move(*secret);
}

Status write_credential(platform::SecretStore& store, std::string_view name, std::string_view secret) {
  auto credential = open_credential(name);
  if (!credential) return std::unexpected(credential.error());
  // Each unit takes two bytes: 1,280 units make 2,560 and pass, 1,281 make 2,562 and fail.
  // Checking before the store is called leaves an earlier secret in place.
  if (utf16_units(secret) * 2 > kMaxSecretUtf16Bytes) {
    return fail(codes::kSystem,
                fmt::format("credential write: Attribute '{}' is longer than platform limit of {} chars",
                            "password encoded as UTF-16", kMaxSecretUtf16Bytes));
  }
  // The target doubles as the item's label.
  if (auto written = store.write(credential->item, secret, credential->item.target); !written) {
    return std::unexpected(store_error("credential write", written.error()));
  }
  return {};
}

Status delete_credential(platform::SecretStore& store, std::string_view name) {
  auto credential = open_credential(name);
  if (!credential) return std::unexpected(credential.error());
  if (auto removed = store.remove(credential->item); !removed) {
    return std::unexpected(store_error("credential delete", removed.error()));
  }
  return {};
}

// The jobs handed to the blocking pool are named locals: g++ 12 destroys a closure that is a
// temporary of a co_await expression twice.

asio::awaitable<Result<nlohmann::json>> platform_credential_get(AppState& state, std::string name) {
  // The job owns its copy of the name, so it does not depend on this coroutine's parameters while
  // it runs on another thread.
  auto job = [name = std::move(name)]() -> Result<nlohmann::json> {
    ORVANE_ASSIGN_OR_RETURN(auto secret, read_credential(*platform::system_secret_store(), name));
    // JSON null means that no secret is stored; a stored empty secret comes back as "".
    if (!secret) return nlohmann::json(nullptr);
    return nlohmann::json(std::string((secret)->view()));
  };
  co_return co_await state.runtime->spawn_blocking(std::move(job));
}

asio::awaitable<Result<nlohmann::json>> platform_credential_set(AppState& state, std::string name, std::string value) {
  // The value is moved into a SecretText as the closure is made, so the job carries it in that
  // type and not as a plain string.
  auto job = [name = std::move(name), secret = platform::SecretText(std::move(value))]() -> Result<nlohmann::json> {
    ORVANE_TRY(write_credential(*platform::system_secret_store(), name, secret.view()));
    return nlohmann::json(nullptr);
  };
  co_return co_await state.runtime->spawn_blocking(std::move(job));
}

asio::awaitable<Result<nlohmann::json>> platform_credential_delete(AppState& state, std::string name) {
  auto job = [name = std::move(name)]() -> Result<nlohmann::json> {
    ORVANE_TRY(delete_credential(*platform::system_secret_store(), name));
    return nlohmann::json(nullptr);
  };
  co_return co_await state.runtime->spawn_blocking(std::move(job));
}

}  // namespace orvane::link
