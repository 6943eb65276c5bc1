// Download throughput as whole processes: orvane-download-once (download_part with the
// launcher's client and runtime, tests/bench/download_once.cpp) against the curl command
// fetching the same file, each started afresh for every repetition, so both sides pay for their
// start, their libraries and their exit. The run script serves the file from a local nginx and
// names it in ORVANE_BENCH_DOWNLOAD_URL, the server's certificate in ORVANE_BENCH_DOWNLOAD_CA
// and the folder for the downloaded copies in ORVANE_BENCH_DOWNLOAD_DIR.
//
// download_part forces the finished file to the disk; so that both sides do the same work, the
// curl side flushes its file too (`sync FILE`).
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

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

// Runs `command` through the shell once per iteration, `file` removed before each (untimed).
void run_process(benchmark::State& state, const fs::path& file, const std::string& command, const char* what) {
  const Setup* s = setup();
  if (s == nullptr) return state.SkipWithError("ORVANE_BENCH_DOWNLOAD_URL, _CA, _DIR and _SIZE must be set");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(what);
      break;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s->size));
}

void download_ours(benchmark::State& state) {
  const Setup* s = setup();
  const fs::path file = s ? s->dir / "ours.out" : fs::path();
  const std::string command = s ? "'" ORVANE_BENCH_DOWNLOAD_PROGRAM "' '" + s->url + "' '" + s->ca + "' '" +
                                      file.string() + "' " + std::to_string(s->size)
                                : std::string();
  run_process(state, file, command, "orvane-download-once failed");
}

void download_curl(benchmark::State& state) {
  const Setup* s = setup();
  const fs::path file = s ? s->dir / "curl.out" : fs::path();
  const std::string command = s ? "curl -s --fail --cacert '" + s->ca + "' -o '" + file.string() + "' '" + s->url +
                                      "' && sync '" + file.string() + "'"
                                : std::string();
  run_process(state, file, command, "curl failed");
}

BENCHMARK(download_ours)->Name("download/ours_process")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(download_curl)->Name("download/curl_process")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
