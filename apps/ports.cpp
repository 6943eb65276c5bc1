/*
 * Keeps one process-wide slot for a replacement set of seams. apps_ports copies that set, or
 * assembles the real one while the slot is empty, and ScopedAppsPorts fills the slot and later
 * puts back what it found.
 */
#include "apps/ports.h"

#include <mutex>

#include <curl/curl.h>

namespace orvane {
namespace {

std::mutex g_ports_mutex;
std::optional<AppsPorts> g_ports;  // guarded by g_ports_mutex; the real seams when empty

// libcurl calls this for each piece of the body; returning any count other than the bytes received
// would abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One GET over https with the system's CA store; nothing on any failure.
std::optional<std::string> curl_fetch(std::string_view url, std::chrono::seconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  std::string body;
  // A string_view need not end in a null byte, which CURLOPT_URL requires.
  const std::string address(url);
  curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "orvane-launcher/" ORVANE_VERSION);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // An answer such as 404 still yields CURLE_OK here, so the status needs its own check.
  if (rc != CURLE_OK || status < 200 || status > 299) return std::nullopt;
  return body;
}

}  // namespace

AppsPorts system_apps_ports() {
  AppsPorts ports;
  ports.processes = platform::system_processes();
  ports.windows = platform::x11_window_closer();
  ports.make_watcher = platform::make_inotify_watcher;
  ports.signatures = platform::system_code_signature_check();
  ports.fetch = curl_fetch;
  return ports;
}

AppsPorts apps_ports() {
  std::lock_guard lock(g_ports_mutex);
  if (g_ports) return *g_ports;
  return system_apps_ports();
}

// previous_ is read before the body locks, since apps_ports takes the same non-recursive mutex.
ScopedAppsPorts::ScopedAppsPorts(AppsPorts ports) : previous_(apps_ports()) {
  std::lock_guard lock(g_ports_mutex);
  g_ports = std::move(ports);
}

// Nested objects must end in reverse order, or an older set would replace a newer one.
ScopedAppsPorts::~ScopedAppsPorts() {
  std::lock_guard lock(g_ports_mutex);
  g_ports = std::move(previous_);
}

}  // namespace orvane
