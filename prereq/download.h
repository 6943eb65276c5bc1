// Component downloads: the vendor address rule and redirect policy, the HTTP client of these
// downloads, the download of one planned component with throttled progress, and the check of a
// downloaded file (digest, or a code signature that this system cannot verify). The download is
// awaited by the install run's task; file checks block and belong on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "jobs/job_service.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "prereq/catalog.h"

namespace orvane::prereq {

// The vendor's download hosts: an address is the vendor's when it is https and its host is the
// short-link host, the domain itself or a subdomain of it.
struct VendorHosts {
  std::string short_link_host = "go.microsoft.com";
  std::string domain = "microsoft.com";
};

// Receives one progress payload ({phase, id, name, done, total, index, count}, in this order).
using ProgressSink = std::function<void(const nlohmann::ordered_json& payload)>;

bool is_vendor_https_url(std::string_view text, const VendorHosts& hosts);

// Whether the redirect with this number (1 for the first) to `target` is followed: at most 7,
// each to a vendor address.
bool prereq_redirect_allowed(std::string_view target, long redirect_number, const VendorHosts& hosts);

// How long a transfer may stall (less than a byte per second) before the attempt fails.
inline constexpr std::chrono::seconds kPrereqStallTimeout{60};

// The client of component downloads: connect time-out 20 s, no overall request time-out but the
// stall limit above, no user agent, redirects by the vendor rule, certificates as the launcher's
// client (`env` names the development certificate file in development builds). Fails with
// "E-UPD-001" "http client: <text>".
Result<std::shared_ptr<HttpClient>> prereq_http_client(const platform::Environment& env, VendorHosts hosts);

// The most bytes a component's download may hold: its size when its digest is checked; a
// generous multiple of it when its signature is (the catalogue size is then not exact).
std::uint64_t component_size_bound(const Component& component);

// The component file check: for verify "signature" the code signature (which fails here: this
// system has no verifier); otherwise the file's SHA-256 against `sha256` (trimmed, any case).
// Blocks while it reads the file.
bool component_file_check(const Component& component, const std::filesystem::path& path);

// Drops reports of one component that come less than 250 ms after the last one it let through,
// except the one whose `done` equals `total`; the first is always let through.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::chrono::steady_clock::time_point now) : last_(now - std::chrono::seconds(1)) {}
  bool admit(std::chrono::steady_clock::time_point now, std::uint64_t done, std::uint64_t total);

 private:
  std::chrono::steady_clock::time_point last_;
};

// A progress payload, its keys in this order.
nlohmann::ordered_json progress_payload(std::string_view phase, std::string_view id, std::string_view name,
                                        std::uint64_t done, std::uint64_t total, std::uint64_t index,
                                        std::uint64_t count);

// The "downloading" payload of a component.
nlohmann::ordered_json downloading_payload(const Component& component, std::uint64_t done, std::uint64_t total,
                                           std::size_t index, std::size_t count);

// What a component download is given besides the component and its place in the plan.
struct ComponentDownloadSetup {
  Runtime* runtime = nullptr;
  std::shared_ptr<const HttpClient> client;
  std::shared_ptr<const jobs::JobControl> control;
  std::filesystem::path downloads;  // the "prereq" folder of the cache
  ProgressSink progress;
  VendorHosts hosts;
  std::vector<std::chrono::milliseconds> delays;  // the retry schedule
  std::shared_ptr<platform::Clock> clock = platform::system_clock();
};

enum class ComponentDownload { done, cancelled };

// Downloads one planned component into `file` under the downloads folder through its ".part"
// file, unless a checked copy is there already. Errors: "E-PRQ-001" for a non-vendor address or
// an unsafe path; "E-UPD-021" "<id>: the download does not match the catalog (<verify>)" for a
// file that fails its check (its partial file is removed); "E-UPD-001" "cannot reach <url>"
// after the retries; "E-SYS-001" "move <part>: ..." for the final rename; download_part's own.
asio::awaitable<Result<ComponentDownload>> download_component(const Component& component, std::size_t index,
                                                              std::size_t count, const ComponentDownloadSetup& setup);

}  // namespace orvane::prereq
