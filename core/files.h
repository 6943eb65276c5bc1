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

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json.h"
#include "platform/clock.h"

namespace orvane {

// Folders the launcher creates are private to the user unless a caller asks otherwise.
inline constexpr mode_t kPrivateDirMode = 0700;
// Every file written by write_file_atomic gets this mode.
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates the folder and every missing parent, each new one with `mode` (less the umask). A
// folder that exists already is success, whatever its mode. Failure: "E-SYS-001",
// "create <path>: <system text>".
Status ensure_dir(const std::filesystem::path& path, mode_t mode = kPrivateDirMode);

// Replaces `target` with `bytes` so that a reader sees either the old or the new content,
// never a mixture: the parent folder is created when missing (ensure_dir), the bytes go to a
// new file beside the target ("<name>.tmp-<pid>-<n>", unique within the process, created
// exclusively with mode 0600), are flushed to the disk, and the file is renamed over the
// target; the folder is then flushed so the rename survives a crash. On any failure the
// temporary file is removed and the target is untouched, except when only the final flush of
// the folder fails: the new content is then in place but may not survive a crash. Contexts:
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

// The largest stored file read whole; anything larger is refused, not read.
inline constexpr std::uint64_t kMaxStoredFileBytes = 64 * 1024 * 1024;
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

// The one policy for a stored file whose content cannot be used, before anything replaces it:
// renames it to "<name>.corrupt-<UTC time as YYYYMMDDTHHMMSSZ>" beside it (adding "-2", "-3",
// ... when that name is taken) and logs (warn, core) "<name>: <reason>; kept as <new name>".
// Gives the new path, or the rename's error, which is logged as well; the caller must then not
// replace the file.
Result<std::filesystem::path> set_aside_unusable_file(const std::filesystem::path& file, std::string_view reason,
                                                      const platform::Clock& clock);

// For a writer about to replace `file`: keeps it aside (set_aside_unusable_file) when it is there
// and cannot be used, that is read_file_bytes refuses it lastingly (not a regular file, too
// large) or `check` rejects its bytes (the error's text is the reason). A missing or usable file,
// and one that cannot be read now, stay where they are. Gives the rename's error when the file
// could not be kept aside; the caller must then not replace it.
Status set_aside_before_replacing(const std::filesystem::path& file,
                                  const std::function<Status(std::string_view bytes)>& check,
                                  const platform::Clock& clock);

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
