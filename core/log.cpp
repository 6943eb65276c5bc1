#include "core/log.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "core/time_text.h"

namespace orvane {
namespace fs = std::filesystem;

// ---- redaction ----

namespace {
// Bounds for one match attempt, far above what an ordinary line needs; a rule that reaches
// them gives kRedactionFailed instead of an unredacted line.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
}  // namespace

struct Redactor::Impl {
  struct Compiled {
    pcre2_code* code = nullptr;
    std::string replacement;
  };
  std::vector<Compiled> rules;
  bool complete = true;  // false when a rule failed to compile
  pcre2_match_context* match_context = nullptr;

  ~Impl() {
    for (auto& r : rules) pcre2_code_free(r.code);
    pcre2_match_context_free(match_context);
  }

  // One rule over `in` into `out`; false when the rule cannot run.
  bool substitute(const Compiled& rule, const std::string& in, std::string& out) const {
    std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    PCRE2_SIZE size = in.size() + in.size() / 4 + 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
      out.resize(size);
      PCRE2_SIZE len = size;
      const int rc = pcre2_substitute(rule.code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0, options,
                                      nullptr, match_context, reinterpret_cast<PCRE2_SPTR>(rule.replacement.data()),
                                      rule.replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc >= 0) {
        out.resize(len);
        return true;
      }
      if (rc == PCRE2_ERROR_NOMEMORY) {
        size = len;  // the length needed, reported thanks to OVERFLOW_LENGTH
      } else if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        options |= PCRE2_NO_JIT;  // the interpreter keeps its state on the heap
      } else {
        return false;
      }
    }
    return false;
  }
};

Redactor::Redactor(const std::vector<Rule>& rules, bool jit) : impl_(std::make_unique<Impl>()) {
  impl_->match_context = pcre2_match_context_create(nullptr);
  if (!impl_->match_context) {
    impl_->complete = false;
    return;
  }
  pcre2_set_match_limit(impl_->match_context, kMatchLimit);
  pcre2_set_depth_limit(impl_->match_context, kDepthLimit);
  for (const auto& rule : rules) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern.data()), rule.pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) {
      impl_->complete = false;
      continue;
    }
    if (jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs the rule
    impl_->rules.push_back({code, rule.replacement});
  }
}

Redactor::~Redactor() = default;

std::string Redactor::apply(std::string_view text) const {
  if (!impl_->complete) return std::string(kRedactionFailed);
  std::string current(text);
  std::string next;
  for (const auto& rule : impl_->rules) {
    if (!impl_->substitute(rule, current, next)) return std::string(kRedactionFailed);
    current.swap(next);
  }
  return current;
}

