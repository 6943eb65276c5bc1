#include "jobs/job_paths_support.h"

#include "core/disk_space.h"

namespace orvane::jobs {

namespace fs = std::filesystem;

fs::path service_install_dir(const JobService& service) {
  if (service.configuredInstallDir) return service.configuredInstallDir();
  return "/opt/orvane";
}

std::string service_channel(const JobService& service) {
  if (service.configuredChannel) return service.configuredChannel();
  return "stable";
}

Result<DiskSpace> service_disk_free(const JobService& service, const fs::path& path) {
  if (service.diskFree) return service.diskFree(path);
  return disk_free(path);
}

bool service_is_running(const JobService& service, const fs::path& exe) {
  return service.isProcessRunning ? service.isProcessRunning(exe) : false;
}

namespace {

// The service's client when it is the document client already, else one built with its
// certificate settings.
template <class Client>
Result<std::shared_ptr<const HttpClient>> client_from(const std::shared_ptr<Client>& http) {
  if constexpr (std::is_same_v<std::remove_cv_t<Client>, HttpClient>) {
    if (http) return std::shared_ptr<const HttpClient>(http);
    return fail("E-UPD-001", "http client: none");
  } else {
    HttpClientConfig config;
    if (http) config.extra_ca_file = http->config().extra_ca_file;
    auto client = HttpClient::create(std::move(config));
    if (!client) return fail(client.error());
    return std::shared_ptr<const HttpClient>(std::move(*client));
  }
}

}  // namespace

Result<std::shared_ptr<const HttpClient>> document_client(const JobService& service) {
  return client_from(service.http);
}

namespace {

BundleFile to_job_bundle_file(const orvane::BundleFile& f) {
  BundleFile r;
  r.path = f.path;
  r.size = f.size;
  r.sha256 = f.sha256;
  r.url = f.url;
  return r;
}

Bundle to_job_bundle(const orvane::Bundle& b) {
  Bundle r;
  r.product = b.product;
  r.channel = b.channel;
  r.os = b.os;
  r.arch = b.arch;
  r.version = b.version;
  r.published = b.published;
  r.notes = b.notes;
  r.exe = b.exe;
  r.totalSize = b.totalSize;
  for (const auto& f : b.files) r.files.push_back(to_job_bundle_file(f));
  return r;
}

}  // namespace

Result<std::optional<Bundle>> fetch_job_bundle(const JobService& service, std::string_view id,
                                               std::string_view channel) {
  auto client = document_client(service);
  if (!client) return fail(client.error());
  auto bundle = fetch_bundle(service.apiBase, id, channel, **client, service.keys);
  if (!bundle) return fail(bundle.error());
  if (!*bundle) return std::optional<Bundle>{};
  return std::optional<Bundle>{to_job_bundle(**bundle)};
}

Result<ReleasesDoc> fetch_job_releases(const JobService& service, std::string_view id) {
  auto client = document_client(service);
  if (!client) return fail(client.error());
  return fetch_releases(service.apiBase, id, **client, service.keys);
}

Release to_job_release(const orvane::Release& r) {
  Release out;
  out.version = r.version;
  out.date = r.date;
  out.channel = r.channel;
  out.notes = r.notes;
  out.installer.url = r.installer.url;
  out.installer.sha256 = r.installer.sha256;
  out.installer.size = r.installer.size;
  out.installer.installedSize = r.installer.installedSize;
  out.installer.silentArgs = r.installer.silentArgs;
  out.installer.repairArgs = r.installer.repairArgs;
  out.requiresClose = r.requiresClose;
  out.minLauncher = r.minLauncher;
  out.revoked = r.revoked;
  out.securityFix = r.securityFix;
  return out;
}

orvane::BundleFile to_app_bundle_file(const BundleFile& f) {
  orvane::BundleFile r;
  r.path = f.path;
  r.size = f.size;
  r.sha256 = f.sha256;
  r.url = f.url;
  return r;
}

orvane::Bundle to_app_bundle(const Bundle& b) {
  orvane::Bundle r;
  r.product = b.product;
  r.channel = b.channel;
  r.os = b.os;
  r.arch = b.arch;
  r.version = b.version;
  r.published = b.published;
  r.notes = b.notes;
  r.exe = b.exe;
  r.totalSize = b.totalSize;
  for (const auto& f : b.files) r.files.push_back(to_app_bundle_file(f));
  return r;
}

}  // namespace orvane::jobs
