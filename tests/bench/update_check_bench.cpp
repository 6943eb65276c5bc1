// The update check of 100 installed applications against the stand-in service, beside the bare
// requests for the same 100 signed catalogues made with one libcurl handle that keeps its one
// connection open (what the service and the HTTPS requests alone cost here, without a TLS
// handshake per request), and beside the floor: those requests with every answer parsed and its
// Ed25519 signature verified, which the check must do for each catalogue, one after the other.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/test_temp_dir.h"
#include "jobs/job_service.h"
#include "jobs/update_check.h"
#include "tests/support/devservice.h"

namespace {

namespace fs = std::filesystem;
constexpr int kApps = 100;

struct World {
  orvane::testing::TempDir dir;
  std::unique_ptr<orvane::testing::DevService> service;
  std::shared_ptr<orvane::Runtime> runtime = std::make_shared<orvane::Runtime>(orvane::RuntimeOptions{.workers = 2});
  std::shared_ptr<orvane::jobs::JobService> jobs;
  std::vector<std::string> urls;
  std::vector<orvane::SigningKey> keys;
  std::string error;
};

World* world() {
  static World* w = [] {
    auto* w = new World();
    try {
      w->service = std::make_unique<orvane::testing::DevService>(w->dir / "service");
      const fs::path local = w->dir / "local";
      for (int i = 0; i < kApps; ++i) {
        const std::string id = fmt::format("bench-app-{:03}", i);
        const fs::path exe = local / "apps" / id / id;
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "program";
        std::ofstream(local / "apps" / (id + ".json"))
            << nlohmann::json{{"id", id}, {"version", "1.0.0"}, {"exe", exe.string()}}.dump();
        nlohmann::json release{
            {"version", "1.1.0"},
            {"channel", "stable"},
            {"installer", {{"url", "https://127.0.0.1/setup.exe"}, {"sha256", std::string(64, 'a')}, {"size", 1000}}}};
        const std::string path = "/apps/" + id + "/releases.json";
        w->service->publish({{"path", path}, {"json", {{"app", id}, {"releases", {release}}}}, {"sign", true}});
        w->urls.push_back(w->service->base() + path);
      }
      orvane::jobs::JobServiceParts parts;
      parts.settings.dirs = orvane::DataDirs{local, w->dir / "machine"};
      parts.settings.cache_dir = local / "cache";
      parts.settings.api_base = w->service->base();
      auto key = orvane::parse_signing_key(w->service->key_id(), w->service->public_key());
      if (key) w->keys = {*key};
      parts.settings.keys = w->keys;
      parts.settings.configured_install_dir = [d = w->dir.path()] { return d / "opt"; };
      parts.http = w->service->client();
      parts.runtime = w->runtime;
      w->jobs = std::make_shared<orvane::jobs::JobService>(std::move(parts));
    } catch (const std::exception& e) {
      w->error = e.what();
    }
    // The world lives as long as the process, but the service must not outlive it.
    std::atexit([] { world()->service.reset(); });
    return w;
  }();
  return w;
}

void update_check_ours(benchmark::State& state) {
  World* w = world();
  if (!w->error.empty()) return state.SkipWithError(w->error.c_str());
  for (auto _ : state) {
    auto found = orvane::jobs::check_updates(*w->jobs);
    if (!found || found->size() != kApps) {
      return state.SkipWithError(found ? "not every application was listed" : found.error().display().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kApps);
}

// The bare requests on one reused connection; with `verify`, each answer is also parsed and
// its signature checked, which is the least an update check must do with what it receives.
void requests_on_one_connection(benchmark::State& state, bool verify) {
  World* w = world();
  if (!w->error.empty()) return state.SkipWithError(w->error.c_str());
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::string body;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CAINFO, w->service->ca_file().c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long connections = 0;
  for (auto _ : state) {
    for (const auto& url : w->urls) {
      body.clear();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      long status = 0;
      if (curl_easy_perform(h) != CURLE_OK || curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
          status != 200) {
        return state.SkipWithError("a catalogue request failed");
      }
      long made = 0;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &made);
      connections += made;
      benchmark::DoNotOptimize(body.data());
      if (verify) {
        auto doc = orvane::parse_json_strict(body);
        if (!doc || !orvane::verify_signed_json(w->keys, *doc)) {
          return state.SkipWithError("a catalogue's signature did not verify");
        }
      }
    }
  }
  state.counters["connections"] = static_cast<double>(connections);
  state.SetItemsProcessed(state.iterations() * kApps);
}

void update_check_reused(benchmark::State& state) { requests_on_one_connection(state, false); }
void update_check_floor(benchmark::State& state) { requests_on_one_connection(state, true); }

BENCHMARK(update_check_ours)->Name("update_check/ours/100")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(update_check_reused)
    ->Name("update_check/reused_connection/100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(update_check_floor)
    ->Name("update_check/reused_connection_verified/100")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
