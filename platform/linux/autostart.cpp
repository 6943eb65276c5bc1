/*
 * Manages the desktop entry that starts the program at login, and converts program paths to and
 * from its Exec syntax. The file's place comes from the environment once, when the entry object is
 * made; without one, reading gives an empty result, writing fails and removing succeeds. Writing
 * rebuilds the file from scratch but carries over the lines that switch autostart on or off.
 * quote_exec_argument and exec_line_program are inverses for a single non-empty argument.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/posix_util.h"

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kGroup = "[Desktop Entry]";

// Together with the process id this gives each replace_file call in the process its own temporary
// name, also across threads.
std::atomic<unsigned long> g_temp_counter{0};

// A carriage return is stripped at the end only, so files with CRLF line ends parse too.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_switch_key(std::string_view key) { return key == "Hidden" || key == "X-GNOME-Autostart-enabled"; }

// The file's lines of the "[Desktop Entry]" group that matter here.
struct Parsed {
  std::optional<std::string> exec;
  bool switched_off = false;
  std::vector<std::string> switch_lines;  // verbatim
};

// The first Exec line wins, while a single switch line that says off is enough, whatever later
// lines say. Keys and values are compared with exact case.
Parsed parse(const std::string& text) {
  Parsed out;
  std::istringstream lines(text);
  bool in_group = false;
  for (std::string line; std::getline(lines, line);) {
    const std::string_view trimmed = trim_blanks(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (trimmed.front() == '[') {
      // Any other group header ends the group, so Exec lines of desktop actions are ignored.
      in_group = trimmed == kGroup;
      continue;
    }
    if (!in_group) continue;
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_blanks(trimmed.substr(0, eq));
    const std::string_view value = trim_blanks(trimmed.substr(eq + 1));
    if (key == "Exec") {
      if (!out.exec) out.exec = std::string(value);
    } else if (is_switch_key(key)) {
      out.switch_lines.emplace_back(trim_blanks(line));
      if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
        out.switched_off = true;
      }
    }
  }
  return out;
}

// mkdir -p; 0 or the errno of the step that failed.
int make_dirs(const fs::path& dir) {
  // Tries the folder itself first and climbs only on ENOENT. With "~/.config" missing, creating
  // "autostart" fails, the recursion makes ".config", and the second mkdir then succeeds.
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  int err = errno;
  struct stat st {};
  if (err == EEXIST) return (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : ENOTDIR;
  if (err != ENOENT) return err;
  const fs::path parent = dir.parent_path();
  // Ends the recursion at the root, which is its own parent, or at the start of a relative path.
  if (parent.empty() || parent == dir) return err;
  if (int perr = make_dirs(parent); perr != 0) return perr;
  if (::mkdir(dir.c_str(), 0700) == 0) return 0;
  err = errno;
  // Another process may have made the folder between the two attempts; that counts as success.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Replaces `target` with `bytes` through a new file beside it and a rename; 0 or an errno.
int replace_file(const fs::path& target, std::string_view bytes) {
  // The temporary file must be in the target's folder, since rename cannot cross file systems.
  const fs::path temp = target.parent_path() / (target.filename().native() + ".tmp-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(g_temp_counter.fetch_add(1)));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  // write may take only part of the bytes, so the loop goes on with the rest; EINTR repeats the
  // same piece.
  for (std::string_view rest = bytes; !rest.empty() && err == 0;) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that a crash should not leave the new name on an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  // Flushes the rename itself, as far as possible: the new content is already in place, so a
  // failure here is not reported.
  const int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

class XdgAutostartEntry final : public AutostartEntry {
 public:
  explicit XdgAutostartEntry(std::optional<fs::path> file) : file_(std::move(file)) {}

  AutostartReading read() const override {
    if (!file_) return {};
    auto text = linux_util::read_whole_file(*file_);
    if (!text) return {};
    Parsed parsed = parse(*text);
    return AutostartReading{.exec = std::move(parsed.exec), .switched_off = parsed.switched_off};
  }

  // The exec text goes in verbatim, so the caller must quote it beforehand. Failures before the
  // file is touched are reported as the open step, later ones as the write step.
  std::expected<void, AutostartWriteError> write(std::string_view exec) override {
    using Step = AutostartWriteError::Step;
    if (!file_) {
      return std::unexpected(
          AutostartWriteError{Step::open, std::make_error_code(std::errc::no_such_file_or_directory)});
    }
    if (int err = make_dirs(file_->parent_path()); err != 0) {
      return std::unexpected(AutostartWriteError{Step::open, std::error_code(err, std::generic_category())});
    }
    std::string content = "[Desktop Entry]\nType=Application\nName=orvane\nExec=";
    content += exec;
    content += '\n';
    // Keeps a user's choice to switch the entry off; the old file has to be read before it is
    // replaced.
    if (auto old = linux_util::read_whole_file(*file_)) {
      for (const auto& line : parse(*old).switch_lines) content += line + '\n';
    }
    if (int err = replace_file(*file_, content); err != 0) {
      return std::unexpected(AutostartWriteError{Step::write, std::error_code(err, std::generic_category())});
    }
    return {};
  }

  std::error_code remove() override {
    // A file that is already gone counts as removed.
    if (!file_ || ::unlink(file_->c_str()) == 0 || errno == ENOENT) return {};
    return std::error_code(errno, std::generic_category());
  }

 private:
  std::optional<fs::path> file_;
};

}  // namespace

std::optional<fs::path> xdg_autostart_file(const Environment& env) {
  // An empty or relative XDG_CONFIG_HOME is ignored in favour of HOME.
  if (auto xdg = env.get("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "autostart" / "orvane.desktop";
  }
  if (auto home = env.get("HOME"); home && !home->empty())
    return fs::path(*home) / ".config" / "autostart" / "orvane.desktop";
  return std::nullopt;
}

std::unique_ptr<AutostartEntry> xdg_autostart_entry(const Environment& env) {
  return std::make_unique<XdgAutostartEntry>(xdg_autostart_file(env));
}

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      // Inside the quotes these four are escaped with a backslash, and every backslash is then
      // doubled once more by the string-value escape: \" becomes \\" and so on.
      case '"':
        out += "\\\\\"";
        break;
      case '`':
        out += "\\\\`";
        break;
      case '$':
        out += "\\\\$";
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        // A percent sign starts a field code in Exec, so a literal one is doubled: "100%" becomes
        // "100%%".
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Undoes the layers in reverse order of quoting. A backslash in a path is written as four: the
// first pass leaves two, the quote handling one. Arguments after the program are ignored.
std::optional<std::string> exec_line_program(std::string_view exec) {
  // The string value's own escapes first (\s, \n, \t, \r, \\), then the quoting of the argument.
  std::string value;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    // A lone backslash at the very end has nothing to escape and is kept.
    if (exec[i] != '\\' || i + 1 == exec.size()) {
      value.push_back(exec[i]);
      continue;
    }
    const char next = exec[++i];
    value.push_back(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
  }
  std::string program;
  std::size_t i = 0;
  while (i < value.size() && value[i] == ' ') ++i;
  if (i < value.size() && value[i] == '"') {
    for (++i;; ++i) {
      // A quote that is never closed gives no program at all.
      if (i >= value.size()) return std::nullopt;
      if (value[i] == '"') break;
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      program.push_back(value[i]);
    }
  } else {
    for (; i < value.size() && value[i] != ' '; ++i) program.push_back(value[i]);
  }
  std::string out;
  for (std::size_t k = 0; k < program.size(); ++k) {
    out.push_back(program[k]);
    // Skips the second of a doubled percent sign; a single one stays as it is.
    if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace orvane::platform
