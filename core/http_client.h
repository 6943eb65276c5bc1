// HttpClient: the launcher's HTTP(S) client on libcurl for requests to the web service and the
// download hosts; thread-safe, but every request blocks its thread, so it is called on the
// runtime's blocking pool (or a thread of its own), never on a worker or on the main thread.
// Connections stay open between requests: the client keeps a few idle request handles, each
// with its connections and TLS sessions, and a request takes one of them, so many requests to
// one host share one connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "core/error.h"
#include "platform/env.h"
#include "platform/linux/posix_util.h"

namespace orvane {

inline constexpr std::string_view kLauncherUserAgent = "orvane-launcher/" ORVANE_VERSION;

struct HttpClientConfig {
  std::string user_agent = std::string(kLauncherUserAgent);
  // Time allowed to establish a connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(8);
  // Time allowed for a whole request, body included, unless the request sets its own.
  std::chrono::milliseconds request_timeout = std::chrono::hours(6);
  // A PEM file of certificates trusted in addition to the system's store (the development
  // service's self-signed certificate). Read once when the client is built.
  std::optional<std::filesystem::path> extra_ca_file;
  // The system's store as one PEM file; libcurl's default bundle when absent. Only read when
  // there is an extra file (libcurl takes certificates from one place only, so the two are
  // joined).
  std::optional<std::filesystem::path> system_ca_file;
  // Largest body that get() keeps; a longer answer is an error. Downloads have no such cap.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Decides each redirect before its request is sent, from the target address and the number
  // of this redirect (1 for the first); a refused redirect fails the request. Empty: every https
  // redirect is followed, at most 10.
  std::function<bool(std::string_view target, long redirect_number)> redirect_allowed;
  // A transfer that receives less than one byte per second for this long fails; 0: no limit.
  std::chrono::seconds stall_timeout{0};
};

// The launcher's configuration: the defaults above, and in a development build the certificate
// file named by ORVANE_CA_FILE (see core/trust.h).
HttpClientConfig launcher_http_config(const platform::Environment& env);

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};

struct HttpResponse {
  long status = 0;
  // The header lines of the final answer (after redirects), in the order received.
  std::vector<HttpHeader> headers;
  std::string body;

  // The value of the first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Fails with "E-UPD-001" "http client: <text>" when a certificate file cannot be read. libcurl
  // is loaded and set up for the first request, which fails the same way when it cannot be.
  static Result<std::shared_ptr<HttpClient>> create(HttpClientConfig config);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends a GET request and reads the whole answer; blocks until it is done. `timeout` bounds
  // the whole request (the configured request time-out when absent). Any status is a success
  // here; the caller judges it. Failures ("E-UPD-001", message: the client's error text): an
  // address that does not parse, a protocol other than https (plain http only to 127.0.0.1
  // and localhost), connection and TLS failures, time-outs, a body over max_body_bytes.
  Result<HttpResponse> get(std::string_view url, std::span<const HttpHeader> headers = {},
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  // A request handle of the client's, leased to one thread; back to the client's idle handles
  // (its connections kept open) when the lease ends. Must not outlive the client.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    // The handle, with every option at its default (prepare() sets the client's); null when
    // libcurl could not make one.
    CURL* get() const { return easy_; }

   private:
    friend class HttpClient;
    Lease(const HttpClient* client, CURL* easy) : client_(client), easy_(easy) {}
    const HttpClient* client_;
    CURL* easy_;
  };
  // A handle for a transfer that the caller drives with curl_easy_perform (bundle files): an idle
  // one, whose open connections the transfer may reuse, else a new one.
  Lease lease() const;

  // For transfers that drive an easy handle themselves (the resumable downloads): checks the
  // address as get() does and sets on `easy` the URL, user agent, connect and request time-outs,
  // allowed protocols (also for redirects, which are followed up to 10 times, or as the
  // configured redirect rule decides: it uses the handle's CURLOPT_PRIVATE), the stall limit,
  // the trusted certificates, NOSIGNAL and the shared DNS cache. The caller adds its own
  // callbacks, headers, error buffer and limits, and may override the request time-out. The
  // handle must not outlive this client. Errors as get()'s address errors, and the set-up's
  // (create()) on the first call.
  Status prepare(CURL* easy, std::string_view url) const;

  const HttpClientConfig& config() const { return config_; }

 private:
  struct Shared;
  explicit HttpClient(HttpClientConfig config);

  HttpClientConfig config_;
  void give_back(CURL* easy) const;

  void publish_ca_file();
  // libcurl's global set-up, the system's certificates and the shared DNS cache: done once, by
  // the first request (ready()).
  Status set_up();
  Status ready() const;

  std::string ca_pem_;              // the system's and the extra certificates, when there is an extra file
  platform::linux_util::Fd ca_fd_;  // ca_pem_ as an in-memory file, named by ca_file_
  std::string ca_file_;
  std::unique_ptr<Shared> shared_;
};

// The standard reason phrase of an HTTP status ("Not Found"), or nothing for a number without
// one.
std::optional<std::string_view> http_reason_phrase(long status);
// The status and its reason: "503 Service Unavailable", "599 <unknown status code>".
std::string http_status_text(long status);

// Percent-encoding of one query value or path segment: everything except A-Z, a-z, 0-9, "-",
// ".", "_" and "~" becomes %XX.
std::string url_encode_component(std::string_view text);

}  // namespace orvane
