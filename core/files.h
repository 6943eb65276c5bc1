// File helpers for state kept in files (atomic whole-file writes, text and JSON reads, folder
// creation, removal, the application-id rule); synchronous, reentrant, any thread may call
// them. Callers that share a file between threads hold their own lock around them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/clock.h"

namespace orvane {

// Folders the launcher creates are private to the user unless a caller asks otherwise.
inline constexpr mode_t kPrivateDirMode = 0700;
// Every file written by write_file_atomic gets this mode.
inline constexpr mode_t kPrivateFileMode = 0600;
// The largest stored file read whole; anything larger is refused, not read, and never written.
inline constexpr std::uint64_t kMaxStoredFileBytes = 64 * 1024 * 1024;

// Whether `bytes` bytes may become the stored file `target` (at most kMaxStoredFileBytes, what
// read_file_bytes reads back). Else "E-SYS-001" "write <target>: <n> bytes, more than the
// <limit> bytes a stored file may hold".
Status check_stored_file_size(const std::filesystem::path& target, std::uint64_t bytes);

// Creates the folder and every missing parent, each new one with `mode` (less the umask). A
// folder that exists already is success, whatever its mode. Failure: "E-SYS-001",
// "create <path>: <system text>".
Status ensure_dir(const std::filesystem::path& path, mode_t mode = kPrivateDirMode);

// Replaces `target` with `bytes` so that a reader sees either the old or the new content,
// never a mixture: the parent folder is created when missing (ensure_dir), the bytes go to a
// new file beside the target ("<name>.tmp-<pid>-<n>", unique within the process, created
// exclusively with mode 0600), are flushed to the disk, and the file is renamed over the
// target; the folder is then flushed so the rename survives a crash. Bytes that read_file_bytes
// would refuse to read back are refused before anything is written (check_stored_file_size). On
// any failure the temporary file is removed and the target is untouched, except when only the
// final flush of the folder fails: the new content is then in place but may not survive a
// crash. Contexts:
// "create <temporary path>", "write", "flush", "replace <target>", "flush <folder>".
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Pretty JSON text: two blanks of indentation per level, one member or element per line, a
// blank after each colon, "{}" and "[]" for empty containers, no line feed at the end.
// Failure (a string that is not UTF-8): "E-SYS-001", "serialize: <writer text>".
Result<std::string> to_pretty_json(const nlohmann::json& value);
Result<std::string> to_pretty_json(const nlohmann::ordered_json& value);

// to_pretty_json, then write_file_atomic. `nlohmann::json` writes object members in byte order
// of their keys; `ordered_json` keeps the order in which a typed record added its fields.
Status write_json_pretty(const std::filesystem::path& target, const nlohmann::json& value);
Status write_json_pretty(const std::filesystem::path& target, const nlohmann::ordered_json& value);

// The reason given when something other than a regular file is at a stored file's path.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

// The whole file as bytes; nothing when the file does not exist. The file is opened without
// blocking, so a named pipe or a device at the path never stalls the caller; anything but a
// regular file fails with "read <path>: not a regular file" (kNotARegularFile), a file of
// more than `max_bytes` with "read <path>: larger than <n> bytes", other failures with
// "read <path>: <system text>" ("E-SYS-001").
Result<std::optional<std::string>> read_file_bytes(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes = kMaxStoredFileBytes);

// True for a read_file_bytes failure that may pass by itself (no permission, an I/O error):
// such a file is left as it is and not replaced. Anything else that makes a stored file
// unusable (not a regular file, too large, content that cannot be used) is lasting.
bool is_transient_read_failure(const AppError& error);

// What a reader found in a stored file.
enum class StoredState {
  missing,         // there is no file
  usable,          // read, and its content accepted
  unusable,        // lastingly: not a regular file, too large, or content the reader refuses
  unreadable_now,  // a failure that may pass (is_transient_read_failure): left as it is
};

// A stored file as its reader found it: the value when usable, the reason otherwise.
template <class T>
struct StoredFile {
  StoredState state = StoredState::missing;
  std::optional<T> value;         // when usable
  std::optional<AppError> error;  // when unusable or unreadable_now
};

namespace detail {
struct StoredBytes {
  StoredState state = StoredState::missing;
  std::string bytes;
  std::optional<AppError> error;
};
StoredBytes read_stored_bytes(const std::filesystem::path& path);
void warn_stored_file(std::string_view what, const AppError& error);
}  // namespace detail

// The one reader of a stored file: read_file_bytes, then `parse` (std::string_view bytes ->
// Result<T>) on what it read. A file that cannot be used, or cannot be read now, is logged (warn,
// core) as `what` followed by the error's display text ("<code>: <message>"); an empty `what`
// logs nothing, for a caller that keeps the file aside at once (that line names it). The reader
// never renames or replaces anything: a writer keeps an unusable file aside before replacing it
// (read_for_update, set_aside_before_replacing) and leaves one that cannot be read now alone.
template <class Parse, class T = typename std::invoke_result_t<Parse&, std::string_view>::value_type>
StoredFile<T> read_stored_file(const std::filesystem::path& path, Parse&& parse, std::string_view what) {
  StoredFile<T> out;
  detail::StoredBytes got = detail::read_stored_bytes(path);
  out.state = got.state;
  if (got.state == StoredState::usable) {
    auto value = parse(std::string_view(got.bytes));
    if (value) {
      out.value = std::move(*value);
      return out;
    }
    out.state = StoredState::unusable;
    out.error = std::move(value.error());
  } else {
    out.error = std::move(got.error);
  }
  if (out.error && !what.empty()) detail::warn_stored_file(what, *out.error);
  return out;
}

// The one policy for a stored file whose content cannot be used, before anything replaces it:
// renames it to "<name>.corrupt-<UTC time as YYYYMMDDTHHMMSSZ>" beside it (adding "-2", "-3",
// ... when that name is taken) and logs (warn, core) "<name>: <reason>; kept as <new name>".
// Gives the new path, or the rename's error, which is logged as well; the caller must then not
// replace the file.
Result<std::filesystem::path> set_aside_unusable_file(const std::filesystem::path& file, std::string_view reason,
                                                      const platform::Clock& clock);

// For a read-modify-write of a stored file: its parsed content (read_stored_file), or nothing
// when it is missing or was unusable, in which case it has been kept aside first
// (set_aside_unusable_file, the reason "<why> (<code>: <message>)"). An error when the file
// cannot be read now or could not be kept aside: the caller must then not write it.
template <class Parse, class T = typename std::invoke_result_t<Parse&, std::string_view>::value_type>
Result<std::optional<T>> read_for_update(const std::filesystem::path& path, Parse&& parse, const platform::Clock& clock,
                                         std::string_view why = "cannot be used") {
  StoredFile<T> got = read_stored_file(path, std::forward<Parse>(parse), "");
  switch (got.state) {
    case StoredState::missing:
      return std::optional<T>();
    case StoredState::usable:
      return std::move(got.value);
    case StoredState::unreadable_now:
      return fail(std::move(*got.error));
    case StoredState::unusable:
      break;
  }
  ORVANE_TRY(set_aside_unusable_file(path, std::string(why) + " (" + got.error->display() + ")", clock));
  return std::optional<T>();
}

// For a writer about to replace `file` on purpose (a key/value entry, a manifest): keeps it aside
// (set_aside_unusable_file) when it is there and cannot be used, that is read_file_bytes refuses
// it lastingly (not a regular file, too large) or `check` rejects its bytes (the error's text is
// the reason). A missing or usable file, and one that cannot be read now, stay where they are.
// Gives the rename's error when the file could not be kept aside; the caller must then not
// replace it.
Status set_aside_before_replacing(const std::filesystem::path& file,
                                  const std::function<Status(std::string_view bytes)>& check,
                                  const platform::Clock& clock);

// parse_json_strict of a stored file's bytes; a failure is "parse <path>: <reader text>".
Result<nlohmann::json> parse_json_of(const std::filesystem::path& path, std::string_view bytes, JsonLimits limits = {});

// read_file_bytes, then parse_json_strict. A parse failure is "parse <path>: <reader text>".
Result<std::optional<nlohmann::json>> read_json_file(const std::filesystem::path& path, JsonLimits limits = {});

// read_file_bytes; content that is not UTF-8 fails with "read <path>: stream did not contain
// valid UTF-8".
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Writes all of `bytes` to the descriptor, going on after interruptions and short writes; 0, or
// the error number of the write that failed.
int write_all(int fd, std::string_view bytes);
// Deletes a file; a missing one is success. A folder at the path is a failure:
// "delete <path>: <system text>".
Status remove_file_if_exists(const std::filesystem::path& path);

// An application id may become part of a path: 1 to 64 characters from A-Z, a-z, 0-9, "-",
// "." and "_", never containing "..", and not the single text ".".
bool is_valid_app_id(std::string_view id);

}  // namespace orvane
