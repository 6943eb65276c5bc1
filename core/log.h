// The log writer: one call, log(level, target, message), appends a redacted line to the day's
// file in the log folder; every function here may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/poison_lock.h"
#include "platform/clock.h"

namespace orvane {

// Longest message written; a longer one is cut at a character boundary and marked "…[cut]".
inline constexpr std::size_t kMaxLogMessageBytes = 64 * 1024;
// A day's file stops growing at this size: the line that would pass it is replaced by one
// line ending kLogCutLineEnd, and every later line of that day is dropped.
inline constexpr std::uint64_t kMaxLogFileBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kLogCutLineEnd =
    "log cut: this day's file reached its size limit; later lines of the day are dropped\n";
// Log files whose last change is older than this are deleted when logging starts.
inline constexpr std::chrono::seconds kLogRetention{14 * 24 * 60 * 60};
// What a message becomes when a redaction rule cannot run on it.
inline constexpr std::string_view kRedactionFailed = "[redaction failed]";

// Ordered (pattern, replacement) rules, compiled once; apply() is const and thread-safe.
// Patterns use UTF, Unicode properties and accept text that is not UTF-8 (such bytes never
// match); "${1}" in a replacement stands for the first group.
class Redactor {
 public:
  struct Rule {
    std::string pattern;
    std::string replacement;
  };

  // `jit`: the rules are also compiled to machine code, which takes milliseconds more to make
  // and matches faster; the results are the same.
  explicit Redactor(const std::vector<Rule>& rules, bool jit = true);
  ~Redactor();
  Redactor(const Redactor&) = delete;
  Redactor& operator=(const Redactor&) = delete;

  // Each rule in order replaces every non-overlapping match, left to right, in the output of
  // the previous rule. When a rule did not compile, or fails on this text (for example by
  // reaching the match limits), the whole result is kRedactionFailed: nothing leaves here
  // unredacted.
  std::string apply(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The built-in rules: bearer tokens and other Authorization header values; cookie headers;
// the values of password, passphrase, secret, credential and private-key keys, of token, code,
// API key, session, pin, otp and sid keys and of "sig=" / "signature=" members, each whole as its
// syntax delimits it (a quoted string with its escapes, also inside another JSON string; a query
// value up to "&"; a header value up to the end of the line); bare JSON web tokens; user names
// and passwords in URLs; query strings of web addresses; e-mail addresses; two phone-number
// forms; user folder names (two path forms); deep-link queries.
const std::vector<Redactor::Rule>& redaction_rules();

// The built-in rules applied to `text`: by the interpreter until prepare_redaction() has
// compiled them to machine code, then by that code.
std::string redact(std::string_view text);

// Compiles the built-in rules to machine code for redact(), once (later calls return at once).
// A process that must answer early calls it once it has answered, and not before.
void prepare_redaction();

// The state behind log(). The process has one (process_log()); separate instances exist
// only in tests.
class LogWriter {
 public:
  // Creates the folder when missing, deletes the writer's own files in it (named
  // "launcher-YYYY-MM-DD.log"; not folders, not symbolic links, nothing in subfolders, nothing
  // when the folder is a symbolic link) last changed more than kLogRetention before the clock's
  // now, then makes it the log folder, replacing an earlier one. Never fails; an
  // empty path means no folder. When the lock is poisoned the folder stays unset.
  void init(const std::filesystem::path& folder, std::shared_ptr<platform::Clock> clock);

  // Appends "<UTC time> [<level>] <target>: <message>\n" to "launcher-<UTC date>.log", the
  // time and the date coming from one reading of the clock. The message has bytes that are
  // not UTF-8 replaced, each CR and LF turned into a blank, other control characters written
  // as "\xHH" (U+0080 to U+009F as "\uHHHH"), is cut to kMaxLogMessageBytes, then redacted.
  // The day's file is capped at kMaxLogFileBytes. Writes nothing before init, without a
  // folder, when the lock is poisoned or when the day's file is no regular file (never through
  // a symbolic link); never fails and never throws. Files are created with mode 0600.
  void write(std::string_view level, std::string_view target, std::string_view message) noexcept;

 private:
  PoisonMutex mutex_;
  std::optional<std::filesystem::path> folder_;  // guarded by mutex_
  std::shared_ptr<platform::Clock> clock_;       // guarded by mutex_
  std::atomic<bool> ever_set_{false};
};

LogWriter& process_log();

// process_log().init: called once at start-up with the "logs" folder of the local data folder.
void init_logging(const std::filesystem::path& folder,
                  std::shared_ptr<platform::Clock> clock = platform::system_clock());

// process_log().write. Levels are "info", "warn", "error" and "debug"; targets name the area
// ("core", "jobs", "apps", "tray", "shell", "ipc", "ui").
void log(std::string_view level, std::string_view target, std::string_view message);

// Body of the interface command that writes a line for the web interface: the level is kept
// when it is exactly "info", "warn", "debug" or "error", else it becomes "info"; the target
// is "ui". Always answers JSON null.
nlohmann::json platform_log_write(std::string_view level, std::string_view message);

}  // namespace orvane
