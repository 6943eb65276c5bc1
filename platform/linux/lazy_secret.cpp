// The secret-store library's functions the program uses, opened on their first call
// (platform/libraries.h). The library is linked with GLib, which the program loads anyway.
#include <libsecret/secret.h>

#include <cstdarg>

#include "platform/linux/lazy_library.h"

namespace {

orvane::platform::LazyLibrary& secret_library() {
  static orvane::platform::LazyLibrary library("libsecret-1.so.0");
  return library;
}

// A store that cannot be reached: the error callers take for "no secret service here".
void set_unavailable(GError** error) {
  const std::string& why = secret_library().failure();
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "%s",
              why.empty() ? "libsecret-1.so.0 lacks a function the program uses" : why.c_str());
}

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

// The attribute lists (name, value, ..., NULL) are read into a table as the library itself
// does, and the table form of each call is made with it.

__attribute__((visibility("hidden"))) SecretValue* secret_password_lookup_binary_sync(const SecretSchema* schema,
                                                                                      GCancellable* cancellable,
                                                                                      GError** error, ...) {
  ORVANE_LAZY_REAL(build, secret_library(), secret_attributes_buildv);
  ORVANE_LAZY_REAL(lookup, secret_library(), secret_password_lookupv_binary_sync);
  if (build == nullptr || lookup == nullptr) {
    set_unavailable(error);
    return nullptr;
  }
  std::va_list args;
  va_start(args, error);
  GHashTable* attributes = build(schema, args);
  va_end(args);
  if (attributes == nullptr) return nullptr;
  SecretValue* value = lookup(schema, attributes, cancellable, error);
  g_hash_table_unref(attributes);
  return value;
}

__attribute__((visibility("hidden"))) gboolean secret_password_store_binary_sync(const SecretSchema* schema,
                                                                                 const gchar* collection,
                                                                                 const gchar* label, SecretValue* value,
                                                                                 GCancellable* cancellable,
                                                                                 GError** error, ...) {
  ORVANE_LAZY_REAL(build, secret_library(), secret_attributes_buildv);
  ORVANE_LAZY_REAL(store, secret_library(), secret_password_storev_binary_sync);
  if (build == nullptr || store == nullptr) {
    set_unavailable(error);
    return FALSE;
  }
  std::va_list args;
  va_start(args, error);
  GHashTable* attributes = build(schema, args);
  va_end(args);
  if (attributes == nullptr) return FALSE;
  const gboolean stored = store(schema, attributes, collection, label, value, cancellable, error);
  g_hash_table_unref(attributes);
  return stored;
}

__attribute__((visibility("hidden"))) gboolean secret_password_clear_sync(const SecretSchema* schema,
                                                                          GCancellable* cancellable, GError** error,
                                                                          ...) {
  ORVANE_LAZY_REAL(build, secret_library(), secret_attributes_buildv);
  ORVANE_LAZY_REAL(clear, secret_library(), secret_password_clearv_sync);
  if (build == nullptr || clear == nullptr) {
    set_unavailable(error);
    return FALSE;
  }
  std::va_list args;
  va_start(args, error);
  GHashTable* attributes = build(schema, args);
  va_end(args);
  if (attributes == nullptr) return FALSE;
  const gboolean cleared = clear(schema, attributes, cancellable, error);
  g_hash_table_unref(attributes);
  return cleared;
}

}  // extern "C"
