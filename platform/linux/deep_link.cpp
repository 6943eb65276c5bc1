/*
 * Makes the program the desktop's handler for its URL schemes, by means of a desktop entry in the
 * user's data folder and a line in mimeapps.list. The functions in desktop_entry only build and
 * edit text; DesktopDeepLinks finds the folders, reads the old text and passes the new text to
 * write_if_changed, which replaces the file by a rename. Registering writes the entry before the
 * list names it. Removing a leftover deletes the entry first and then takes its name out of the
 * list.
 */
#include "platform/deep_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "platform/autostart.h"
#include "platform/linux/posix_util.h"
#include "platform/self_exe.h"

namespace orvane::platform {

namespace desktop_entry {

namespace {

// Decodes each sequence to its code point, so that well-formed bits with a forbidden value are
// refused too. The bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and passes.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra bytes after the lead byte. With two bytes left and a three-byte
    // lead, 2 <= 2 refuses it before s[i + k] could run past the end.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length, indexed by extra. C0 80 decodes to 0, below
    // 0x80, so this overlong form is refused, as are surrogates and values above 0x10FFFF.
    const char32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Carriage returns are stripped as well, so headers and keys in a file with CRLF line ends still
// match.
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

Result<std::string> exec_line(const std::filesystem::path& exe) {
  const std::string& text = exe.native();
  if (text.empty() || !is_utf8(text)) {
    return std::unexpected(AppError{codes::kSystem, "the program path is not UTF-8 text"});
  }
  // Quoting of one Exec argument: inside double quotes, " ` $ and \ take a backslash; a
  // literal percent sign is doubled.
  std::string quoted = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      return std::unexpected(AppError{codes::kSystem, "the program path holds a control character"});
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    // A single % in the path would be read as the start of a field code such as %u.
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  // %u stays outside the quotes, because field codes are not to be used inside a quoted argument.
  quoted += "\" %u";
  // The value is a desktop-entry string too, whose own escape for a backslash applies on top.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

// The path is checked first, so a bad one fails before any text is built. Each scheme ends in a
// semicolon: a and b give x-scheme-handler/a;x-scheme-handler/b;.
Result<std::string> desktop_file(const std::filesystem::path& exe, const std::vector<std::string>& schemes) {
  ORVANE_ASSIGN_OR_RETURN(auto exec, exec_line(exe));
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=orvane\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={}\n",
      exec, mime);
}

namespace {

// A final newline yields no extra line: "a\n" gives one line, "a\n\n" gives "a" and an empty one.
// Joining with a newline after each line therefore restores the text, plus a final newline if it
// had none.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Leaves one line for mime in the group: the first existing one is replaced where it stands and
// later ones are dropped; without one, the entry goes to the end of the group, and without the
// group both are appended. Applying it to its own result changes nothing.
std::string set_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file_name) {
  std::vector<std::string> lines = split_lines(mimeapps);
  const std::string entry = fmt::format("{}={};", mime, desktop_file_name);

  std::optional<std::size_t> header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trim(lines[i]) == "[Default Applications]") {
      header = i;
      break;
    }
  }
  if (!header) {
    std::string out(mimeapps);
    // Without this the header would be glued to an unfinished last line.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += "[Default Applications]\n" + entry + "\n";
    return out;
  }

