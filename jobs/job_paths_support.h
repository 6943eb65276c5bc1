// Small helpers shared by the job paths: the service's callbacks with their defaults, the
// catalogue and bundle fetches with the service's client and keys, and the conversions between
// the application subsystem's release and bundle records and the ones a job carries. The
// fetches block (blocking pool); the rest may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apps/bundles.h"
#include "apps/releases.h"
#include "core/app_state.h"
#include "core/error.h"
#include "core/http_client.h"
#include "jobs/job_records.h"
#include "jobs/job_service.h"

namespace orvane::jobs {

// The configured install folder ("/opt/orvane" when the service has no callback).
std::filesystem::path service_install_dir(const JobService& service);
// The folders that no install folder of this service may be nor contain (see
// `protected_folders`); reads the settings, so call it off the runtime's workers.
std::vector<std::filesystem::path> service_protected_folders(const JobService& service);
// The configured channel ("stable" when the service has no callback).
std::string service_channel(const JobService& service);
// The service's disk-space callback, else the system query.
Result<DiskSpace> service_disk_free(const JobService& service, const std::filesystem::path& path);
// The service's running check, else false.
bool service_is_running(const JobService& service, const std::filesystem::path& exe);

// The client for the web service's documents, built from the service's settings.
Result<std::shared_ptr<const HttpClient>> document_client(const JobService& service);

// fetch_bundle / fetch_releases with the service's address, client and keys.
Result<std::optional<Bundle>> fetch_job_bundle(const JobService& service, std::string_view id,
                                               std::string_view channel);
Result<ReleasesDoc> fetch_job_releases(const JobService& service, std::string_view id);

}  // namespace orvane::jobs
