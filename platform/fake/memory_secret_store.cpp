/*
 * Maps each item's target to its raw secret bytes and label, with one mutex over the map and the
 * injected failure. Read, write and remove check that failure first, so a failing call changes
 * nothing; plant, stored and size ignore it, letting a test arrange and inspect contents
 * meanwhile.
 */
#include "platform/fake/memory_secret_store.h"

namespace orvane::platform::fake {

std::expected<std::optional<SecretText>, SecretError> MemorySecretStore::read(const SecretItem& item) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find(item.target);
  // Nothing stored is a success holding an empty optional, distinct from an error.
  if (it == items_.end()) return std::optional<SecretText>{};
  const std::string& bytes = it->second.secret;
  // Checked on reading, since write and plant accept any bytes; the entry stays stored after this
  // error.
  if (!is_utf8_text(bytes)) {
    return std::unexpected(SecretError{SecretError::Kind::not_utf8, "Data is not UTF-8 encoded"});
  }
  return std::optional<SecretText>(SecretText(bytes));
}

std::expected<void, SecretError> MemorySecretStore::write(const SecretItem& item, std::string_view secret,
                                                          std::string_view label) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  items_[item.target] = Stored{item, std::string(secret), std::string(label)};
  return {};
}

std::expected<void, SecretError> MemorySecretStore::remove(const SecretItem& item) {
  std::lock_guard lk(mu_);
  if (failure_) return std::unexpected(*failure_);
  // Removing an absent target also succeeds, so remove can be repeated.
  items_.erase(item.target);
  return {};
}

void MemorySecretStore::fail_with(std::optional<SecretError> error) {
  std::lock_guard lk(mu_);
  failure_ = std::move(error);
}

std::optional<MemorySecretStore::Stored> MemorySecretStore::stored(const std::string& target) const {
  std::lock_guard lk(mu_);
  auto it = items_.find(target);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::plant(const SecretItem& item, std::string bytes) {
  std::lock_guard lk(mu_);
  items_[item.target] = Stored{item, std::move(bytes), "planted"};
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace orvane::platform::fake
