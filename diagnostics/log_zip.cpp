#include "diagnostics/log_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"

namespace orvane::diagnostics {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Entry attributes: DOS date 1980-01-01 (date word 0x0021) at 00:00 (time word 0), a regular
// file with mode 0644 in the upper half of the external attributes, made on Unix (so readers
// honour that mode) by a writer of format version 2.0.
constexpr uLong kDosDateTime = 0x0021UL << 16;
constexpr uLong kExternalAttributes = 0x81A40000UL;
constexpr uLong kVersionMadeBy = (3U << 8) | 20U;
constexpr int kLevel = 6;
// The general-purpose flag that marks an entry name as UTF-8.
constexpr uLong kUtf8NameFlag = 1U << 11;

// Archives are built one at a time: two asked for within the same second share a name.
std::mutex g_zip_lock;

// A moment as seconds and nanoseconds of the Unix epoch: the window may reach back further
// than the clock's own type can count.
using Moment = std::pair<std::int64_t, std::int64_t>;

struct LogFile {
  fs::path path;
  std::string entry_name;
  Moment written;
};

// The folder's regular files written at or after `cutoff`, in listing order. Links are never
// followed; a folder that cannot be listed and entries that cannot be read give nothing.
void collect(const fs::path& folder, const std::string& prefix, Moment cutoff, std::vector<LogFile>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    Moment written{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (written < cutoff) continue;
    out.push_back({it->path(), prefix + to_utf8_lossy(it->path().filename().native()), written});
  }
}

// The application's log subfolder when it may be read: a real folder (not a link) that is not
// the log folder itself.
bool usable_subfolder(const fs::path& log_dir, const fs::path& sub) {
  struct stat st {
  }, top{};
  if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (::stat(log_dir.c_str(), &top) != 0) return false;
  return !(st.st_dev == top.st_dev && st.st_ino == top.st_ino);
}

std::string zip_error_text(int code) {
  switch (code) {
    case ZIP_ERRNO:
      return os_error_text(errno);
    case ZIP_PARAMERROR:
      return "invalid parameter";
    case ZIP_BADZIPFILE:
      return "bad zip file";
    case ZIP_INTERNALERROR:
      return "internal error of the zip writer";
    default:
      return fmt::format("zip error {}", code);
  }
}

AppError zip_error(std::string_view context, int code) {
  return AppError::make(codes::kIo, fmt::format("{}: {}", context, zip_error_text(code)));
}

// The newest whole lines of a text that fit in `cap` bytes, each ended by LF, kept in a ring so
// that memory stays within `cap` however long the text is.
class TailText {
 public:
  explicit TailText(std::size_t cap) : cap_(cap) {}

  // Makes room for `bytes` (at most the cap) at once, so a text of about that size is never
  // copied into a larger buffer beside the old one. Pages stay untouched until written.
  void reserve(std::size_t bytes) { grow(std::min(bytes, cap_)); }

  // Adds one line (without its LF); the oldest lines go when it would not fit otherwise. A line
  // that does not fit alone empties the tail: the newest part of the text begins after it.
  void add(std::string_view line) {
    const std::size_t need = line.size() + 1;
    if (need > cap_) {
      restart();
      return;
    }
    while (size_ + need > cap_) drop_oldest();
    grow(size_ + need);
    put(line);
    put("\n");
  }
  // Forgets what is kept: the line being read can never be part of the newest part.
  void restart() {
    start_ = size_ = 0;
    cut_ = true;
  }
  void drop_oldest() {
    const auto [a, b] = pieces();
    std::size_t lf = a.find('\n');
    if (lf == std::string_view::npos) lf = a.size() + b.find('\n');
    start_ = (start_ + lf + 1) % buf_size_;
    size_ -= lf + 1;
    cut_ = true;
  }
  bool cut() const { return cut_; }
  std::size_t size() const { return size_; }
  // The kept text in order, in at most two pieces.
  std::pair<std::string_view, std::string_view> pieces() const {
    if (size_ == 0) return {};
    const std::string_view all(buf_.get(), buf_size_);
    const std::size_t first = std::min(size_, buf_size_ - start_);
    return {all.substr(start_, first), all.substr(0, size_ - first)};
  }

