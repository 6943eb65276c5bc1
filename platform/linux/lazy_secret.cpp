// The secret-store library's functions the program uses, opened on their first call
// (platform/libraries.h). The library is linked with GLib, which the program loads anyway.
#include <libsecret/secret.h>

#include <cstdarg>

#include "platform/linux/lazy_library.h"

namespace {

ORVANE_LAZY_LIBRARY(secret_library, "libsecret-1.so.0")

// A store that cannot be reached: the error callers take for "no secret service here".
void set_unavailable(GError** error) {
  const std::string& why = secret_library().failure();
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "%s",
              why.empty() ? "libsecret-1.so.0 lacks a function the program uses" : why.c_str());
}

// The attribute list of a call (name, value, ..., NULL) read into the table that the library's
// table form of the call takes, as the library itself does. Empty when the list is invalid (the
// library has warned) or the call cannot be made (`error` set): `callable` is whether the
// table form was found.
class Attributes {
 public:
  Attributes(const SecretSchema* schema, std::va_list args, bool callable, GError** error) {
    ORVANE_LAZY_REAL(build, secret_library(), secret_attributes_buildv);
    if (!callable || build == nullptr) {
      set_unavailable(error);
      return;
    }
    table_ = build(schema, args);
  }
  ~Attributes() {
    if (table_ != nullptr) g_hash_table_unref(table_);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  explicit operator bool() const { return table_ != nullptr; }
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_ = nullptr;
};

}  // namespace

#define ORVANE_SECRET(result, name, failed, params, args) \
  ORVANE_LAZY_FUNCTION(secret_library(), result, name, failed, params, args)

extern "C" {

ORVANE_SECRET(SecretValue*, secret_value_new, nullptr, (const gchar* secret, gssize length, const gchar* content_type),
              (secret, length, content_type))
ORVANE_SECRET(const gchar*, secret_value_get, nullptr, (SecretValue * value, gsize* length), (value, length))
ORVANE_SECRET(void, secret_value_unref, , (gpointer value), (value))

__attribute__((visibility("hidden"))) SecretService* secret_service_get_sync(SecretServiceFlags flags,
                                                                             GCancellable* cancellable,
                                                                             GError** error) {
  ORVANE_LAZY_REAL(real, secret_library(), secret_service_get_sync);
  if (real == nullptr) {
    set_unavailable(error);
    return nullptr;
  }
  return real(flags, cancellable, error);
}

__attribute__((visibility("hidden"))) SecretValue* secret_password_lookup_binary_sync(const SecretSchema* schema,
                                                                                      GCancellable* cancellable,
                                                                                      GError** error, ...) {
  ORVANE_LAZY_REAL(lookup, secret_library(), secret_password_lookupv_binary_sync);
  std::va_list args;
  va_start(args, error);
  const Attributes attributes(schema, args, lookup != nullptr, error);
  va_end(args);
  return attributes ? lookup(schema, attributes.get(), cancellable, error) : nullptr;
}

__attribute__((visibility("hidden"))) gboolean secret_password_store_binary_sync(const SecretSchema* schema,
                                                                                 const gchar* collection,
                                                                                 const gchar* label, SecretValue* value,
                                                                                 GCancellable* cancellable,
                                                                                 GError** error, ...) {
  ORVANE_LAZY_REAL(store, secret_library(), secret_password_storev_binary_sync);
  std::va_list args;
  va_start(args, error);
  const Attributes attributes(schema, args, store != nullptr, error);
  va_end(args);
  return attributes ? store(schema, attributes.get(), collection, label, value, cancellable, error) : FALSE;
}

__attribute__((visibility("hidden"))) gboolean secret_password_clear_sync(const SecretSchema* schema,
                                                                          GCancellable* cancellable, GError** error,
                                                                          ...) {
  ORVANE_LAZY_REAL(clear, secret_library(), secret_password_clearv_sync);
  std::va_list args;
  va_start(args, error);
  const Attributes attributes(schema, args, clear != nullptr, error);
  va_end(args);
  return attributes ? clear(schema, attributes.get(), cancellable, error) : FALSE;
}

}  // extern "C"
