#include "jobs/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace orvane::jobs {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWaitSlice = 50ms;
// How long one blocking job drives a transfer before the task takes over again.
constexpr std::chrono::milliseconds kTransferSlice = 250ms;
// What a transfer keeps in memory besides libcurl's own buffer: the body is collected in this
// many bytes before it is written, so the file sees few large writes.
constexpr std::size_t kWriteBuffer = 256 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// An ETag worth keeping: visible ASCII and tabs only.
bool storable_etag(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The first byte position of a "bytes <first>-<last>/<size>" Content-Range.
std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  v = trim_http_space(v);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), first);
  if (ec != std::errc() || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return first;
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool disk_full(int e) { return e == ENOSPC || e == EDQUOT; }

// How one attempt ended.
struct AttemptEnd {
  enum Kind { completed, paused, cancelled, transient, restart, error } kind = completed;
  std::string text;  // transient: the failure's text; restart: what the server answered
  AppError failure;  // error
};

// One request and its body. It runs on the blocking pool a slice at a time (begin, then run_for
// until it gives an end), so the task that drives it can be dropped between slices: the last
// slice then frees the attempt, its transfer and its file.
class Attempt {
 public:
  Attempt(std::shared_ptr<const HttpClient> client, std::string url, fs::path part,
          std::shared_ptr<const JobControl> control, DownloadProgress progress, std::uint64_t expected,
          std::uint64_t limit)
      : client_(std::move(client)),
        url_(std::move(url)),
        part_(std::move(part)),
        control_(std::move(control)),
        progress_(std::move(progress)),
        expected_(expected),
        cap_(expected != 0 ? expected : limit) {}

  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  ~Attempt() {
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (fd_ >= 0) {
      // An attempt dropped with its task keeps what it received, for the next one to resume.
      (void)flush("write download");
      ::close(fd_);
    }
  }

  // Looks at the partial file and starts the request. An end when no request is needed or it
  // cannot be made.
  std::optional<AttemptEnd> begin() {
    const auto meta = read_part_meta(part_);
    std::error_code ec;
    const auto size = fs::file_size(part_, ec);
    have_ = ec ? 0 : size;
    if (have_ > 0 && (!meta || meta->url != url_)) {
      remove_part_files(part_);
      have_ = 0;
    } else if (have_ > 0 && have_ == expected_) {
      report(have_, have_);
      return AttemptEnd{};  // complete already
    }

    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return transient("cannot create a request");
    if (auto ok = client_->prepare(easy_, url_); !ok) return error(std::move(ok.error()));
    if (have_ > 0) {
      if (!headers_out_.add(fmt::format("Range: bytes={}-", have_))) return transient("out of memory");
      if (meta->etag && !headers_out_.add("If-Range: " + *meta->etag)) return transient("out of memory");
    }
    CURL* h = easy_;
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_.data());
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Attempt::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Attempt::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    // Called while the transfer waits for data too, so a pause or cancel also ends a stalled
    // transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Attempt::on_tick);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    if (headers_out_.list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_out_.list);
    if (curl_multi_add_handle(multi_, h) != CURLM_OK) return transient("cannot start the request");
    return std::nullopt;
  }

  // Drives the transfer for about `slice`; the end once it is over, else nothing.
  std::optional<AttemptEnd> run_for(std::chrono::milliseconds slice) {
    const auto until = std::chrono::steady_clock::now() + slice;
    while (true) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        return finish_early(transient(curl_multi_strerror(mc)));
      }
      if (running == 0) {
        int left = 0;
        CURLcode rc = CURLE_OK;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        return finish(rc);
      }
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) return std::nullopt;
      const int wait_ms = static_cast<int>(std::min<long long>(remaining.count(), 100));
      if (const CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
        return finish_early(transient(curl_multi_strerror(mc)));
      }
    }
  }

 private:
  // The end of a transfer that libcurl reports as over.
  AttemptEnd finish(CURLcode rc) {
    if (end_) return finish_early(std::move(*end_));
    if (rc != CURLE_OK) {
      const std::string detail = error_text_[0] != '\0' ? std::string(trim_http_space(error_text_.data()))
                                                        : std::string(curl_easy_strerror(rc));
      return finish_early(transient(detail));
    }
    if (!started_) {
      // An answer without a body.
      if (auto stop = start()) return finish_early(std::move(*stop));
    }
    if (auto flushed = flush("flush download"); !flushed) return error(std::move(flushed.error()));
    if (::fsync(fd_) != 0) return error(io_error_errno("sync download", errno));
    if (total_ != 0 && done_ < total_) {
      return transient(fmt::format("connection closed at {} of {} bytes", done_, total_));
    }
    return {};
  }

  static AttemptEnd transient(std::string text) { return {AttemptEnd::transient, std::move(text), {}}; }
  static AttemptEnd error(AppError e) { return {AttemptEnd::error, {}, std::move(e)}; }
  static AttemptEnd stopped(AttemptEnd::Kind kind) { return {kind, {}, {}}; }

  void report(std::uint64_t done, std::uint64_t total) const {
    if (progress_) progress_(done, total);
  }

  // The flags, cancel first.
  std::optional<AttemptEnd> requested_stop() const {
    if (control_->cancel.load()) return stopped(AttemptEnd::cancelled);
    if (control_->pause.load()) return stopped(AttemptEnd::paused);
    return std::nullopt;
  }

  // Writes what is buffered. A full disk is "E-UPD-011"; any other failure an I/O error with
  // `context`.
  Status flush(std::string_view context) {
    std::size_t off = 0;
    while (off < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + off, buffer_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        buffer_.clear();
        if (disk_full(e)) return fail(codes::kDiskFull, "disk full while writing " + path_text(part_));
        return fail(io_error_errno(context, e));
      }
      off += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return {};
  }

  // Ends an attempt that stopped before its end: what was received is written out first, so a
  // later attempt resumes from it. A failing write wins over the reason to stop.
  AttemptEnd finish_early(AttemptEnd end) {
    if (fd_ >= 0 && end.kind != AttemptEnd::error) {
      if (auto flushed = flush("write download"); !flushed) {
        if (end.kind == AttemptEnd::paused || end.kind == AttemptEnd::cancelled) return end;  // ignored
        return error(std::move(flushed.error()));
      }
    }
    return end;
  }

  // Judges the answer once its headers are in, and prepares the file. Nothing when the body is
  // to be written.
  std::optional<AttemptEnd> start() {
    started_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status == 416) {
      remove_part_files(part_);
      return transient("range not satisfiable");
    }
    if (status >= 500 && status <= 599) return transient("HTTP " + http_status_text(status));
    if (status < 200 || status > 299) {
      return error(AppError::make(codes::kBadDownload, fmt::format("{}: HTTP {}", url_, http_status_text(status))));
    }

    const bool append = status == 206 && have_ > 0;
    if (status == 206) {
      const auto range = header("Content-Range");
      const auto first = range ? content_range_start(*range) : std::nullopt;
      const std::uint64_t wanted = append ? have_ : 0;
      if (first != wanted) {
        const std::string answered = range ? std::string(*range) : std::string("no Content-Range");
        if (have_ > 0) {
          // The bytes would not continue the partial file: start it over.
          remove_part_files(part_);
          return AttemptEnd{AttemptEnd::restart, fmt::format("{} for offset {}", answered, have_), {}};
        }
        return transient(fmt::format("unexpected partial answer ({})", answered));
      }
    }
    if (!append) have_ = 0;

    PartMeta meta;
    if (const auto etag = header("ETag"); etag && storable_etag(*etag)) meta.etag = std::string(*etag);
    meta.url = url_;
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    meta.total = length >= 0 ? have_ + static_cast<std::uint64_t>(length) : expected_;
    if (auto ok = write_part_meta(part_, meta); !ok) return error(std::move(ok.error()));

    const int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_CREAT | O_TRUNC);
    fd_ = ::open(part_.c_str(), flags, 0600);
    if (fd_ < 0) return error(io_error_errno("open " + path_text(part_), errno));
    buffer_.reserve(kWriteBuffer);
    done_ = have_;
    total_ = meta.total;
    report(done_, total_);
    return std::nullopt;
  }

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers_) {
      if (ascii_iequal(n, name)) return std::string_view(v);
    }
    return std::nullopt;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Attempt*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      self->headers_.clear();  // a new answer begins (after a redirect or an interim answer)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      self->headers_.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                                  std::string(trim_http_space(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Attempt*>(user);
    const size_t n = size * count;
    if (!self->started_) {
      if (auto stop = self->start()) {
        self->end_ = std::move(*stop);
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (self->cap_ != 0 && self->done_ + n > self->cap_) {
      self->end_ = error(
          AppError::make(codes::kDigestMismatch,
                         fmt::format("{}: the server sent more than the expected {} bytes", self->url_, self->cap_)));
      return CURL_WRITEFUNC_ERROR;
    }
    if (self->buffer_.size() + n > kWriteBuffer) {
      if (auto ok = self->flush("write download"); !ok) {
        self->end_ = error(std::move(ok.error()));
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (n >= kWriteBuffer) {
      self->buffer_.assign(data, data + n);
      if (auto ok = self->flush("write download"); !ok) {
        self->end_ = error(std::move(ok.error()));
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      self->buffer_.insert(self->buffer_.end(), data, data + n);
    }
    self->done_ += n;
    self->report(self->done_, self->total_);
    if (auto stop = self->requested_stop()) {
      self->end_ = std::move(*stop);
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }

  static int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Attempt*>(user);
    if (auto stop = self->requested_stop()) {
      self->end_ = std::move(*stop);
      return 1;
    }
    return 0;
  }

  const std::shared_ptr<const HttpClient> client_;
  const std::string url_;
  const fs::path part_;
  const std::shared_ptr<const JobControl> control_;
  const DownloadProgress progress_;
  const std::uint64_t expected_;
  const std::uint64_t cap_;  // the most bytes the file may hold; 0: no cap

  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  Slist headers_out_;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
  std::uint64_t have_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool started_ = false;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::optional<AttemptEnd> end_;
};

}  // namespace

fs::path part_meta_path(const fs::path& part) { return part.parent_path() / (part.filename().string() + ".meta"); }

void remove_part_files(const fs::path& part) {
  (void)remove_file_if_exists(part);
  (void)remove_file_if_exists(part_meta_path(part));
}

std::optional<PartMeta> read_part_meta(const fs::path& part) {
  auto value = read_json_file(part_meta_path(part));
  if (!value || !*value) return std::nullopt;
  auto rec = JsonRecord::open(**value, "struct PartMeta with 3 elements", {"etag", "url", "total"});
  if (!rec) return std::nullopt;
  auto etag = rec->optional_string("etag");
  auto url = rec->required_string("url");
  auto total = rec->required_u64("total");
  if (!etag || !url || !total) return std::nullopt;
  return PartMeta{std::move(*etag), std::move(*url), *total};
}

Status write_part_meta(const fs::path& part, const PartMeta& meta) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["etag"] = or_null(meta.etag);
  j["url"] = meta.url;
  j["total"] = meta.total;
  return write_json_pretty(part_meta_path(part), j);
}

asio::awaitable<Result<DownloadOutcome>> download_part(Runtime& runtime, std::shared_ptr<const HttpClient> client,
                                                       std::string url, fs::path part,
                                                       std::shared_ptr<const JobControl> control,
                                                       std::vector<std::chrono::milliseconds> delays,
                                                       DownloadProgress progress, std::uint64_t expected,
                                                       std::uint64_t limit) {
  if (part.has_parent_path()) {
    ORVANE_CO_TRY(ensure_dir(part.parent_path()));
  }
  std::size_t attempt = 0;
  bool restarted = false;
  while (true) {
    if (control->cancel.load()) co_return DownloadOutcome::Cancelled;
    if (control->pause.load()) co_return DownloadOutcome::Paused;

    auto current = std::make_shared<Attempt>(client, url, part, control, progress, expected, limit);
    // The jobs hold the attempt, so a task dropped between slices cannot free it under them.
    // (The lambdas are named: g++ 12 destroys a capturing lambda twice when it is a temporary
    // inside co_await.)
    auto begin = [current] { return current->begin(); };
    std::optional<AttemptEnd> ended = co_await runtime.spawn_blocking(std::move(begin));
    while (!ended) {
      auto slice = [current] { return current->run_for(kTransferSlice); };
      ended = co_await runtime.spawn_blocking(std::move(slice));
    }
    AttemptEnd end = std::move(*ended);

    switch (end.kind) {
      case AttemptEnd::completed:
        co_return DownloadOutcome::Completed;
      case AttemptEnd::paused:
        co_return DownloadOutcome::Paused;
      case AttemptEnd::cancelled:
        co_return DownloadOutcome::Cancelled;
      case AttemptEnd::error:
        co_return fail(std::move(end.failure));
      case AttemptEnd::restart:
        if (!restarted) {
          // Once per attempt: the partial file is gone, so the next request asks for no range.
          restarted = true;
          log("warn", "core",
              fmt::format("download {} starts over: the server answered {}", url_without_query(url), end.text));
          continue;
        }
        end = {AttemptEnd::transient, "the partial file could not be started over (" + end.text + ")", {}};
        break;
      case AttemptEnd::transient:
        break;
    }
    restarted = false;

    log("warn", "core", fmt::format("download retry {} for {}: {}", attempt + 1, url_without_query(url), end.text));
    if (attempt >= delays.size()) co_return DownloadOutcome::RetriesExhausted;
    const auto delay = delays[attempt];
    for (std::chrono::milliseconds elapsed{0}; elapsed < delay; elapsed += kWaitSlice) {
      if (control->cancel.load()) co_return DownloadOutcome::Cancelled;
      if (control->pause.load()) co_return DownloadOutcome::Paused;
      co_await sleep_for(std::min<std::chrono::milliseconds>(kWaitSlice, delay - elapsed));
    }
    ++attempt;
  }
}

}  // namespace orvane::jobs