 private:
  void grow(std::size_t need) {
    if (need <= buf_size_) return;
    const std::size_t next_size = std::min(cap_, std::max({need, buf_size_ * 2, std::size_t{64 * 1024}}));
    auto next = std::make_unique_for_overwrite<char[]>(next_size);
    const auto [a, b] = pieces();
    std::copy(a.begin(), a.end(), next.get());
    std::copy(b.begin(), b.end(), next.get() + a.size());
    buf_ = std::move(next);
    buf_size_ = next_size;
    start_ = 0;
  }
  void put(std::string_view text) {
    const std::size_t at = (start_ + size_) % buf_size_;
    const std::size_t first = std::min(text.size(), buf_size_ - at);
    text.copy(buf_.get() + at, first);
    text.substr(first).copy(buf_.get(), text.size() - first);
    size_ += text.size();
  }

  std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  std::size_t buf_size_ = 0;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  bool cut_ = false;
};

// The first line of an entry whose older lines were left out.
constexpr std::string_view kLeftOutLine =
    "[earlier lines of this log left out: the archive's text limit was reached]\n";

// Reads a file line by line into its entry text: each line (a CR before its LF dropped; a last
// line without LF kept, with any CR of its own, when not empty) lossily decoded, redacted and
// ended by one LF. When the text is longer than `room`, the entry holds its newest lines that
// fit, after kLeftOutLine; a raw line longer than `budget` is never held. Nothing when the file
// cannot be read.
std::optional<TailText> read_entry_text(const fs::path& path, std::size_t room, std::size_t budget) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  TailText entry(room);
  // Redaction seldom makes text longer: room for the file as it is (up to the room left).
  entry.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::string line;
  bool skipping = false;  // inside a line longer than the budget
  auto add_line = [&](bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    entry.add(redact(to_utf8_lossy(line)));
    line.clear();
  };

  prepare_redaction();  // whole files: worth the compiled rules
  std::vector<char> buf(64 * 1024);
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (!skipping) {
        line.append(chunk.substr(0, lf));
        if (line.size() > budget) {
          // So no line held here grows past the budget, whatever the file holds.
          skipping = true;
          line.clear();
          entry.restart();
        }
      }
      if (lf == std::string_view::npos) break;
      if (!skipping) add_line(true);
      skipping = false;
      chunk.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (!skipping && !line.empty()) add_line(false);  // the last line keeps a CR of its own
  if (entry.cut()) {
    while (entry.size() > 0 && entry.size() + kLeftOutLine.size() > room) entry.drop_oldest();
  }
  return entry;
}

