// TransferClient: the HTTP(S) set-up that every job transfer shares (user agent, time-outs,
// allowed protocols, trusted certificates, shared DNS and TLS-session caches), applied to a
// libcurl handle in one place. Thread-safe; the transfers themselves block and run on the
// runtime's blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "core/error.h"

namespace orvane::jobs {

inline constexpr std::string_view kJobsUserAgent = "orvane-launcher/0.1.9";

struct TransferConfig {
  std::string user_agent = std::string(kJobsUserAgent);
  // Time allowed to establish a connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(8);
  // Time allowed for a whole request, body included.
  std::chrono::milliseconds request_timeout = std::chrono::hours(6);
  // A PEM file of certificates trusted besides the system's store (the development service's
  // self-signed certificate). Read once when the client is built.
  std::optional<std::filesystem::path> extra_ca_file;
};

class TransferClient {
 public:
  // Fails with "E-UPD-001" "http client: <text>" when libcurl has no TLS, the shared caches
  // cannot be made or the extra certificate file cannot be read.
  static Result<std::shared_ptr<TransferClient>> create(TransferConfig config);

  ~TransferClient();
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  // Checks the address and sets on `easy` the URL, user agent, connect and request time-outs,
  // the allowed protocols (https; plain http only to 127.0.0.1 and localhost; redirects, up to
  // 10, only to https), certificate checks with the trusted certificates, NOSIGNAL and the shared
  // caches. The caller adds its callbacks, headers and error buffer. The handle must not outlive
  // the client. Errors ("E-UPD-001"): an address that does not parse or uses another protocol.
  Status prepare(CURL* easy, std::string_view url) const;

  const TransferConfig& config() const { return config_; }

 private:
  struct Shared;
  explicit TransferClient(TransferConfig config);

  TransferConfig config_;
  std::string extra_ca_pem_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace orvane::jobs
