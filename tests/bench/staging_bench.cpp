// Staging a bundle whose 5,000 small files are all unchanged in the install folder (an update
// that reuses everything), against `cp -r` of the same folder: the stage is made from nothing
// each time, with the files' folders, digests, copies and the final clean-up of the stage.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "apps/staging.h"
#include "core/crypto.h"
#include "core/test_temp_dir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kFiles = 5000;

// The install folder, its bundle and the stage beside it, made once.
struct Tree {
  orvane::testing::TempDir dir;
  fs::path install = dir / "apps/notes";
  fs::path stage = dir / "apps/notes.stage";
  orvane::Bundle bundle;

  Tree() {
    bundle.product = "suite.notes";
    std::uint32_t seed = 12345;
    std::string content;
    for (int i = 0; i < kFiles; ++i) {
      // 0.5 to 16 KiB, in 50 folders of 100 files.
      seed = seed * 1103515245 + 12345;
      content.resize(512 + seed % (16 * 1024 - 512));
      for (auto& c : content) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
      }
      const std::string rel = fmt::format("lib/d{:02}/f{:04}.bin", i / 100, i);
      fs::create_directories((install / rel).parent_path());
      std::ofstream(install / rel, std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
      bundle.files.push_back({rel, content.size(), orvane::sha256_hex(content), "https://cdn.example/" + rel});
      bundle.totalSize += content.size();
    }
    bundle.exe = bundle.files.front().path;
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void staging_ours(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.stage);
    state.ResumeTiming();
    if (!orvane::create_stage(t.stage)) return state.SkipWithError("the stage cannot be made");
    orvane::DiskStager from_disk(t.stage, t.install);
    for (const auto& f : t.bundle.files) {
      auto from = from_disk.stage_file(f);
      if (!from || *from != orvane::StagedFrom::install) return state.SkipWithError("a file was not reused");
    }
    if (!orvane::finish_stage(t.stage, t.bundle)) return state.SkipWithError("the stage cannot be finished");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void staging_cp(benchmark::State& state) {
  Tree& t = tree();
  const std::string command = fmt::format("cp -r '{}' '{}'", t.install.string(), t.stage.string());
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(t.stage);
    state.ResumeTiming();
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("cp -r failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(staging_ours)->Name("staging/reused_5000")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(staging_cp)->Name("staging/cp_r_5000")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