// An archive file made for one call: a new file under a random name beside the archive (never
// reached through a link), renamed to the archive's name once it is complete.
class NewArchive {
 public:
  ~NewArchive() {
    if (zip_ != nullptr) zipClose(zip_, nullptr);
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
  Status open(const fs::path& out) {
    std::string name = out.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(io_error_errno("create log zip", errno));
    temp_ = name;
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(io_error_errno("create log zip", err));
    }
    // The writer's own stream functions over the file made here, instead of its opening a path.
    zlib_filefunc64_def io{};
    fill_fopen64_filefunc(&io);
    io.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
    io.opaque = stream;
    zip_ = zipOpen2_64(temp_.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
    if (zip_ == nullptr) {
      std::fclose(stream);
      return fail(io_error_errno("create log zip", EIO));
    }
    return {};
  }
  zipFile zip() const { return zip_; }
  // Writes the central directory and puts the archive in place under `out`.
  Status finish(const fs::path& out) {
    errno = 0;
    const int finished = zipClose(zip_, nullptr);
    zip_ = nullptr;
    if (finished != ZIP_OK) return fail(zip_error("zip finish", finished));
    if (::rename(temp_.c_str(), out.c_str()) != 0) return fail(io_error_errno("create log zip", errno));
    temp_.clear();
    return {};
  }

 private:
  zipFile zip_ = nullptr;
  std::string temp_;
};

// The cutoff: now minus the window, which must not reach before 1601-01-01 00:00:00 UTC.
Result<Moment> cutoff_for(std::uint64_t hours, system_clock::time_point now) {
  using namespace std::chrono;
  const std::int64_t earliest = -11'644'473'600;  // 1601-01-01 in seconds of the Unix epoch
  const std::uint64_t window_hours = std::max<std::uint64_t>(hours, 1);
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  const auto whole = floor<seconds>(since_epoch);
  const std::int64_t now_s = whole.count();
  const std::int64_t now_ns = (since_epoch - whole).count();
  const std::uint64_t reach_hours = now_s < earliest ? 0 : static_cast<std::uint64_t>(now_s - earliest) / 3600;
  if (now_s < earliest || window_hours > reach_hours) {
    return fail(codes::kSystem, fmt::format("a window of {} hours reaches before 1601-01-01", window_hours));
  }
  return Moment{now_s - static_cast<std::int64_t>(window_hours) * 3600, now_ns};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const LogZip& zip) {
  out = nlohmann::ordered_json{{"path", zip.path}, {"sizeBytes", zip.sizeBytes}, {"hours", zip.hours}};
}

std::string log_zip_name(system_clock::time_point now) {
  std::time_t t = system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("report-log-{}.zip", text);
}

Result<LogZip> create_log_zip(const fs::path& log_dir, const std::optional<std::string>& app_id,
                              const fs::path& out_dir, std::uint64_t hours, system_clock::time_point now,
                              std::size_t budget) {
  std::lock_guard lock(g_zip_lock);
  ORVANE_ASSIGN_OR_RETURN(const Moment cutoff, cutoff_for(hours, now));

  std::vector<LogFile> files;
  collect(log_dir, "", cutoff, files);
  if (app_id && is_valid_app_id(*app_id) && usable_subfolder(log_dir, log_dir / *app_id)) {
    collect(log_dir / *app_id, *app_id + "/", cutoff, files);
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.written > b.written; });

  ORVANE_TRY(ensure_dir(out_dir));
  const fs::path out = out_dir / log_zip_name(now);
  NewArchive archive;
  ORVANE_TRY(archive.open(out));

  std::size_t room = budget;
  for (const auto& file : files) {
    auto entry = read_entry_text(file.path, room, budget);
    if (!entry) continue;
    // Not even the line saying what was left out fits: this file and older ones stay out.
    if (entry->cut() && kLeftOutLine.size() > room) break;

    zip_fileinfo info{};
    info.dosDate = kDosDateTime;
    info.external_fa = kExternalAttributes;
    const bool ascii = std::all_of(file.entry_name.begin(), file.entry_name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    int opened = zipOpenNewFileInZip4_64(archive.zip(), file.entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         Z_DEFLATED, kLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                         0, kVersionMadeBy, ascii ? 0 : kUtf8NameFlag, 0);
    if (opened != ZIP_OK) return fail(zip_error("zip entry", opened));
    std::size_t used = entry->size();
    std::vector<std::string_view> parts;
    if (entry->cut()) {
      parts.push_back(kLeftOutLine);  // read_entry_text left room for it
      used += kLeftOutLine.size();
    }
    const auto [older, newer] = entry->pieces();
    parts.push_back(older);
    parts.push_back(newer);
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      errno = 0;
      int written = zipWriteInFileInZip(archive.zip(), part.data(), static_cast<unsigned>(part.size()));
      if (written != ZIP_OK) return fail(zip_error("zip write", written));
    }
    if (int closed = zipCloseFileInZip(archive.zip()); closed != ZIP_OK) return fail(zip_error("zip write", closed));
    room -= used;
    // Only the newest part of this file fitted: older files are left out.
    if (entry->cut()) break;
  }
  ORVANE_TRY(archive.finish(out));