namespace {

// Key names whose values people choose (they may hold blanks and any punctuation), keys of
// machine-made tokens (no blanks), and keys of URL signatures, which are secret only as query
// values ("sig=", "signature="; a "signature:" in prose is no credential). Short names start a
// word, so "spin: 3" keeps its number.
constexpr std::string_view kChosenSecretKeys = R"(pass(?:wd|word|phrase)|pwd|secret|credentials?|private[_\-]?key)";
constexpr std::string_view kTokenKeys =
    R"(access_?token|refresh_?token|token|code|api[_\-]?key|session(?:_?id)?|(?<![A-Za-z0-9])(?:pin|otp|sid))";
constexpr std::string_view kSignatureKeys = R"((?<![A-Za-z0-9])sig|signature)";

// A pattern for the value after one of `keys` (the key optionally quoted, also with an escaped
// quote inside another JSON string) and ":" or "=" (only "=" when `query_only`), taken whole as
// its syntax delimits it: a string in double quotes up to its closing quote (escaped quotes
// included), the same string inside another JSON string (\"...\"), a string in single quotes,
// or an unquoted value. An unquoted value people chose (`chosen`) runs, after ":" (a header), to
// the end of the line and, after "=" (a query or form value), to the next "&"; a token's runs to
// a blank, a quote, "&", ",", ";" or "}". Group 1 keeps the key, the separator and the opening
// quote, so the replacement "${1}[redacted]" leaves a closing quote where it was. The key is
// matched once and the value's form chosen by the opening quote found (groups 3 to 5).
std::string keyed_value_pattern(std::string_view keys, bool query_only, bool chosen) {
  const std::string_view separator = query_only ? "=()" : "(?:(:)|=)";  // group 2: a header's colon
  const std::string_view unquoted = chosen ? "(?(2).+|[^&]+)" : R"([^"'&\s,;}]+)";
  return fmt::format(
      R"((?i)((?:{})(?:\\*["'])?\s*{}\s*(?:(")|(\\")|(')|(?!["']|\\")))(?(3)(?:[^"\\]|\\.)*+|(?(4)(?:[^"\\]|\\\\\\"|\\\\|\\[^"\\])*+|(?(5)(?:[^'\\]|\\.)*+|{}))))",
      keys, separator, unquoted);
}

}  // namespace

const std::vector<Redactor::Rule>& redaction_rules() {
  static const std::vector<Redactor::Rule>& rules = *new std::vector<Redactor::Rule>{
      {R"re((?i)(bearer\s+)[A-Za-z0-9\-._~+/]+=*)re", "${1}[token]"},
      // Any other scheme of an Authorization header ("Basic <base64>", "Digest ...", a bare key).
      {R"re((?i)(authorization"?\s*[:=]\s*"?(?:[A-Za-z][A-Za-z0-9\-]*\s+)?+)(?!\[token\])[^"\s,}]+)re", "${1}[token]"},
      // A cookie header carries every cookie of the site up to the end of its value.
      {R"re((?i)((?:set-)?cookie"?\s*[:=]\s*"?)[^"]+)re", "${1}[redacted]"},
      // Passwords, secrets, tokens, codes, keys, sessions and URL signatures, each value whole.
      {keyed_value_pattern(kChosenSecretKeys, false, true), "${1}[redacted]"},
      {keyed_value_pattern(kTokenKeys, false, false), "${1}[redacted]"},
      {keyed_value_pattern(kSignatureKeys, true, false), "${1}[redacted]"},
      // Bare JSON web tokens: two base64url parts that start like a JSON object, and a signature.
      {R"re(\beyJ[A-Za-z0-9_\-]{4,}\.eyJ[A-Za-z0-9_\-]{4,}\.[A-Za-z0-9_\-]*)re", "[token]"},
      // User names and passwords inside URLs ("https://user:pass@host"), before the e-mail rule
      // takes "pass@host" for an address.
      {R"re((?i)(\b[a-z][a-z0-9+.\-]*://)[^\s/?#@]+@)re", "${1}[redacted]@"},
      // Query strings of web addresses: signed download links carry their credentials there.
      {R"re((?i)(\bhttps?://[^\s?#]*\?)[^\s#]+)re", "${1}[redacted]"},
      {R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re", "[email]"},
      {R"re(\+\d[\d .]{7,14}\d)re", "[phone]"},
      {R"re(\b0\d{9,10}\b)re", "[phone]"},
      {R"re((?i)(C:\\Users\\)[^\\\s]+)re", "${1}[user]"},
      {R"re((/home/)[^/\s]+)re", "${1}[user]"},
      {R"re((?i)(orvane://[^\s?]*\?)\S+)re", "${1}[redacted]"},
  };
  return rules;
}

namespace {
std::atomic<const Redactor*> compiled_redactor{nullptr};
}  // namespace

void prepare_redaction() {
  // Never destroyed: threads may still log while the process exits.
  static const Redactor* redactor = new Redactor(redaction_rules());
  compiled_redactor.store(redactor, std::memory_order_release);
}

std::string redact(std::string_view text) {
  if (const Redactor* compiled = compiled_redactor.load(std::memory_order_acquire)) return compiled->apply(text);
  // Until then the interpreter, whose rules take a fraction of the time to make: the first
  // lines are written before the launcher's socket answers.
  static const Redactor* interpreted = new Redactor(redaction_rules(), false);
  return interpreted->apply(text);
}

// ---- the writer ----

