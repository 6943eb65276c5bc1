/*
 * Sets up libcurl handles with shared caches and fixed rules for protocols, redirects, time limits
 * and certificates. create checks for TLS, reads an optional extra certificate file and builds the
 * share with its locks. prepare then applies the address and options to a handle the caller owns,
 * once allowed_protocol has accepted the address. A prepared handle goes on using the client's
 * share and certificate bytes, so the client must outlive it.
 */
#include "jobs/transfer_client.h"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"

namespace orvane::jobs {

namespace {

struct UrlDelete {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

AppError client_error(std::string text) { return AppError::make("E-UPD-001", std::move(text)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "https", or "http" for the loopback host the development service listens on.
Result<const char*> allowed_protocol(std::string_view url) {
  std::unique_ptr<CURLU, UrlDelete> parsed(curl_url());
  if (!parsed) return fail(client_error("out of memory"));
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets addresses with schemes unknown to libcurl parse, so they reach
  // the last return and are refused by name.
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(client_error(fmt::format("invalid address: {}", curl_url_strerror(rc))));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return fail(client_error("invalid address: no scheme"));
  }
  const CurlText scheme(raw);
  // String literals are returned, so the result stays valid after the parsed address is freed.
  if (ascii_iequal(scheme.get(), "https")) return "https";
  if (ascii_iequal(scheme.get(), "http")) {
    raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
      const CurlText host(raw);
      // The whole host is compared: localhost with a port passes, as the port is a separate part,
      // while localhost.example does not.
      if (ascii_iequal(host.get(), "127.0.0.1") || ascii_iequal(host.get(), "localhost")) return "http";
    }
    return fail(client_error("plain http is only used for 127.0.0.1 and localhost; use https"));
  }
  return fail(client_error(fmt::format("the protocol {} is not used; use https", scheme.get())));
}

void ensure_curl_global_init() {
  // curl_global_init is not thread-safe in every libcurl build, so clients created at the same
  // time must share one call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// DNS answers and TLS sessions shared by every transfer; connections are not shared between
// threads (libcurl does not support that).
struct TransferClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by its number. The callbacks ignore the access
  // argument, so shared reads exclude one another too.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    // The mutexes are destroyed after this body, so the lock callbacks still work during the
    // cleanup.
    if (share != nullptr) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

TransferClient::TransferClient(TransferConfig config) : config_(std::move(config)) {}
TransferClient::~TransferClient() = default;

Result<std::shared_ptr<TransferClient>> TransferClient::create(TransferConfig config) {
  ensure_curl_global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return fail("E-UPD-001", "http client: libcurl was built without TLS");
  }
  std::shared_ptr<TransferClient> client(new TransferClient(std::move(config)));
  if (client->config_.extra_ca_file) {
    auto pem = read_file_bytes(*client->config_.extra_ca_file);
    if (!pem) return fail("E-UPD-001", "http client: certificate file: " + pem.error().message);
    // An empty optional means the file is absent. A configured certificate file that is missing
    // stops the creation instead of being ignored.
    if (!*pem) {
      return fail("E-UPD-001",
                  "http client: certificate file " + path_text(*client->config_.extra_ca_file) + " does not exist");
    }
    client->extra_ca_pem_ = std::move(**pem);
  }
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("E-UPD-001", "http client: cannot create the shared caches");
  for (const auto data : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (const CURLSHcode rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
      return fail("E-UPD-001", fmt::format("http client: {}", curl_share_strerror(rc)));
    }
  }
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  // The callbacks receive this raw pointer; moving the unique_ptr below leaves the object at its
  // address.
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  client->shared_ = std::move(shared);
  return client;
}

Status TransferClient::prepare(CURL* easy, std::string_view url) const {
  auto protocol = allowed_protocol(url);
  if (!protocol) return fail(std::move(protocol.error()));
  const std::string url_text(url);
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  // After the first failure the remaining options are skipped, and rc keeps that error for the
  // single test below. Numbers must be passed as long, since curl_easy_setopt is variadic and does
  // not convert them. Redirects must go to https, even from a loopback http address.
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, *protocol);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_USERAGENT, config_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SHARE, shared_->share);
  // CURL_BLOB_NOCOPY makes libcurl read the client's own bytes, so extra_ca_pem_ must stay
  // unchanged while a prepared handle is in use.
  if (!extra_ca_pem_.empty()) {
    // Loaded beside the default CA file, so the system's store stays trusted.
    curl_blob blob{const_cast<char*>(extra_ca_pem_.data()), extra_ca_pem_.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (rc != CURLE_OK) return fail(client_error(curl_easy_strerror(rc)));
  return {};
}

}  // namespace orvane::jobs