  std::error_code ec;
  std::uint64_t size = fs::file_size(out, ec);
  return LogZip{path_text(out), ec ? 0 : size, static_cast<std::uint32_t>(hours)};
}

void to_json(nlohmann::ordered_json& out, const LogText& t) {
  out = nlohmann::ordered_json{{"name", t.name}, {"text", t.text}, {"truncated", t.truncated}};
}

bool is_log_zip_name(std::string_view name) {
  constexpr std::string_view prefix = "report-log-", suffix = ".zip";
  if (name.size() != prefix.size() + 15 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view stamp = name.substr(prefix.size(), 15);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (i == 8 ? stamp[i] != '-' : !digit) return false;
  }
  return true;
}

namespace {

// Appends `piece` to `out` without passing `limit` bytes, cutting before a UTF-8 continuation
// byte. False once the limit was reached.
bool append_limited(std::string& out, std::string_view piece, std::size_t limit) {
  if (out.size() + piece.size() <= limit) {
    out += piece;
    return true;
  }
  std::size_t take = limit - out.size();
  while (take > 0 && (static_cast<unsigned char>(piece[take]) & 0xC0) == 0x80) --take;
  out += piece.substr(0, take);
  return false;
}

}  // namespace

Result<LogText> read_log_zip_text(const fs::path& out_dir, std::string_view name, std::size_t limit) {
  if (!is_log_zip_name(name)) return fail(AppError::make(codes::kBadArgument, "invalid log archive name"));
  const fs::path path = out_dir / std::string(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_error_errno(fmt::format("open {}", path_text(path)), errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError::make(codes::kIo, fmt::format("open {}: not a regular file", path_text(path))));
  }
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) return fail(AppError::make(codes::kIo, "read log zip: not a readable archive"));
  LogText out{std::string(name), {}, false};
  auto broken = [&](int code) -> Result<LogText> {
    unzClose(zip);
    return fail(AppError::make(codes::kIo, fmt::format("read log zip: zip error {}", code)));
  };
  std::vector<char> buffer(64 * 1024);
  for (int at = unzGoToFirstFile(zip); at == UNZ_OK && !out.truncated; at = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char entry[1024] = {};
    if (int e = unzGetCurrentFileInfo64(zip, &info, entry, sizeof entry - 1, nullptr, 0, nullptr, 0); e != UNZ_OK) {
      return broken(e);
    }
    if (!append_limited(out.text, fmt::format("==> {} <==\n", to_utf8_lossy(entry)), limit)) {
      out.truncated = true;
      break;
    }
    if (int e = unzOpenCurrentFile(zip); e != UNZ_OK) return broken(e);
    for (;;) {
      int got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (got < 0) {
        unzCloseCurrentFile(zip);
        return broken(got);
      }
      if (got == 0) break;
      if (!append_limited(out.text, std::string_view(buffer.data(), static_cast<std::size_t>(got)), limit)) {
        out.truncated = true;
        break;
      }
    }
    if (int e = unzCloseCurrentFile(zip); e != UNZ_OK && !out.truncated) return broken(e);
  }
  unzClose(zip);
  out.text = to_utf8_lossy(out.text);
  return out;
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_read_log_archive(AppState& state, std::string name) {
  auto job = [out_dir = state.cache_dir, name = std::move(name)] { return read_log_zip_text(out_dir, name); };
  ORVANE_CO_ASSIGN_OR_RETURN(LogText text, co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::ordered_json(text);
}

asio::awaitable<Result<nlohmann::ordered_json>> platform_collect_log(AppState& state, std::optional<std::string> appId,
                                                                     std::uint64_t hours) {
  auto job = [log_dir = state.dirs.logs_dir(), out_dir = state.cache_dir, now = state.clock->now_utc(),
              appId = std::move(appId), hours] { return create_log_zip(log_dir, appId, out_dir, hours, now); };
  ORVANE_CO_ASSIGN_OR_RETURN(LogZip zip, co_await state.runtime->spawn_blocking(std::move(job)));
  co_return nlohmann::ordered_json(zip);
}

}  // namespace orvane::diagnostics
