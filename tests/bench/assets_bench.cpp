// The embedded interface table: decompressing every file once, as the web view asks for them
// when the first page loads. Its counters give the table's size (compressed bytes compiled
// into the program, their decompressed size, the number of files).
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "config/assets.h"

namespace {

void decompress_all(benchmark::State& state) {
  const orvane::config::AssetTable table = orvane::config::embedded_assets();
  std::size_t compressed = 0;
  for (const auto& entry : table.entries()) compressed += entry.body.size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& entry : table.entries()) {
      auto asset = table.get(entry.path);
      if (!asset) {
        state.SkipWithError("an embedded file does not decompress");
        return;
      }
      bytes += asset->bytes.size();
      benchmark::DoNotOptimize(asset->bytes.data());
    }
  }
  state.counters["files"] = static_cast<double>(table.entries().size());
  state.counters["compressed_bytes"] = static_cast<double>(compressed);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

}  // namespace

BENCHMARK(decompress_all)->Name("assets/decompress_all")->Unit(benchmark::kMillisecond);
