#include <libsecret/secret.h>
#include <string.h>

#include "platform/secrets.h"

namespace orvane::platform {

void SecretText::wipe(std::string& text) noexcept {
  // The whole buffer, also the bytes past the end that an earlier, longer text left behind.
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

bool is_utf8_text(std::string_view bytes) {
  // GLib refuses NUL bytes; they are characters of the text here.
  while (!bytes.empty()) {
    std::size_t nul = bytes.find('\0');
    std::string_view part = bytes.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return true;
}

namespace {

// Items are found by their target alone; service and user name travel with them.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"app.orvane.launcher.Credential",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Errors that mean there is no service to talk to (no session bus, nobody owning the secret
// service's name, or a service that cannot be started), as opposed to a service that failed.
bool means_unavailable(const GError* e) {
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // Reaching the session bus itself failed (no address, nothing listening).
  return e->domain == G_IO_ERROR && e->code != G_IO_ERROR_CANCELLED;
}

SecretError take_error(GError* e) {
  SecretError out;
  out.kind = means_unavailable(e) ? SecretError::Kind::unavailable : SecretError::Kind::failed;
  out.text = e->message ? e->message : "unknown error";
  g_error_free(e);
  return out;
}

class SecretServiceStore final : public SecretStore {
 public:
  std::expected<std::optional<SecretText>, SecretError> read(const SecretItem& item) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target",
                                                            item.target.c_str(), nullptr);
    if (error) {
      if (value) secret_value_unref(value);
      return std::unexpected(take_error(error));
    }
    if (!value) return std::optional<SecretText>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::expected<std::optional<SecretText>, SecretError> out;
    if (!is_utf8_text(std::string_view(bytes, length))) {
      out = std::unexpected(SecretError{SecretError::Kind::not_utf8, "Data is not UTF-8 encoded"});
    } else {
      out = std::optional<SecretText>(SecretText(bytes, length));
    }
    // The value lives in the library's secure memory, which is cleared when it is released.
    secret_value_unref(value);
    return out;
  }

  std::expected<void, SecretError> write(const SecretItem& item, std::string_view secret,
                                         std::string_view label) override {
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    std::string label_text(label);
    GError* error = nullptr;
    gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                                    value, nullptr, &error, "target", item.target.c_str(), "service",
                                                    item.service.c_str(), "username", item.user.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return std::unexpected(take_error(error));
    if (!ok) return std::unexpected(SecretError{SecretError::Kind::failed, "the secret was not stored"});
    return {};
  }

  std::expected<void, SecretError> remove(const SecretItem& item) override {
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", item.target.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
  }
};

}  // namespace

void prepare_system_secret_store() {
  GError* error = nullptr;
  // The library keeps the service it opens here and hands it to every later call.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service) g_object_unref(service);
  if (error) g_error_free(error);
}

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace orvane::platform
