/*
 * Fetches one component from the vendor and gives it its final name once its digest or signature
 * has passed. download_component refuses a foreign address, returns early when a checked copy
 * exists, has the jobs downloader fill a ".part" file, then checks and renames that file. The host
 * rule that judges the catalogue address also judges redirects, through the callback
 * prereq_http_client installs. File checks run on the blocking pool while the coroutine waits.
 */
#include "prereq/download.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/text.h"
#include "jobs/download.h"
#include "platform/code_signature.h"

namespace orvane::prereq {

namespace {

namespace fs = std::filesystem;

constexpr long kMaxRedirects = 7;
constexpr std::chrono::seconds kConnectTimeout{20};

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// The scheme and host of an absolute URL, as the URL parser gives them.
struct UrlParts {
  std::string scheme;
  std::string host;
};

// Schemes curl cannot transfer are parsed too, which leaves the refusal to the caller. Text
// without a scheme gives nothing, and a URL without a host gives an empty host.
std::optional<UrlParts> parse_url(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  const std::string t(text);
  std::optional<UrlParts> out;
  if (curl_url_set(url, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      UrlParts parts{lower_ascii(scheme), {}};
      if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts.host = lower_ascii(host);
      out = std::move(parts);
    }
    // Both texts are allocated by curl and owned here; curl_free accepts the null left by a failed
    // or skipped call.
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(url);
  return out;
}

// Copies the file's first `limit` bytes at most; nothing when it is longer or unreadable.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  auto bytes = read_file_bytes(path);
  // Tests for a failed read, a read without content, and a file that grew after its size was
  // taken. The earlier size test keeps an oversized file from being loaded at all.
  if (!bytes || !*bytes || (*bytes)->size() > limit) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace

bool is_vendor_https_url(std::string_view text, const VendorHosts& hosts) {
  auto parts = parse_url(text);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return false;
  const std::string& host = parts->host;
  const std::string domain = lower_ascii(hosts.domain);
  if (host == lower_ascii(hosts.short_link_host) || host == domain) return true;
  // The leading dot keeps out "notmicrosoft.com", which merely ends in the same letters. The
  // length test wants at least one character before the dot: ".microsoft.com" has 14 characters,
  // not more than 13 + 1, and is refused.
  return host.size() > domain.size() + 1 && host.ends_with("." + domain);
}

bool prereq_redirect_allowed(std::string_view target, long redirect_number, const VendorHosts& hosts) {
  return redirect_number <= kMaxRedirects && is_vendor_https_url(target, hosts);
}

Result<std::shared_ptr<HttpClient>> prereq_http_client(const platform::Environment& env, VendorHosts hosts) {
  HttpClientConfig config = launcher_http_config(env);
  config.user_agent.clear();
  config.connect_timeout = kConnectTimeout;
  config.stall_timeout = kPrereqStallTimeout;
  // The callback owns its copy of the hosts, because the client outlives this call.
  config.redirect_allowed = [hosts = std::move(hosts)](std::string_view target, long number) {
    return prereq_redirect_allowed(target, number, hosts);
  };
  return HttpClient::create(std::move(config));
}

std::uint64_t component_size_bound(const Component& c) {
  if (!c.verified_by_signature()) return c.size;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kSlack = 64ull << 20;
  // Takes the larger of four times the size and the size plus 64 MiB: 10 MiB allows 74 MiB, 100
  // MiB allows 400 MiB. Both sums stop at the largest value instead of wrapping to a small bound.
  const std::uint64_t times4 = c.size > kMax / 4 ? kMax : c.size * 4;
  return std::max(times4, c.size > kMax - kSlack ? kMax : c.size + kSlack);
}

bool component_file_check(const Component& c, const fs::path& path) {
  if (!c.verified_by_signature()) return verify_sha256(path, c.sha256).has_value();
  // The verifier works on the whole content in memory, so it is asked first whether it can verify,
  // and the read is bounded. A file that is too long or unreadable fails the check.
  const auto check = platform::system_code_signature_check();
  if (!check->can_verify()) return false;
  auto bytes = read_bounded(path, component_size_bound(c));
  return bytes && check->verify(*bytes);
}

bool ProgressThrottle::admit(std::chrono::steady_clock::time_point now, std::uint64_t done, std::uint64_t total) {
  // The last time moves on admitted reports alone, so a steady stream still gets through: after
  // one at 0 ms, 249 ms is dropped and 250 ms passes. There is no lock, so calls must not overlap.
  if (done != total && now - last_ < std::chrono::milliseconds(250)) return false;
  last_ = now;
  return true;
}

nlohmann::ordered_json progress_payload(std::string_view phase, std::string_view id, std::string_view name,
                                        std::uint64_t done, std::uint64_t total, std::uint64_t index,
                                        std::uint64_t count) {
  return {{"phase", phase}, {"id", id},       {"name", name},  {"done", done},
          {"total", total}, {"index", index}, {"count", count}};
}

nlohmann::ordered_json downloading_payload(const Component& c, std::uint64_t done, std::uint64_t total,
                                           std::size_t index, std::size_t count) {
  return progress_payload("downloading", c.id, c.name, done, total, index, count);
}

// Component and setup are references that the coroutine keeps across its waits, so the caller must
// keep both alive until it finishes.
asio::awaitable<Result<ComponentDownload>> download_component(const Component& c, std::size_t index, std::size_t count,
                                                              const ComponentDownloadSetup& setup) {
  if (!is_vendor_https_url(c.url, setup.hosts)) {
    co_return fail(codes::kPrereqCatalog, fmt::format("{}: {} is not a Microsoft https link", c.id, c.url));
  }
  ORVANE_CO_ASSIGN_OR_RETURN(const fs::path rel, catalog_relative_path(c.file));
  const fs::path dest = setup.downloads / rel;
  // Lies beside the target, so that the final rename stays within one folder.
  const fs::path part = dest.parent_path() / (dest.filename().string() + ".part");
  Runtime& rt = *setup.runtime;

  // Holds copies, as it runs on another thread. A file that fails the check is left in place and
  // replaced by the later rename.
  auto present = [c, dest] {
    std::error_code ec;
    return fs::is_regular_file(dest, ec) && component_file_check(c, dest);
  };
  auto present_task = rt.spawn_blocking(std::move(present));
  if (co_await std::move(present_task)) co_return ComponentDownload::done;

  // Shared because copies of the std::function must throttle against the same last time.
  auto throttle = std::make_shared<ProgressThrottle>(setup.clock->now_steady());
  jobs::DownloadProgress report = [throttle, clock = setup.clock, sink = setup.progress, &c, index, count](
                                      std::uint64_t done, std::uint64_t total) {
    if (!throttle->admit(clock->now_steady(), done, total)) return;
    if (sink) sink(downloading_payload(c, done, total, index, count));
  };
  // The catalogue size is exact for digest-checked components alone; the others pass 0 and are
  // limited by the looser bound.
  const std::uint64_t expected = c.verified_by_signature() ? 0 : c.size;
  auto transfer = jobs::download_part(rt, setup.client, c.url, part, setup.control, setup.delays, std::move(report),
                                      expected, component_size_bound(c));
  ORVANE_CO_ASSIGN_OR_RETURN(const jobs::DownloadOutcome outcome, co_await std::move(transfer));
  switch (outcome) {
    // Pausing ends the same way as cancelling, and the partial file is not removed here.
    case jobs::DownloadOutcome::Paused:
    case jobs::DownloadOutcome::Cancelled:
      co_return ComponentDownload::cancelled;
    case jobs::DownloadOutcome::RetriesExhausted:
      co_return fail(codes::kHttpClient, fmt::format("cannot reach {}", c.url));
    case jobs::DownloadOutcome::Completed:
      break;
  }

  auto finish = [c, part, dest]() -> Status {
    if (!component_file_check(c, part)) {
      // Content that failed must go, or a later attempt could build on it.
      jobs::remove_part_files(part);
      return fail(codes::kDigestMismatch,
                  fmt::format("{}: the download does not match the catalog ({})", c.id, c.verify));
    }
    std::error_code ec;
    // Comes after the check, so the final name is given to checked content alone. If it fails, the
    // partial file and its metadata stay; otherwise the metadata goes last, and a failure to
    // remove it is ignored because the component is already in place.
    fs::rename(part, dest, ec);
    if (ec) return fail(io_error("move " + path_text(part), ec));
    (void)remove_file_if_exists(jobs::part_meta_path(part));
    return {};
  };
  auto finish_task = rt.spawn_blocking(std::move(finish));
  ORVANE_CO_TRY(co_await std::move(finish_task));
  co_return ComponentDownload::done;
}

}  // namespace orvane::prereq
