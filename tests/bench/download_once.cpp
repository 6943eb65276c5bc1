// One download of the launcher's kind as a whole process, the counterpart of `curl -o` in the
// download figures (tests/bench/run): download_part of <url> into <file> over HTTPS, trusting
// the certificate file <ca>, with the launcher's HTTP client and runtime; the file is forced to
// the disk as download_part does. Exit status 0 when the download completed.
//
//     orvane-download-once <url> <ca file> <file> [<expected size>]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/http_client.h"
#include "core/runtime.h"
#include "jobs/download.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: orvane-download-once <url> <ca file> <file> [<expected size>]\n", stderr);
    return 2;
  }
  orvane::HttpClientConfig config;
  config.extra_ca_file = std::filesystem::path(argv[2]);
  auto client = orvane::HttpClient::create(config);
  if (!client) {
    std::fprintf(stderr, "orvane-download-once: %s\n", client.error().display().c_str());
    return 1;
  }
  const std::filesystem::path part = std::string(argv[3]) + ".part";
  orvane::jobs::remove_part_files(part);
  const std::uint64_t expected = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : 0;
  orvane::Runtime runtime(orvane::RuntimeOptions{.workers = 2});
  auto control = std::make_shared<orvane::jobs::JobControl>();
  // Stands in for a job's progress callback.
  orvane::jobs::DownloadProgress progress = [](std::uint64_t, std::uint64_t) {};
  auto outcome =
      runtime.block_on(orvane::jobs::download_part(runtime, *client, argv[1], part, control, {}, progress, expected));
  runtime.shutdown();
  if (!outcome || *outcome != orvane::jobs::DownloadOutcome::Completed) {
    std::fprintf(stderr, "orvane-download-once: %s\n",
                 outcome ? "the download did not complete" : outcome.error().display().c_str());
    return 1;
  }
  std::filesystem::rename(part, argv[3]);
  orvane::jobs::remove_part_files(part);
  return 0;
}
