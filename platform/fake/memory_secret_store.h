// MemorySecretStore: a secret store held in memory for tests, with switches that make the next
// calls fail as the real service can; thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secrets.h"

namespace orvane::platform::fake {

class MemorySecretStore final : public SecretStore {
 public:
  struct Stored {
    SecretItem item;
    std::string secret;  // raw bytes, so a test can plant text that is not UTF-8
    std::string label;
  };

  std::expected<std::optional<SecretText>, SecretError> read(const SecretItem& item) override;
  std::expected<void, SecretError> write(const SecretItem& item, std::string_view secret,
                                         std::string_view label) override;
  std::expected<void, SecretError> remove(const SecretItem& item) override;

  // Every later call fails with `error` until cleared with nothing.
  void fail_with(std::optional<SecretError> error);
  // What is stored under a target, if anything.
  std::optional<Stored> stored(const std::string& target) const;
  // Stores raw bytes under an item, bypassing write (e.g. bytes that are not UTF-8).
  void plant(const SecretItem& item, std::string bytes);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Stored> items_;
  std::optional<SecretError> failure_;
};

}  // namespace orvane::platform::fake
