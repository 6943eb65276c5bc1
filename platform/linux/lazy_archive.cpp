// The archive library's functions the program uses (the launcher's update package, a gzipped
// tar), opened on their first call (platform/libraries.h).
#include <archive.h>
#include <archive_entry.h>

#include "platform/linux/lazy_library.h"

// The definitions below share the one LazyLibrary behind this accessor, so they share one handle
// and one failure text. The soname names ABI 13, while the signatures below are checked against
// the headers the program is built with. The two must agree: the loader finds a function by its
// name alone and would not notice a changed parameter list.
ORVANE_LAZY_LIBRARY(archive_library, "libarchive.so.13")

#define ORVANE_ARCHIVE(result, name, failed, params, args) \
  ORVANE_LAZY_FUNCTION(archive_library(), result, name, failed, params, args)

extern "C" {

// The failure value is an expression evaluated only when the function cannot be had, so
// archive_error_string(nullptr) then gives the loader's text even with no archive object. The
// pointer stays valid as long as the static library object that owns the string. In the
// definitions below, the functions that make an object fail with nullptr and the status calls with
// ARCHIVE_FATAL. That code is negative, so archive_write_data's failure cannot pass for a byte
// count. Functions without a result leave the argument blank, which turns the macro's line into a
// plain `return;`. A new entry must give its arguments in the order of its parameters.
ORVANE_ARCHIVE(const char*, archive_error_string, archive_library().failure().c_str(), (struct archive * a), (a))

ORVANE_ARCHIVE(struct archive*, archive_read_new, nullptr, (void), ())
ORVANE_ARCHIVE(int, archive_read_free, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_read_support_filter_gzip, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_read_support_format_tar, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_read_open_filename, ARCHIVE_FATAL, (struct archive * a, const char* file, size_t block),
               (a, file, block))
ORVANE_ARCHIVE(int, archive_read_next_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry** entry),
               (a, entry))
ORVANE_ARCHIVE(int, archive_read_data_block, ARCHIVE_FATAL,
               (struct archive * a, const void** buffer, size_t* size, la_int64_t* offset), (a, buffer, size, offset))
ORVANE_ARCHIVE(int, archive_read_data_skip, ARCHIVE_FATAL, (struct archive * a), (a))

ORVANE_ARCHIVE(struct archive*, archive_write_new, nullptr, (void), ())
ORVANE_ARCHIVE(int, archive_write_free, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_write_add_filter_gzip, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_write_set_format_pax_restricted, ARCHIVE_FATAL, (struct archive * a), (a))
ORVANE_ARCHIVE(int, archive_write_open_filename, ARCHIVE_FATAL, (struct archive * a, const char* file), (a, file))
ORVANE_ARCHIVE(int, archive_write_header, ARCHIVE_FATAL, (struct archive * a, struct archive_entry* entry), (a, entry))
ORVANE_ARCHIVE(la_ssize_t, archive_write_data, ARCHIVE_FATAL, (struct archive * a, const void* data, size_t size),
               (a, data, size))
ORVANE_ARCHIVE(int, archive_write_close, ARCHIVE_FATAL, (struct archive * a), (a))

ORVANE_ARCHIVE(struct archive_entry*, archive_entry_new, nullptr, (void), ())
ORVANE_ARCHIVE(void, archive_entry_free, , (struct archive_entry * e), (e))
ORVANE_ARCHIVE(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(__LA_MODE_T, archive_entry_perm, 0, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(const char*, archive_entry_hardlink, nullptr, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(la_int64_t, archive_entry_size, 0, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(int, archive_entry_size_is_set, 0, (struct archive_entry * e), (e))
ORVANE_ARCHIVE(void, archive_entry_set_filetype, , (struct archive_entry * e, unsigned int type), (e, type))
ORVANE_ARCHIVE(void, archive_entry_set_perm, , (struct archive_entry * e, __LA_MODE_T perm), (e, perm))
ORVANE_ARCHIVE(void, archive_entry_set_pathname, , (struct archive_entry * e, const char* name), (e, name))
ORVANE_ARCHIVE(void, archive_entry_set_hardlink, , (struct archive_entry * e, const char* target), (e, target))
ORVANE_ARCHIVE(void, archive_entry_set_symlink, , (struct archive_entry * e, const char* target), (e, target))
ORVANE_ARCHIVE(void, archive_entry_set_size, , (struct archive_entry * e, la_int64_t size), (e, size))

}  // extern "C"
