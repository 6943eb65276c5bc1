// Resumable download of one file into a partial file with a ".meta" sidecar (address, ETag,
// expected total), retried on a fixed schedule while watching a job's pause and cancel flags.
// download_part is awaited by a runtime task; its transfers run on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

// What the sidecar remembers about a partial file.
struct PartMeta {
  std::optional<std::string> etag;  // the ETag of the answer that started or continued the file
  std::string url;                  // where the file was downloaded from
  std::uint64_t total = 0;          // resume offset + exact body length, else the expected size

  bool operator==(const PartMeta&) const = default;
};

enum class DownloadOutcome {
  Completed,         // the partial file holds the whole resource (or already did)
  Paused,            // the pause flag was seen; the partial file and sidecar stay
  Cancelled,         // the cancel flag was seen; the partial file and sidecar stay
  RetriesExhausted,  // a transient failure remained after the last delay
};

// Called with (bytes done, bytes total) after every chunk; on the downloading thread, and must
// not block for long.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The sidecar of a partial file: its file name followed by ".meta" in the same folder.
std::filesystem::path part_meta_path(const std::filesystem::path& part);
// Deletes the partial file and its sidecar; missing files and errors are ignored.
void remove_part_files(const std::filesystem::path& part);
// The sidecar's content; nothing when it is missing or not a valid PartMeta.
std::optional<PartMeta> read_part_meta(const std::filesystem::path& part);
// Writes the sidecar: {"etag", "url", "total"} pretty-printed, through the atomic file write.
Status write_part_meta(const std::filesystem::path& part, const PartMeta& meta);

// Downloads `url` into `part`, resuming from the partial file's length when its sidecar names
// the same address (Range "bytes=<n>-" and If-Range with the stored ETag). A partial file with
// such a sidecar that already holds `expected` bytes is complete without a request. Every
// attempt reads the flags first; the body is streamed to the file and the flags are read after
// each chunk; after a transient failure (connection or TLS errors, a cut body, 5xx, 416) it logs
// (warn, core) "download retry <n> for <url>: <text>" and waits the next delay in slices of
// 50 ms, watching the flags. A 200 answer, or a 206 answer whose Content-Range does not start
// at the partial file's length, rewrites the file from its start.
// Without an expected size, `limit` (when not 0) caps the file the same way.
// Errors returned at once: "E-UPD-020" "<url>: HTTP <status> <reason>" for an answer that is not
// retried; "E-UPD-021" when more than `expected` (when not 0), else `limit` (when not 0), bytes
// arrive; "E-UPD-011"
// "disk full while writing <part>"; "E-SYS-001" for the folder, the sidecar, and opening,
// writing ("write download"), flushing ("flush download") and syncing ("sync download") the
// file.
asio::awaitable<Result<DownloadOutcome>> download_part(Runtime& runtime, std::shared_ptr<const HttpClient> client,
                                                       std::string url, std::filesystem::path part,
                                                       std::shared_ptr<const JobControl> control,
                                                       std::vector<std::chrono::milliseconds> delays,
                                                       DownloadProgress progress, std::uint64_t expected,
                                                       std::uint64_t limit = 0);

}  // namespace orvane::jobs