  std::vector<std::string> out_lines;
  bool placed = false;
  bool in_group = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (i == *header) {
      in_group = true;
      out_lines.push_back(lines[i]);
      continue;
    }
    // The next header closes the group. If the type has not turned up by then, its entry goes
    // directly above this header.
    if (in_group && !t.empty() && t.front() == '[') {
      if (!placed) {
        out_lines.push_back(entry);
        placed = true;
      }
      in_group = false;
    }
    if (in_group && !t.starts_with("#")) {
      const auto eq = t.find('=');
      // The whole key is compared with blanks trimmed, so "x-scheme-handler/orvane = a" matches
      // and "x-scheme-handler/orvanex=a" does not.
      if (eq != std::string::npos && trim(std::string_view(t).substr(0, eq)) == mime) {
        if (!placed) {
          out_lines.push_back(entry);
          placed = true;
        }
        continue;  // the old entry for this type goes
      }
    }
    out_lines.push_back(lines[i]);
  }
  if (!placed) {
    // The group runs to the end of the file: add after its last entry (before trailing blanks).
    std::size_t at = out_lines.size();
    while (at > *header + 1 && trim(out_lines[at - 1]).empty()) --at;
    // Lines up to the header were copied one for one, so *header is a valid index in out_lines
    // too. With the header at 0, one entry and one blank line, the position goes from 3 to 2.
    out_lines.insert(out_lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
  }
  std::string out;
  for (const auto& l : out_lines) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

// Takes one desktop file out of the type's list and keeps other programs named beside it.
std::string remove_default_handler(std::string_view mimeapps, std::string_view mime,
                                   std::string_view desktop_file_name) {
  const std::vector<std::string> lines = split_lines(mimeapps);
  std::string out;
  bool in_group = false;
  bool changed = false;
  for (const auto& line : lines) {
    const std::string t = trim(line);
    // Judged anew at each header, so keys of the same name in other groups, such as [Added
    // Associations], stay.
    if (!t.empty() && t.front() == '[') in_group = t == "[Default Applications]";
    const auto eq = t.find('=');
    if (in_group && !t.starts_with("#") && eq != std::string::npos && trim(std::string_view(t).substr(0, eq)) == mime) {
      std::string kept;
      bool named = false;
      std::string_view value = std::string_view(t).substr(eq + 1);
      while (!value.empty()) {
        const auto semi = value.find(';');
        const std::string item = trim(value.substr(0, semi));
        // The last item may lack its semicolon; then the rest is taken as the item and the loop
        // ends.
        value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
        if (item == desktop_file_name) {
          named = true;
        } else if (!item.empty()) {
          kept += item + ";";
        }
      }
      // Only a line naming this program is rewritten. "x.desktop;other.desktop" without x.desktop
      // becomes "other.desktop;", and a line left with no items is dropped.
      if (named) {
        changed = true;
        if (!kept.empty()) out += std::string(mime) + "=" + kept + "\n";
        continue;
      }
    }
    out += line + "\n";
  }
  // Without a match the input is returned byte for byte; the rebuilt text could differ by a final
  // newline and cause a needless write.
  return changed ? out : std::string(mimeapps);
}

}  // namespace desktop_entry

namespace {

using orvane::system_error_errno;

// Replaces `path` with `text` through a temporary file beside it; nothing is written when the
// file already holds exactly that text.
Status write_if_changed(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // When the text is equal the file keeps its own mode, and the mode argument has no effect.
  if (auto old = linux_util::read_whole_file(path); old && *old == text) return {};
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep names apart between processes and threads. Being in the
  // same folder keeps the rename within one filesystem.
  const auto tmp =
      path.parent_path() / fmt::format(".{}.tmp-{}-{}", path.filename().string(), ::getpid(), counter.fetch_add(1));
  // O_EXCL fails if the name exists already, so no other file is overwritten. The mode is still
  // reduced by the umask.
  linux_util::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return std::unexpected(system_error_errno(fmt::format("create {}", tmp.string()), errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since unlink may change errno.
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(system_error_errno("write", e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(system_error_errno("flush", e));
  }
  fd.reset();
  // rename swaps the file in one step: a reader finds the old text or the new, never a part.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(system_error_errno(fmt::format("replace {}", path.string()), e));
  }
  return {};
}

// An empty or relative value counts as unset, and the fallback below HOME is used: HOME=/home/u
// gives /home/u/.config. Nothing is returned when HOME is missing or empty as well.
std::optional<std::filesystem::path> xdg_dir(const Environment& env, std::string_view var, std::string_view fallback) {
  if (auto v = env.get(var); v && !v->empty() && std::filesystem::path(*v).is_absolute())
    return std::filesystem::path(*v);
  if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home) / fallback;
  return std::nullopt;
}

// URL schemes ignore case. Only A to Z are folded, so the locale has no influence.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

class DesktopDeepLinks final : public DeepLinks {
 public:
  DesktopDeepLinks(std::shared_ptr<Environment> env, std::string desktop_id, std::filesystem::path exe,
                   std::vector<std::string> schemes, std::vector<std::string> start_args)
      : env_(std::move(env)),
        desktop_id_(std::move(desktop_id)),
        exe_(std::move(exe)),
        schemes_(std::move(schemes)),
        start_args_(std::move(start_args)) {}

  // May be called once per scheme and repeated. If the list cannot be updated, the error is
  // returned but the desktop entry already written stays.
  Status register_scheme(std::string_view scheme) override {
    auto data = xdg_dir(*env_, "XDG_DATA_HOME", ".local/share");
    auto config = xdg_dir(*env_, "XDG_CONFIG_HOME", ".config");
    if (!data || !config) return std::unexpected(AppError{codes::kSystem, "neither XDG_DATA_HOME nor HOME is set"});
    // The entry is written whole on each call, so earlier schemes are remembered here; otherwise a
    // second call would drop the first from MimeType.
    if (std::find(registered_.begin(), registered_.end(), scheme) == registered_.end()) {
      registered_.emplace_back(scheme);
    }

    const auto apps = *data / "applications";
    std::error_code ec;
    std::filesystem::create_directories(apps, ec);
    if (ec) return std::unexpected(system_error_errno(fmt::format("create {}", apps.string()), ec.value()));
    ORVANE_ASSIGN_OR_RETURN(auto entry, desktop_entry::desktop_file(exe_, registered_));
    const std::string file_name = desktop_id_ + ".desktop";
    ORVANE_TRY(write_if_changed(apps / file_name, entry, 0644));

    std::filesystem::create_directories(*config, ec);
    if (ec) return std::unexpected(system_error_errno(fmt::format("create {}", config->string()), ec.value()));
    const auto list = *config / "mimeapps.list";
    std::string old;
    mode_t mode = 0644;
    struct stat st {};
    // lstat does not follow a link, so a linked list is refused here; the rename would replace the
    // link itself. If lstat fails, the list is taken as missing and starts empty.
    if (::lstat(list.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode))
        return std::unexpected(AppError{codes::kSystem, fmt::format("{} is not a file", list.string())});
      // The list is replaced by a new file, so its permission bits are carried over: 0600 stays
      // 0600.
      mode = st.st_mode & 07777;
      auto text = linux_util::read_whole_file(list);
      if (!text) return std::unexpected(system_error_errno(fmt::format("read {}", list.string()), errno ? errno : EIO));
      old = std::move(*text);
    }
    return write_if_changed(
        list, desktop_entry::set_default_handler(old, "x-scheme-handler/" + std::string(scheme), file_name), mode);
  }

  // True means the desktop entry was deleted, false that there was nothing to remove or the entry
  // is to be kept.
  Result<bool> remove_leftover_registration() override {
    auto data = xdg_dir(*env_, "XDG_DATA_HOME", ".local/share");
    auto config = xdg_dir(*env_, "XDG_CONFIG_HOME", ".config");
    if (!data || !config) return false;
    const std::string file_name = desktop_id_ + ".desktop";
    const auto entry = *data / "applications" / file_name;
    auto text = linux_util::read_whole_file(entry);
    if (!text) return false;
    std::optional<std::string> program;
    bool in_group = false;
    for (const auto& line : desktop_entry::split_lines(*text)) {
      // Other groups of a desktop file may hold Exec lines of their own; only the main group's
      // first one counts.
      if (line.starts_with("[")) in_group = line == "[Desktop Entry]";
      if (in_group && line.starts_with("Exec=")) {
        program = exec_line_program(std::string_view(line).substr(5));
        break;
      }
    }
    if (!program || !is_leftover_launcher_entry(*program, exe_)) return false;
    // ENOENT means that the entry went in the meantime, which is the wanted result.
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(system_error_errno(fmt::format("delete {}", entry.string()), errno));
    }
    const auto list = *config / "mimeapps.list";
    struct stat st {};
    // The entry is gone by now, so a list that is missing, not a regular file or unreadable does
    // not turn the result into an error.
    if (::lstat(list.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    auto old = linux_util::read_whole_file(list);
    if (!old) return true;
    std::string now = *old;
    // All schemes are taken out in memory and written once; if none named this program, the text
    // is unchanged and nothing is written.
    for (const auto& scheme : schemes_) {
      now = desktop_entry::remove_default_handler(now, "x-scheme-handler/" + scheme, file_name);
    }
    ORVANE_TRY(write_if_changed(list, now, st.st_mode & 07777));
    return true;
  }

  void on_urls(std::function<void(std::vector<std::string>)> handler) override { handler_ = std::move(handler); }

  Result<std::vector<std::string>> current_urls() override {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < start_args_.size(); ++i) {
      const std::string& a = start_args_[i];
      const auto colon = a.find(':');
      if (colon == std::string::npos) continue;
      const std::string_view scheme(a.data(), colon);
      for (const auto& s : schemes_) {
        if (ascii_iequal(scheme, s)) {
          urls.push_back(a);
          break;
        }
      }
    }
    return urls;
  }

 private:
  std::shared_ptr<Environment> env_;
  std::string desktop_id_;
  std::filesystem::path exe_;
  // The schemes looked for in the start arguments and cleaned out of the list; registered_ holds
  // just those given to register_scheme so far.
  std::vector<std::string> schemes_;
  std::vector<std::string> start_args_;
  std::vector<std::string> registered_;
  std::function<void(std::vector<std::string>)> handler_;
};

}  // namespace

std::unique_ptr<DeepLinks> desktop_deep_links(std::shared_ptr<Environment> env, std::string desktop_id,
                                              std::filesystem::path exe, std::vector<std::string> schemes,
                                              std::vector<std::string> start_args) {
  return std::make_unique<DesktopDeepLinks>(std::move(env), std::move(desktop_id), std::move(exe), std::move(schemes),
                                            std::move(start_args));
}

}  // namespace orvane::platform
