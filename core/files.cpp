/*
 * Reads, writes, parses and retires the files the program stores. Writes go to a temporary file
 * that then takes the target's place, so a reader sees the old content or the new, not a part.
 * Reads are bounded in size and tell a missing file (an empty optional) from a failed read (an
 * error). On top of these, set_aside_before_replacing moves a file that cannot be used out of the
 * way before a caller overwrites it, and a file that merely cannot be read at the moment is left
 * alone.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

// With the process id this makes temporary names distinct between threads and processes. Only
// uniqueness matters, so relaxed order is enough.
std::atomic<std::uint64_t> g_temp_counter{0};

// stat follows links, so a link to a folder counts as a folder.
bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: returns 0 or the errno of the step that failed.
int make_dirs(const fs::path& p, mode_t mode) {
  // Tries the full path first, so an existing folder costs little. With only /a present, /a/b/c
  // fails with ENOENT, the recursion makes /a/b, and the second mkdir makes c.
  if (::mkdir(p.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return is_dir(p) ? 0 : EEXIST;
  if (err != ENOENT) return err;
  const fs::path parent = p.parent_path();
  // Ends the recursion at the root or at a single relative name, where no parent is left to make.
  if (parent.empty() || parent == p) return err;
  if (int perr = make_dirs(parent, mode); perr != 0) return perr;
  if (::mkdir(p.c_str(), mode) == 0) return 0;
  err = errno;
  if (err == EEXIST && is_dir(p)) return 0;  // made by someone else meanwhile
  return err;
}

template <typename Json>
Result<std::string> pretty(const Json& value) {
  // dump throws on a string that is not valid UTF-8; callers expect an error value instead.
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return fail(json_error("serialize", e.what()));
  }
}

}  // namespace

// Returns 0 or an errno, leaving the caller to name the context. A write may take only part of the
// bytes, so the loop continues with the rest.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The mode applies to the folders made here, parents included; an existing folder keeps its own.
Status ensure_dir(const fs::path& path, mode_t mode) {
  if (int err = make_dirs(path, mode); err != 0) return fail(io_error_errno("create " + path_text(path), err));
  return {};
}

Status check_stored_file_size(const fs::path& target, std::uint64_t bytes) {
  if (bytes <= kMaxStoredFileBytes) return {};
  return fail(io_error_text(
      "write " + path_text(target),
      fmt::format("{} bytes, more than the {} bytes a stored file may hold", bytes, kMaxStoredFileBytes)));
}

// The order matters: write, flush, close, rename, then flush the folder. Renaming before the flush
// could leave an empty or partial target after a power loss. An error from the folder flush comes
// when the new content is already in place, so failure does not prove that the old file is still
// there.
Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  // A file its readers would refuse must not replace one they can read.
  ORVANE_TRY(check_stored_file_size(target, bytes.size()));
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    ORVANE_TRY(ensure_dir(parent));
  }

  std::string name = target.filename().native();
  if (name.empty()) name = "file";
  name += fmt::format(".tmp-{}-{}", ::getpid(), g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  // In the target's own folder, because rename cannot move a file across file systems.
  const fs::path temp = parent.empty() ? fs::path(name) : parent / name;

  // O_EXCL refuses a name that already exists, links included, instead of writing into it.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) {
    const int err = errno;
    return fail(io_error_errno("create " + path_text(temp), err));
  }

  auto give_up = [&](std::string_view context, int err, bool close_it) {
    // After a close that failed the descriptor must not be closed again: its number may already
    // belong to a file opened by another thread.
    if (close_it) ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error_errno(context, err));
  };

  if (int err = write_all(fd, bytes); err != 0) return give_up("write", err, true);
  if (::fsync(fd) != 0) return give_up("flush", errno, true);
  // A failed close may be the first report of a failed write-back on some file systems.
  if (::close(fd) != 0) return give_up("flush", errno, false);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return give_up("replace " + path_text(target), err, false);
  }

  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    return fail(io_error_errno("flush " + path_text(folder), err));
  }
  const int synced = ::fsync(dfd);
  const int err = synced != 0 ? errno : 0;
  ::close(dfd);
  // Some file systems cannot flush a folder at all; the rename is then as safe as it gets.
  if (synced != 0 && err != EINVAL) return fail(io_error_errno("flush " + path_text(folder), err));
  return {};
}

Result<std::string> to_pretty_json(const nlohmann::json& value) { return pretty(value); }
Result<std::string> to_pretty_json(const nlohmann::ordered_json& value) { return pretty(value); }

Status write_json_pretty(const fs::path& target, const nlohmann::json& value) {
  ORVANE_ASSIGN_OR_RETURN(auto text, to_pretty_json(value));
  return write_file_atomic(target, text);
}

Status write_json_pretty(const fs::path& target, const nlohmann::ordered_json& value) {
  ORVANE_ASSIGN_OR_RETURN(auto text, to_pretty_json(value));
  return write_file_atomic(target, text);
}

Result<std::optional<std::string>> read_file_bytes(const fs::path& path, std::uint64_t max_bytes) {
  // Without blocking: a named pipe or a device in place of a stored file must not hold the
  // caller in open() or read() for ever. For a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return fail(io_error_errno("read " + path_text(path), err));
  }
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(io_error_errno("read " + path_text(path), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(io_error_text("read " + path_text(path), kNotARegularFile));
  }
  const auto too_large = [&] {
    ::close(fd);
    return fail(io_error_text("read " + path_text(path), fmt::format("larger than {} bytes", max_bytes)));
  };
  // Checked before reserve, so an oversized file does not cause a large allocation.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(io_error_errno("read " + path_text(path), err));
    }
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is passed by at most one buffer before the read gives up.
    if (out.size() > max_bytes) return too_large();  // grew while being read
  }
  ::close(fd);
  return out;
}

Result<nlohmann::json> parse_json_of(const fs::path& path, std::string_view bytes, JsonLimits limits) {
  auto value = parse_json_strict(bytes, limits);
  if (!value) return fail(json_error("parse " + path_text(path), value.error().message));
  return value;
}

Result<std::optional<nlohmann::json>> read_json_file(const fs::path& path, JsonLimits limits) {
  ORVANE_ASSIGN_OR_RETURN(auto bytes, read_file_bytes(path));
  // Only a missing file gives an empty optional; a file of zero bytes still goes to the parser.
  if (!bytes) return std::nullopt;
  return parse_json_of(path, *bytes, limits);
}

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (*bytes && !is_valid_utf8(**bytes)) {
    return fail(io_error_text("read " + path_text(path), "stream did not contain valid UTF-8"));
  }
  return bytes;
}

namespace {

// UTC with a resolution of one second, so two files set aside within a second can get the same
// stamp.
std::string aside_stamp(const platform::Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now_utc());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// Depends on the wording used by read_file_bytes. "read /a: Permission denied (os error 13)" is
// transient; "read /a: larger than 10 bytes" has no number and is not. Rewording those messages
// changes which files get set aside.
bool is_transient_read_failure(const AppError& error) {
  // Only the system's own refusals carry an error number; see read_file_bytes.
  return error.message.starts_with("read ") && error.message.find(" (os error ") != std::string::npos;
}

Result<fs::path> set_aside_unusable_file(const fs::path& file, std::string_view reason, const platform::Clock& clock) {
  const std::string base = file.filename().string() + ".corrupt-" + aside_stamp(clock);
  fs::path target = file.parent_path() / base;
  std::error_code ec;
  // A taken name is skipped because rename would replace the file there: first the base name, then
  // base-2, base-3. symlink_status also sees a link whose target is gone.
  for (int n = 2; fs::symlink_status(target, ec).type() != fs::file_type::not_found; ++n) {
    target = file.parent_path() / fmt::format("{}-{}", base, n);
  }
  fs::rename(file, target, ec);
  if (ec) {
    log("warn", "core",
        fmt::format("{}: {}; it could not be kept aside: {}", path_text(file.filename()), reason, os_error_text(ec)));
    return fail(io_error("rename " + path_text(file), ec));
  }
  log("warn", "core",
      fmt::format("{}: {}; kept as {}", path_text(file.filename()), reason, path_text(target.filename())));
  return target;
}

namespace detail {

StoredBytes read_stored_bytes(const fs::path& path) {
  StoredBytes out;
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // The difference decides the file's fate: set_aside_before_replacing moves an unusable file
    // and leaves an unreadable_now one in place. A missing file takes neither branch and keeps the
    // initial state.
    out.state = is_transient_read_failure(bytes.error()) ? StoredState::unreadable_now : StoredState::unusable;
    out.error = std::move(bytes.error());
  } else if (*bytes) {
    out.state = StoredState::usable;
    out.bytes = std::move(**bytes);
  }
  return out;
}

void warn_stored_file(std::string_view what, const AppError& error) {
  log("warn", "core", fmt::format("{}{}", what, error.display()));
}

}  // namespace detail

Status set_aside_before_replacing(const fs::path& file, const std::function<Status(std::string_view bytes)>& check,
                                  const platform::Clock& clock) {
  // Turns the check's Status into the value-carrying result the reader expects; the true itself
  // has no meaning.
  auto usable = [&check](std::string_view bytes) -> Result<bool> {
    ORVANE_TRY(check(bytes));
    return true;
  };
  auto got = read_stored_file(file, usable, "");
  if (got.state != StoredState::unusable) return {};
  // If the move fails the error goes to the caller, who can then refrain from overwriting the only
  // copy.
  ORVANE_TRY(set_aside_unusable_file(file, "cannot be used (" + got.error->display() + ")", clock));
  return {};
}

// Deletes without looking first, so a file removed by someone else meanwhile still counts as
// success. A link is removed itself, not its target.
Status remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return {};
  return fail(io_error_errno("delete " + path_text(path), err));
}

// Accepts 1 to 64 bytes. Without separators, "." or "..", an id stays a single name below its
// parent folder: "a.b" passes, "a..b" and "a/b" do not.
bool is_valid_app_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id.find("..") != std::string_view::npos) return false;
  // Explicit ASCII ranges do not depend on the locale, and they refuse the bytes of non-ASCII
  // letters.
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvane
