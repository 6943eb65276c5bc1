#include "core/http_client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <glib.h>

#include "core/error_codes.h"
#include "core/files.h"
#include "core/text.h"
#include "core/trust.h"

namespace orvane {

namespace {

struct UrlDelete {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDelete {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

using CurlText = std::unique_ptr<char, CurlFree>;

AppError client_error(std::string text) { return AppError::make(codes::kHttpClient, std::move(text)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The protocol the address may use: "https", or "http" for the loopback host the development
// service listens on. Anything else is refused before a connection is made.
Result<const char*> allowed_protocol(std::string_view url) {
  std::unique_ptr<CURLU, UrlDelete> parsed(curl_url());
  if (!parsed) return fail(client_error("out of memory"));
  const std::string text(url);
  if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return fail(client_error(fmt::format("invalid address: {}", curl_url_strerror(rc))));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return fail(client_error("invalid address: no scheme"));
  }
  const CurlText scheme(raw);
  if (ascii_iequal(scheme.get(), "https")) return "https";
  if (ascii_iequal(scheme.get(), "http")) {
    raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) == CURLUE_OK) {
      const CurlText host(raw);
      if (ascii_iequal(host.get(), "127.0.0.1") || ascii_iequal(host.get(), "localhost")) return "http";
    }
    return fail(client_error("plain http is only used for 127.0.0.1 and localhost; use https"));
  }
  return fail(client_error(fmt::format("the protocol {} is not used; use https", scheme.get())));
}

struct BodySink {
  std::string* body;
  std::size_t cap;
  bool over = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t write_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<HttpHeader>*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new answer begins (after a redirect or an interim answer)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    headers->push_back(
        {std::string(trim_http_space(line.substr(0, colon))), std::string(trim_http_space(line.substr(colon + 1)))});
  }
  return n;
}

CURLcode ensure_curl_global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The text of a certificate file, ending in a line break.
Result<std::string> read_certificates(const std::filesystem::path& file) {
  auto bytes = read_file_bytes(file);
  if (!bytes) return fail(codes::kHttpClient, "http client: certificate file: " + bytes.error().message);
  if (!*bytes) return fail(codes::kHttpClient, "http client: certificate file " + path_text(file) + " does not exist");
  return **bytes + '\n';
}

}  // namespace

// What every request shares: the DNS answers, behind the share handle's locks, and the idle
// request handles. Connections and TLS sessions are not put into the share handle (libcurl does
// not support connections shared by concurrent threads, and OpenSSL frees and copies a shared
// session from two transfers at once, as seen under ThreadSanitizer); each handle keeps its own
// instead, and a handle is used by one thread at a time, so a request that takes an idle handle
// reuses its connection to the same host.
struct HttpClient::Shared {
  // Idle handles kept; more requests at once than this make handles that are dropped after use.
  static constexpr std::size_t kIdleHandles = 4;

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::once_flag set_up_once;
  Status set_up_status;
  std::mutex idle_lock;
  std::vector<CURL*> idle;  // most recently used last

  ~Shared() {
    for (CURL* h : idle) curl_easy_cleanup(h);  // before the share handle they use
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientConfig config) {
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(config)));
  client->shared_ = std::make_unique<Shared>();
  // The certificate files given are read now, so that a missing one fails here; libcurl itself
  // is set up for the first request (set_up), so a client made at start-up does not load it.
  if (const auto& extra = client->config_.extra_ca_file) {
    if (const auto& system = client->config_.system_ca_file) {
      ORVANE_ASSIGN_OR_RETURN(client->ca_pem_, read_certificates(*system));
    }
    ORVANE_ASSIGN_OR_RETURN(auto extra_pem, read_certificates(*extra));
    client->ca_pem_ += extra_pem;
  }
  return client;
}

Status HttpClient::ready() const {
  // Clients are only ever made by create(), never const: set_up() may change this one.
  std::call_once(shared_->set_up_once, [this] { shared_->set_up_status = const_cast<HttpClient*>(this)->set_up(); });
  return shared_->set_up_status;
}

Status HttpClient::set_up() {
  if (const CURLcode rc = ensure_curl_global_init(); rc != CURLE_OK) {
    return fail(codes::kHttpClient, fmt::format("http client: {}", curl_easy_strerror(rc)));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return fail(codes::kHttpClient, "http client: libcurl was built without TLS");
  }
  if (config_.extra_ca_file) {
    // libcurl takes in-memory certificates instead of its CA file, not beside it, so the
    // system's bundle goes before the extra certificates.
    if (!config_.system_ca_file && info->cainfo != nullptr) {
      ORVANE_ASSIGN_OR_RETURN(auto system, read_certificates(info->cainfo));
      ca_pem_.insert(0, system);
    }
    publish_ca_file();
  }

  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail(codes::kHttpClient, "http client: cannot create the shared caches");
  shared_->share = share;
  if (const CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS); rc != CURLSHE_OK) {
    return fail(codes::kHttpClient, fmt::format("http client: {}", curl_share_strerror(rc)));
  }
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, shared_.get());
  return {};
}

void HttpClient::publish_ca_file() {
  // libcurl copies an in-memory bundle into every request and compares it byte for byte with
  // each open connection's before it reuses one, and parses it again for every new connection.
  // A file is named instead, and its parsed certificates are kept between connections: the
  // joined bundle goes to an anonymous in-memory file of this process. Where that cannot be
  // made, the in-memory bundle stays.
  platform::linux_util::Fd fd(::memfd_create("orvane-ca", MFD_CLOEXEC));
  if (!fd) return;
  std::string_view rest = ca_pem_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const std::string path = fmt::format("/proc/self/fd/{}", fd.get());
  if (::access(path.c_str(), R_OK) != 0) return;
  ca_file_ = path;
  ca_fd_ = std::move(fd);
}

namespace {

// Runs before every request of a transfer is sent; for a redirect, the configured rule decides.
int judge_redirect(void* easy, char*, char*, int, int) {
  char* private_data = nullptr;
  long redirects = 0;
  char* target = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &private_data);
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_REDIRECT_COUNT, &redirects);
  curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_EFFECTIVE_URL, &target);
  const auto* client = reinterpret_cast<const HttpClient*>(private_data);
  if (redirects == 0 || client == nullptr) return CURL_PREREQFUNC_OK;
  const bool allowed = target != nullptr && client->config().redirect_allowed(target, redirects);
  return allowed ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

Status HttpClient::prepare(CURL* easy, std::string_view url) const {
  ORVANE_TRY(ready());
  ORVANE_ASSIGN_OR_RETURN(auto protocol, allowed_protocol(url));

  const std::string url_text(url);
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
  auto set = [&](auto option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, protocol);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  if (config_.redirect_allowed) {
    // The rule counts the redirects itself; this only bounds a rule that never refuses.
    set(CURLOPT_MAXREDIRS, 50L);
    set(CURLOPT_PRIVATE, static_cast<void*>(const_cast<HttpClient*>(this)));
    set(CURLOPT_PREREQFUNCTION, &judge_redirect);
    set(CURLOPT_PREREQDATA, easy);
  } else {
    set(CURLOPT_MAXREDIRS, 10L);
  }
  if (config_.stall_timeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout.count()));
  }
  set(CURLOPT_USERAGENT, config_.user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(config_.request_timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SHARE, shared_->share);
  if (!ca_file_.empty()) {
    set(CURLOPT_CAINFO, ca_file_.c_str());
  } else if (!ca_pem_.empty()) {
    curl_blob blob{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (rc != CURLE_OK) return fail(client_error(curl_easy_strerror(rc)));
  return {};
}

HttpClient::Lease HttpClient::lease() const {
  // libcurl is set up before its first handle is made; a failure is prepare()'s to report.
  (void)ready();
  {
    std::lock_guard guard(shared_->idle_lock);
    if (!shared_->idle.empty()) {
      CURL* easy = shared_->idle.back();
      shared_->idle.pop_back();
      return Lease(this, easy);
    }
  }
  return Lease(this, curl_easy_init());
}

void HttpClient::give_back(CURL* easy) const {
  // Options and callbacks of the last transfer go; its connections, TLS sessions and DNS
  // answers stay with the handle.
  curl_easy_reset(easy);
  {
    std::lock_guard guard(shared_->idle_lock);
    if (shared_->idle.size() < Shared::kIdleHandles) {
      shared_->idle.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

HttpClient::Lease::Lease(Lease&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)), easy_(std::exchange(other.easy_, nullptr)) {}

HttpClient::Lease::~Lease() {
  if (easy_ != nullptr) client_->give_back(easy_);
}

Result<HttpResponse> HttpClient::get(std::string_view url, std::span<const HttpHeader> headers,
                                     std::optional<std::chrono::milliseconds> timeout) const {
  ORVANE_TRY(ready());
  const Lease easy = lease();
  if (easy.get() == nullptr) return fail(client_error("cannot create a request"));
  ORVANE_TRY(prepare(easy.get(), url));

  HttpResponse response;
  BodySink sink{&response.body, config_.max_body_bytes};
  std::array<char, CURL_ERROR_SIZE> error_text{};
  std::unique_ptr<curl_slist, SlistDelete> header_list;
  for (const auto& h : headers) {
    const std::string line = h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return fail(client_error("out of memory"));
    (void)header_list.release();
    header_list.reset(next);
  }

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout->count())));

  const CURLcode rc = curl_easy_perform(h);
  if (sink.over) return fail(client_error(fmt::format("the answer is larger than {} bytes", config_.max_body_bytes)));
  if (rc != CURLE_OK) {
    const std::string detail =
        error_text[0] != '\0' ? std::string(trim_http_space(error_text.data())) : std::string(curl_easy_strerror(rc));
    return fail(client_error(detail));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpClientConfig launcher_http_config(const platform::Environment& env) {
  HttpClientConfig config;
  config.extra_ca_file = development_ca_file(env);
  return config;
}

std::optional<std::string_view> http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return std::nullopt;
  }
}

std::string http_status_text(long status) {
  return fmt::format("{} {}", status, http_reason_phrase(status).value_or("<unknown status code>"));
}

std::string url_encode_component(std::string_view text) {
  // GLib's escaping, not libcurl's: addresses are built at start-up, before the HTTP library is
  // loaded (platform/libraries.h).
  const std::unique_ptr<char, decltype(&g_free)> escaped(
      g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr), &g_free);
  if (!escaped) throw std::bad_alloc();
  return std::string(escaped.get());
}

}  // namespace orvane
