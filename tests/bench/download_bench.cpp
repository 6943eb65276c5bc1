// Download throughput and memory: download_part of one file over HTTPS against the curl command
// fetching the same file in the same run. The run script serves the file from a local nginx and
// names it in ORVANE_BENCH_DOWNLOAD_URL, the server's certificate in ORVANE_BENCH_DOWNLOAD_CA and
// the folder for the downloaded copies in ORVANE_BENCH_DOWNLOAD_DIR.
//
// download_part forces the finished file to the disk; so that both sides do the same work, the
// curl side flushes its file too (`sync FILE`).
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/http_client.h"
#include "core/runtime.h"
#include "jobs/download.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
  std::string url;
  std::string ca;
  fs::path dir;
  std::uint64_t size = 0;
};

const Setup* setup() {
  static const Setup* s = []() -> Setup* {
    const char* url = std::getenv("ORVANE_BENCH_DOWNLOAD_URL");
    const char* ca = std::getenv("ORVANE_BENCH_DOWNLOAD_CA");
    const char* dir = std::getenv("ORVANE_BENCH_DOWNLOAD_DIR");
    const char* size = std::getenv("ORVANE_BENCH_DOWNLOAD_SIZE");
    if (!url || !ca || !dir || !size) return nullptr;
    return new Setup{url, ca, dir, std::stoull(size)};
  }();
  return s;
}

bool prepare(benchmark::State& state) {
  if (setup() == nullptr) {
    state.SkipWithError("ORVANE_BENCH_DOWNLOAD_URL, _CA, _DIR and _SIZE must be set");
    return false;
  }
  return true;
}

void download_ours(benchmark::State& state) {
  if (!prepare(state)) return;
  const Setup& s = *setup();
  orvane::HttpClientConfig config;
  config.extra_ca_file = s.ca;
  auto created = orvane::HttpClient::create(config);
  if (!created) {
    state.SkipWithError(created.error().display().c_str());
    return;
  }
  const std::shared_ptr<const orvane::HttpClient> client = *created;
  orvane::Runtime runtime(orvane::RuntimeOptions{.workers = 2});
  const fs::path part = s.dir / "ours.part";
  auto control = std::make_shared<orvane::jobs::JobControl>();
  std::atomic<std::uint64_t> reported{0};
  // Stands in for the job's progress callback: one atomic store per chunk.
  orvane::jobs::DownloadProgress progress = [&reported](std::uint64_t done, std::uint64_t) { reported.store(done); };
  for (auto _ : state) {
    state.PauseTiming();
    orvane::jobs::remove_part_files(part);
    state.ResumeTiming();
    auto outcome =
        runtime.block_on(orvane::jobs::download_part(runtime, client, s.url, part, control, {}, progress, s.size));
    if (!outcome || *outcome != orvane::jobs::DownloadOutcome::Completed) {
      state.SkipWithError(outcome ? "the download did not complete" : outcome.error().display().c_str());
      break;
    }
  }
  runtime.shutdown();
  orvane::jobs::remove_part_files(part);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void download_curl(benchmark::State& state) {
  if (!prepare(state)) return;
  const Setup& s = *setup();
  const fs::path file = s.dir / "curl.out";
  const std::string command = "curl -s --fail --cacert '" + s.ca + "' -o '" + file.string() + "' '" + s.url +
                              "' && sync '" + file.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  fs::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

BENCHMARK(download_ours)->Name("download/download_part")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(download_curl)->Name("download/curl_o")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
