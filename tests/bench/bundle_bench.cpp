// Bundle checks and staged-file checks: check_bundle must stay one pass over the file list (the
// rate per file at 100,000 files against the rate at 10,000), and file_matches must read a file
// about as fast as a bare OpenSSL EVP loop with 1 MiB reads digests it (the file is named by
// the run script in ORVANE_BENCH_MATCH_FILE).
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "apps/bundles.h"
#include "apps/staging.h"
#include "core/crypto.h"
#include "tests/bench/evp_sha256.h"

namespace {

// Builds a bundle that check_bundle accepts, with `files` entries. At least one is needed, because
// the first entry is rewritten below.
orvane::Bundle bundle_with(std::size_t files) {
  orvane::Bundle b;
  b.product = "suite.notes";
  b.exe = "bin/app0";
  // 64 characters is the length of a SHA-256 digest in hex; no file has to match it here.
  const std::string digest(64, 'a');
  for (std::size_t i = 0; i < files; ++i) {
    // The remainder spreads the entries over 97 folders and the index keeps each path unique:
    // entry 100 is "bin/Sub3/app100".
    b.files.push_back({fmt::format("bin/Sub{}/app{}", i % 97, i), 1, digest, fmt::format("https://cdn.example/{}", i)});
  }
  // The first entry takes the path given as `exe`, so the executable is in the list.
  b.files[0].path = "bin/app0";
  // Every entry declares a size of 1, so the total equals the number of files.
  b.totalSize = files;
  return b;
}

void check_bundle_files(benchmark::State& state) {
  const orvane::Bundle original = bundle_with(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Copying a large list would blur the measurement, so it happens with the clock stopped.
    state.PauseTiming();
    orvane::Bundle b = original;
    state.ResumeTiming();
    if (!orvane::check_bundle(b, "suite.notes")) {
      state.SkipWithError("the bundle was refused");
      return;
    }
  }
  // Counting files as items gives a rate per file, which can be compared directly between the two
  // list sizes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(check_bundle_files)
    ->Name("check_bundle/files")
    ->Arg(10000)
    ->Arg(100000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const char* match_file() { return std::getenv("ORVANE_BENCH_MATCH_FILE"); }

// The entry is computed on first use and then reused. Callers go through prepare first, since the
// file name must not be null here.
const orvane::BundleFile& match_entry() {
  static const orvane::BundleFile entry = [] {
    orvane::BundleFile f;
    f.path = "data.bin";
    auto digest = orvane::sha256_file_hex(match_file());  // also warms the page cache
    f.sha256 = digest ? *digest : std::string();
    std::error_code ec;
    f.size = std::filesystem::file_size(match_file(), ec);
    return f;
  }();
  return entry;
}

bool prepare(benchmark::State& state) {
  // The order matters: the entry is only built once the variable is known to be set. It also puts
  // the first digest before the timed loop.
  if (match_file() == nullptr || match_entry().sha256.empty()) {
    state.SkipWithError("ORVANE_BENCH_MATCH_FILE is not set or cannot be read");
    return false;
  }
  return true;
}

void file_matches_ours(benchmark::State& state) {
  if (!prepare(state)) return;
  for (auto _ : state) {
    if (!orvane::file_matches(match_file(), match_entry())) {
      state.SkipWithError("the file did not match");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(match_entry().size));
}

void file_matches_evp(benchmark::State& state) {
  if (!prepare(state)) return;
  for (auto _ : state) {
    const auto digest = orvane::bench::evp_sha256_file_hex(match_file());
    // Comparing the digest gives this loop the same outcome to prove as file_matches.
    if (!digest || *digest != match_entry().sha256) {
      state.SkipWithError("the EVP loop gave another digest");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(match_entry().size));
}

// One iteration means the file is read once per timed run.
BENCHMARK(file_matches_ours)->Name("file_matches/ours")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(file_matches_evp)->Name("file_matches/evp_1mib")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