namespace {

// Control characters other than the tab would let a message rewrite what a terminal or a
// viewer shows of the log (escape sequences, backspaces): each becomes "\xHH". CR and LF
// become a blank each, so one message stays one line.
std::string escape_controls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += fmt::format("\\x{:02X}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the eight-bit control characters (CSI among them).
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string clean_message(std::string_view message) {
  std::string text = escape_controls(to_utf8_lossy(message));
  if (text.size() > kMaxLogMessageBytes) {
    std::size_t cut = kMaxLogMessageBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // stay on a character start
    text.resize(cut);
    text += "\xE2\x80\xA6[cut]";
  }
  return redact(text);
}

// Appends the whole of `bytes`; a failed write loses this line only.
void append_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True when the file already ends with the cut line, so every later line of the day is dropped.
bool ends_with_cut_line(int fd, off_t size) {
  const std::size_t tail = kLogCutLineEnd.size();
  if (size < static_cast<off_t>(tail)) return false;
  std::string last(tail, '\0');
  const ssize_t n = ::pread(fd, last.data(), tail, size - static_cast<off_t>(tail));
  return n == static_cast<ssize_t>(tail) && last == kLogCutLineEnd;
}

SystemTime mtime_of(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// "launcher-YYYY-MM-DD.log", the only name the writer gives its files.
bool is_log_file_name(std::string_view name) {
  constexpr std::string_view prefix = "launcher-", suffix = ".log";
  if (name.size() != prefix.size() + 10 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view date = name.substr(prefix.size(), 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

void delete_old_files(const fs::path& folder, SystemTime cutoff) {
  // The folder itself is not followed when it is a symbolic link: the files there are not ours.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_log_file_name(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // folders, symbolic links and the like stay
    if (mtime_of(st) < cutoff) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

void LogWriter::init(const fs::path& folder, std::shared_ptr<platform::Clock> clock) {
  if (!clock) clock = platform::system_clock();
  if (!folder.empty()) {
    (void)ensure_dir(folder);
    delete_old_files(folder, clock->now_utc() - kLogRetention);
  }
  auto guard = mutex_.lock();
  if (!guard) return;
  folder_ = folder.empty() ? std::nullopt : std::optional<fs::path>(folder);
  clock_ = std::move(clock);
  ever_set_.store(true, std::memory_order_release);
}

void LogWriter::write(std::string_view level, std::string_view target, std::string_view message) noexcept {
  if (!ever_set_.load(std::memory_order_acquire)) return;
  try {
    const std::string text = clean_message(message);
    auto guard = mutex_.lock();
    if (!guard || !folder_) return;
    // One reading of the clock gives both the line's time and the day's file.
    const SystemTime now = clock_->now_utc();
    std::string line = format_rfc3339_utc(now);
    line.append(" [").append(level).append("] ").append(target).append(": ").append(text).append("\n");
    const fs::path file = *folder_ / ("launcher-" + utc_date_text(now) + ".log");

    const auto open_day_file = [&] {
      return ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kPrivateFileMode);
    };
    int fd = open_day_file();
    if (fd < 0 && errno == ENOENT) {
      // The folder was removed while the program runs: make it again rather than log nothing
      // until the next start.
      (void)ensure_dir(*folder_);
      fd = open_day_file();
    }
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);  // a pipe or a device in place of the day's file gets nothing
      return;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Only a file within one longest line of the cap can have been cut already.
    const bool near_cap = size + kMaxLogMessageBytes + 1024 > kMaxLogFileBytes;
    if (!near_cap || !ends_with_cut_line(fd, st.st_size)) {
      if (size + line.size() <= kMaxLogFileBytes) {
        append_all(fd, line);
      } else {
        append_all(fd, format_rfc3339_utc(now) + " [warn] core: " + std::string(kLogCutLineEnd));
      }
    }
    ::close(fd);
  } catch (...) {
    // Logging never fails its caller. A holder that threw has poisoned the lock on the way out.
  }
}

LogWriter& process_log() {
  // Never destroyed: threads may still log while the process exits.
  static LogWriter* writer = new LogWriter;
  return *writer;
}

void init_logging(const fs::path& folder, std::shared_ptr<platform::Clock> clock) {
  process_log().init(folder, std::move(clock));
}

void log(std::string_view level, std::string_view target, std::string_view message) {
  process_log().write(level, target, message);
}

nlohmann::json platform_log_write(std::string_view level, std::string_view message) {
  const bool known = level == "info" || level == "warn" || level == "debug" || level == "error";
  log(known ? level : "info", "ui", message);
  return nullptr;
}

}  // namespace orvane
