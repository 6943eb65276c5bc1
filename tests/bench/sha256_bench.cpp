// File digest throughput: verify_sha256 against a bare OpenSSL EVP loop reading 1 MiB blocks of
// the same file, which the run script names in ORVANE_BENCH_SHA256_FILE.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "tests/bench/evp_sha256.h"

namespace {

const char* bench_file() { return std::getenv("ORVANE_BENCH_SHA256_FILE"); }

// The digest the checks compare against, computed once (which also brings the file into the
// page cache before either side is timed).
const std::string& expected_digest() {
  static const std::string digest = [] {
    auto d = orvane::sha256_file_hex(bench_file());
    return d ? *d : std::string();
  }();
  return digest;
}

bool prepare(benchmark::State& state) {
  if (bench_file() == nullptr) {
    state.SkipWithError("ORVANE_BENCH_SHA256_FILE is not set");
    return false;
  }
  if (expected_digest().empty()) {
    state.SkipWithError("the file cannot be read");
    return false;
  }
  return true;
}

void sha256_ours(benchmark::State& state) {
  if (!prepare(state)) return;
  for (auto _ : state) {
    auto result = orvane::verify_sha256(bench_file(), expected_digest());
    if (!result) {
      state.SkipWithError(result.error().display().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(bench_file())));
}

void sha256_evp(benchmark::State& state) {
  if (!prepare(state)) return;
  for (auto _ : state) {
    const auto digest = orvane::bench::evp_sha256_file_hex(bench_file());
    if (!digest || *digest != expected_digest()) {
      state.SkipWithError("the EVP loop gave another digest");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(bench_file())));
}

BENCHMARK(sha256_ours)->Name("sha256/verify_sha256")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_evp)->Name("sha256/evp_1mib")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
