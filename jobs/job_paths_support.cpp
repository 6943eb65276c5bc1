/*
 * Gives the job code one place to ask for folders, channel, disk space, running programs and
 * catalogue documents. Each question goes to the service's own callback when one is set and
 * otherwise to a fixed default or the system. The two fetches first obtain a client through
 * document_client and then pass it on with the service's address and keys.
 */
#include "jobs/job_paths_support.h"

#include "apps/staging.h"
#include "core/disk_space.h"
#include "core/error_codes.h"
#include "platform/env.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

fs::path service_install_dir(const JobService& service) {
  if (service.configured_install_dir) return service.configured_install_dir();
  return "/opt/orvane";
}

std::vector<fs::path> service_protected_folders(const JobService& service) {
  // Both roots under which applications may be installed are handed over, the per-user one and the
  // configured one, so a changed setting alters the result on the next call.
  const std::vector<fs::path> roots{service.dirs.local_apps_dir(), service_install_dir(service)};
  return protected_folders(service.dirs, *platform::process_environment(), roots);
}

std::string service_channel(const JobService& service) {
  if (service.configured_channel) return service.configured_channel();
  return "stable";
}

Result<DiskSpace> service_disk_free(const JobService& service, const fs::path& path) {
  if (service.disk_free) return service.disk_free(path);
  return disk_free(path);
}

bool service_is_running(const JobService& service, const fs::path& exe) {
  // Without a callback a program counts as not running, so a caller cannot tell "not running" from
  // "not checked".
  return service.is_process_running ? service.is_process_running(exe) : false;
}

namespace {

// The service's client when it is the document client already, else one built with its
// certificate settings.
template <class Client>
Result<std::shared_ptr<const HttpClient>> client_from(const std::shared_ptr<Client>& http) {
  // The branch is chosen at compile time from the type of service.http. An HttpClient is shared as
  // it is, and a null one is an error.
  if constexpr (std::is_same_v<std::remove_cv_t<Client>, HttpClient>) {
    if (http) return std::shared_ptr<const HttpClient>(http);
    return fail(codes::kHttpClient, "http client: none");
  } else {
    HttpClientConfig config;
    // Only the extra certificate file is carried over; the other settings keep their defaults, and
    // a null service client simply means no extra file.
    if (http) config.extra_ca_file = http->config().extra_ca_file;
    ORVANE_ASSIGN_OR_RETURN(auto client, HttpClient::create(std::move(config)));
    return std::shared_ptr<const HttpClient>(std::move(client));
  }
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> document_client(const JobService& service) {
  return client_from(service.http);
}

Result<std::optional<Bundle>> fetch_job_bundle(const JobService& service, std::string_view id,
                                               std::string_view channel) {
  ORVANE_ASSIGN_OR_RETURN(auto client, document_client(service));
  return fetch_bundle(service.api_base, id, channel, *client, service.keys);
}

Result<ReleasesDoc> fetch_job_releases(const JobService& service, std::string_view id) {
  ORVANE_ASSIGN_OR_RETURN(auto client, document_client(service));
  return fetch_releases(service.api_base, id, *client, service.keys);
}

}  // namespace orvane::jobs
