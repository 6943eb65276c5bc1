// SecretStore: the user's store of secrets (the desktop's secret service), one text per target
// name. Implementations are thread-safe; a call may block (a round trip to the service, or a
// prompt), so callers run it on the blocking pool. Nothing here logs or echoes a secret.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// A secret text that overwrites its bytes with zeros when it goes or is moved from.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const char* data, std::size_t size) : text_(data, size) {}
  // Takes the text over and wipes what is left in `text`.
  explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) { wipe(text); }
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return text_; }

  // Overwrites a string's whole buffer with zeros and empties it.
  static void wipe(std::string& text) noexcept;

 private:
  void wipe() noexcept { wipe(text_); }
  std::string text_;
};

// True when `bytes` is UTF-8 text (NUL characters included).
bool is_utf8_text(std::string_view bytes);

// Which item a secret belongs to: `target` identifies it; `service` and `user` are stored
// with it.
struct SecretItem {
  std::string target;
  std::string service;
  std::string user;
};

struct SecretError {
  enum class Kind {
    unavailable,  // no secret service can be reached for this session
    failed,       // the service refused or failed the call
    not_utf8,     // the stored secret is not UTF-8 text
  };
  Kind kind = Kind::failed;
  std::string text;  // the service's description (never the secret)
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret of the item with this target, or nothing when there is none.
  virtual std::expected<std::optional<SecretText>, SecretError> read(const SecretItem& item) = 0;
  // Creates the item or replaces its secret; `label` is what the desktop shows for it.
  virtual std::expected<void, SecretError> write(const SecretItem& item, std::string_view secret,
                                                 std::string_view label) = 0;
  // Deletes the item; a missing one is success.
  virtual std::expected<void, SecretError> remove(const SecretItem& item) = 0;
};

// The Secret Service of the user's session bus. There is no other place secrets go: without
// a reachable service every call fails with Kind::unavailable.
std::shared_ptr<SecretStore> system_secret_store();

// Connects to that service and opens the session its secrets travel in, which the first read
// otherwise does first; failures are left for that read to meet. Blocks (call it off the
// workers and the main thread).
void prepare_system_secret_store();

}  // namespace orvane::platform
