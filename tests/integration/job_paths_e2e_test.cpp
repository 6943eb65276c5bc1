// The job paths end to end: jobs started, paused, resumed, cancelled and retried through the
// command bridge, as the interface does, against the stand-in service over HTTPS, with the real
// job runner, real downloads, real installer runs and the real file system in a temporary
// folder. The bundle application is installed, updated, repaired and removed; the installer
// application is installed, updated and rolled back; jobs wait for download permits and for a
// running program, are refused for want of space, and survive a stop of the launcher.

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/manifest.h"
#include "apps/registry.h"
#include "apps/staging.h"
#include "config/permissions.h"
#include "core/crypto.h"
#include "core/settings.h"
#include "core/test_eventually.h"
#include "core/test_files.h"
#include "core/test_state.h"
#include "core/trust.h"
#include "jobs/history.h"
#include "jobs/installer_path.h"
#include "jobs/job_service.h"
#include "jobs/job_store.h"
#include "jobs/runner.h"
#include "platform/disk.h"
#include "platform/process.h"
#include "shell/dispatch.h"
#include "shell/state_registry.h"
#include "tests/support/devservice.h"

extern char** environ;

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

constexpr const char* kNotes = "orvane-demo-notes";
constexpr const char* kSketch = "orvane-demo-sketch";
constexpr const char* kProgress = "platform://job-progress";

struct Answer {
  bool resolved = false;
  Json value;
};

std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.resolved ? "resolved " : "rejected ") << a.value.dump();
}

// Starts every program through /usr/bin/env with some variables added, as a launcher started in
// an environment holding them would: the installers learn where the test's install root and
// machine-wide data folder are, and the test's own environment stays as it is.
class EnvProcesses final : public platform::ProcessPort {
 public:
  explicit EnvProcesses(std::vector<std::string> assignments, std::vector<std::string> elevation = {"/usr/bin/pkexec"})
      : inner_(platform::system_processes(std::move(elevation))), assignments_(std::move(assignments)) {}

  std::expected<std::unique_ptr<platform::ChildProcess>, std::error_code> spawn(
      const fs::path& program, const std::vector<std::string>& args) override {
    std::vector<std::string> all = assignments_;
    all.push_back(program.string());
    all.insert(all.end(), args.begin(), args.end());
    return inner_->spawn("/usr/bin/env", all);
  }
  std::vector<std::string> elevation_command() const override { return inner_->elevation_command(); }

 private:
  std::shared_ptr<platform::ProcessPort> inner_;
  std::vector<std::string> assignments_;
};

// The machine's disk, except that the free space can be cut down to a few bytes.
class LimitedDisk final : public platform::DiskProbe {
 public:
  bool exists(const fs::path& path) const override { return real_->exists(path); }
  std::expected<platform::VolumeCounts, std::error_code> volume_counts(const fs::path& path) const override {
    auto counts = real_->volume_counts(path);
    if (counts && limited.load()) {
      counts->block_size = 1;
      counts->blocks_available = 1024;
    }
    return counts;
  }
  std::atomic<bool> limited{false};

 private:
  std::shared_ptr<platform::DiskProbe> real_ = platform::system_disk_probe();
};

// SHA-256 of every regular file under `root` but the launcher's ownership marker, by relative path.
std::map<std::string, std::string> digests_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_regular_file() && rel != ".orvane-install.json") out[rel] = *sha256_file_hex(e.path());
  }
  return out;
}

// The states a job went through, as its progress events tell, repeats folded.
std::vector<std::string> states_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string s = e["state"].get<std::string>();
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

}  // namespace
}  // namespace orvane

namespace orvane::jobs {
void PrintTo(const HistoryEntry& h, std::ostream* os) {
  *os << "{" << h.id << ", " << h.kind << ", " << h.from.value_or("-") << " -> " << h.to.value_or("-") << "}";
}
}  // namespace orvane::jobs

namespace orvane {
namespace {

bool finished(const Json& snap) {
  const std::string s = snap.value("state", "");
  return s == "installed" || s == "failed" || s == "cancelled";
}

class JobPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!development_trust_enabled()) {
      GTEST_SKIP() << "a release build trusts no development key, so it cannot talk to the stand-in service";
    }
    service_ = std::make_unique<orvane::testing::DevService>(work_ / "service", false, ORVANE_DEMOAPP_DIR);
    dirs_.local = work_ / "local";
    dirs_.programData = work_ / "programdata";
    fs::create_directories(root_);
    fs::create_directories(work_ / "home");
    // The machine-wide data folder exists on an installed system.
    fs::create_directories(dirs_.programData);
    start_launcher();
  }

  void TearDown() override {
    // Lets an installer that holds the install lock end.
    if (fs::exists(root_)) let_installer_go();
    if (demo_pid_ > 0) {
      ::kill(demo_pid_, SIGKILL);
      ::waitpid(demo_pid_, nullptr, 0);
    }
    stop_launcher();
  }

  // A launcher state on the test's folders, its job service's waits shortened.
  void start_launcher() {
    orvane::testing::TestState::Options o;
    o.dirs = dirs_;
    o.environment = {{"ORVANE_API_BASE", service_->base()},
                     {"ORVANE_DEV_SIGNING_KEY", service_->key_id() + ":" + service_->public_key()},
                     {"ORVANE_CA_FILE", service_->ca_file().string()},
                     {"HOME", (work_ / "home").string()}};
    o.make_jobs = jobs::job_service_factory(
        jobs::job_runner(),
        std::make_shared<EnvProcesses>(std::vector<std::string>{"ORVANE_DEMO_INSTALL_ROOT=" + root_.string(),
                                                                "ORVANE_PROGRAMDATA_DIR=" + dirs_.programData.string()},
                                       std::vector<std::string>{elevation_.string()}));
    o.disk_probe = disk_;
    o.process_running = [](ProcessTable& table, const fs::path& exe) { return is_process_running(table, exe); };
    t_ = std::make_unique<orvane::testing::TestState>(std::move(o));
    ASSERT_TRUE(set_setting(t_->state->store, "storage.install_dir", root_.string()));
    auto jobs = service();
    ASSERT_NE(jobs, nullptr);
    auto timings = jobs->timings();
    timings.retry_delays = {20ms, 20ms, 20ms};
    timings.close_wait_interval = 20ms;
    jobs->set_timings(timings);

    auto table =
        config::resolve_capabilities(config::permission_catalogue(), std::vector{config::interface_capability()});
    context_.permissions = std::make_shared<const config::PermissionTable>(table.value());
    context_.states = std::make_shared<shell::StateRegistry>();
    context_.states->set(t_->state);
  }

  // Stops the launcher as the end of the program does: the runtime stops, tasks still waiting
  // are dropped.
  void stop_launcher() {
    context_ = {};
    t_.reset();
  }

  std::shared_ptr<jobs::JobService> service() const { return jobs::job_service(**t_); }

  // One command through the bridge, as the main window's page sends it.
  Answer invoke(std::string name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    platform::CommandReply reply([promise](bool resolved, Json value) {
      promise->set_value({resolved, std::move(value)});
    });
    shell::dispatch_command(context_, platform::Invocation{std::move(name), std::move(args), "main", true, reply});
    if (future.wait_for(60s) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }

  Json start(const std::string& target, const std::string& kind) {
    const Answer a = invoke("platform_start_job", {{"targetId", target}, {"kind", kind}, {"options", nullptr}});
    EXPECT_TRUE(a.resolved) << a;
    return a.value;
  }

  Answer control(const std::string& command, const Json& snap) { return invoke(command, {{"jobId", snap["jobId"]}}); }

  // Polls the job until `done` holds for its snapshot, for at most a minute.
  Json wait_job(const Json& job, const std::function<bool(const Json&)>& done) {
    if (!job.is_object() || !job.contains("jobId")) {
      ADD_FAILURE() << "no job to wait for: " << job.dump();
      return Json::object();
    }
    const std::string id = job["jobId"];
    Json last;
    const bool reached = orvane::testing::eventually(
        [&] {
          auto snap = jobs::job_snapshot(*service(), id);
          if (!snap) return false;
          last = jobs::job_progress_payload(*snap);
          return done(last);
        },
        60s);
    if (!reached) ADD_FAILURE() << "job " << id << " did not get there; last seen " << last.dump();
    return last;
  }
  Json wait_state(const Json& job, std::string_view state) {
    return wait_job(job, [state](const Json& s) { return s["state"] == state; });
  }
  // Finished, and its last progress event sent (the state changes before the event goes out).
  Json wait_end(const Json& job) {
    return wait_job(job, [&](const Json& s) {
      if (!finished(s)) return false;
      const auto events = events_of(job);
      return !events.empty() && events.back()["state"] == s["state"];
    });
  }
  // Downloading with some bytes received.
  Json wait_receiving(const Json& job) {
    return wait_job(job, [](const Json& s) { return s["state"] == "downloading" && s["bytesDone"] > 0; });
  }

  Json run_job(const std::string& target, const std::string& kind) { return wait_end(start(target, kind)); }

  std::vector<Json> events_of(const Json& job) {
    std::vector<Json> out;
    for (auto& e : t_->emitter->payloads(kProgress)) {
      if (e["jobId"] == job["jobId"]) out.push_back(std::move(e));
    }
    return out;
  }

  // --- the service ---

  void pin(const char* app, const char* version) {
    service_->post("/__control", {{"op", "release"}, {"app", app}, {"version", version ? Json(version) : Json()}});
  }
  void clear_log() { service_->post("/__control", {{"op", "clearLog"}}); }
  void clear_faults() { service_->post("/__control", {{"op", "clearFaults"}}); }

  Json get_json(const std::string& path) {
    auto r = service_->client()->get(service_->base() + path);
    if (!r || r->status != 200) throw std::runtime_error("GET " + path + " failed");
    return Json::parse(r->body);
  }

  std::vector<Json> requests_under(std::string_view prefix) {
    std::vector<Json> out;
    const Json log = get_json("/__log");
    for (const auto& r : log["requests"]) {
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  std::vector<std::string> file_requests() {
    std::vector<std::string> out;
    for (const auto& r : requests_under("/files/")) out.push_back(r["path"]);
    return out;
  }

  Json served_bundle(const std::string& app) {
    return get_json("/apps/" + app + "/bundle?channel=stable&os=linux&arch=x86_64");
  }
  std::map<std::string, std::string> bundle_digests(const Json& bundle) {
    std::map<std::string, std::string> out;
    for (const auto& f : bundle["files"]) out[f["path"]] = f["sha256"];
    return out;
  }
  // Slows the answers of that path down so that they take about `seconds`.
  void throttle(const std::string& url_or_path, std::uint64_t size, int seconds = 20) {
    std::string path = url_or_path;
    if (auto at = path.find("/files/"); at != std::string::npos) path = path.substr(at);
    service_->fault({{"path", path}, {"throttle", std::max<std::uint64_t>(1, size / seconds)}});
  }

  // Offers one more version of the installer application, whose installer is `script`.
  void publish_sketch_release(const std::string& version, const std::string& script) {
    const std::string name = std::string(kSketch) + "-" + version + "-setup.sh";
    const Json file =
        service_->publish({{"path", "/files/" + std::string(kSketch) + "/" + version + "/" + name}, {"text", script}});
    Json doc = get_json("/apps/orvane-demo-sketch/releases.json");
    doc.erase("signature");
    Json next = doc["releases"].back();
    next["version"] = version;
    next["installer"]["url"] = file["url"];
    next["installer"]["sha256"] = file["sha256"];
    next["installer"]["size"] = file["size"];
    doc["releases"].push_back(next);
    service_->publish({{"path", "/apps/orvane-demo-sketch/releases.json"}, {"json", doc}, {"sign", true}});
  }

  // Starts an install of the installer application whose installer holds the install lock until
  // `let_installer_go` (or the tear-down) lets it end, failing; gives the job once it installs.
  Json hold_install_lock() {
    publish_sketch_release("1.2.0",
                           "#!/bin/sh\nwhile [ ! -e \"$ORVANE_DEMO_INSTALL_ROOT/go\" ]; do sleep 0.02; done\nexit 1\n");
    const Json sketch = start(kSketch, "install");
    wait_state(sketch, "installing");
    return sketch;
  }

  void let_installer_go() { put(root_ / "go", ""); }

  Json latest_installer(const std::string& app) {
    const Json doc = get_json("/apps/" + app + "/releases.json");
    return doc["releases"].back()["installer"];
  }

  // --- the launcher's folders ---

  std::optional<Manifest> manifest_in(const fs::path& apps_dir, std::string_view id, ManifestFolder folder) {
    auto m = read_app_manifest(apps_dir, id, folder);
    if (!m || !*m) return std::nullopt;
    return **m;
  }
  std::optional<Manifest> machine_manifest(std::string_view id) {
    return manifest_in(dirs_.machine_apps_dir(), id, ManifestFolder::machine_wide);
  }
  std::optional<Manifest> user_manifest(std::string_view id) {
    return manifest_in(dirs_.local_apps_dir(), id, ManifestFolder::per_user);
  }
  jobs::HistoryEntry last_history() {
    auto h = jobs::read_history(dirs_.local);
    if (h.empty()) return {};
    return h.front();
  }
  fs::path cache() const { return dirs_.default_cache_dir(); }

  // Starts the installed program as its user would, recording its start and end.
  void start_program(const fs::path& exe) {
    const std::string record = "ORVANE_DEMOAPP_RECORD=" + record_.string();
    std::vector<std::string> env{record};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ORVANE_DEMOAPP_RECORD=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = exe.string(), flag = "--from-launcher";
    char* argv[] = {path.data(), flag.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&demo_pid_, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(orvane::testing::eventually([this] { return slurp(record_).find("\"start\"") != std::string::npos; }))
        << "the program did not start";
  }

  // Ends the program started by start_program as its user would close it.
  void close_program() {
    ASSERT_GT(demo_pid_, 0);
    ASSERT_EQ(::kill(demo_pid_, SIGTERM), 0);
    ASSERT_EQ(::waitpid(demo_pid_, nullptr, 0), demo_pid_);
    demo_pid_ = -1;
  }

  orvane::testing::TempDir work_;
  const fs::path root_ = work_ / "opt";
  const fs::path record_ = work_ / "program-record.jsonl";
  // The elevation command the launcher uses; a test writes it when it needs one.
  const fs::path elevation_ = work_ / "elevate";
  DataDirs dirs_;
  std::shared_ptr<LimitedDisk> disk_ = std::make_shared<LimitedDisk>();
  std::unique_ptr<orvane::testing::DevService> service_;
  std::unique_ptr<orvane::testing::TestState> t_;
  shell::DispatchContext context_;
  pid_t demo_pid_ = -1;
};

// --- the bundle application -------------------------------------------------------------

TEST_F(JobPaths, BundleApplicationIsInstalledUpdatedRepairedAndRemoved) {
  const fs::path install = root_ / kNotes;

  // Install of the older version: every file downloaded, the program executable.
  pin(kNotes, "1.0.0");
  const Json first = served_bundle(kNotes);
  Json job = run_job(kNotes, "install");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_EQ(job["version"], "1.0.0");
  EXPECT_EQ(digests_of(install), bundle_digests(first));
  struct stat st {};
  ASSERT_EQ(::stat((install / "bin" / kNotes).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_THAT(states_of(events_of(job)),
              ElementsAre("queued", "downloading", "verifying", "installing", "finalizing", "installed"));
  for (const auto& m : {machine_manifest(kNotes), user_manifest(kNotes)}) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.0.0");
    EXPECT_TRUE(m->bundle);
    EXPECT_EQ(m->installDir, install.string());
    EXPECT_EQ(m->exe, (install / "bin" / kNotes).string());
  }
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kNotes, "install", std::nullopt, "1.0.0", last_history().at}));

  // Update: the program and the English texts are the same bytes and are copied over; the
  // rest is downloaded, the help file goes.
  pin(kNotes, nullptr);
  clear_log();
  const Json second = served_bundle(kNotes);
  job = run_job(kNotes, "update");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_EQ(job["version"], "1.1.0");
  EXPECT_THAT(file_requests(), ElementsAre("/files/orvane-demo-notes/1.1.0/share/notes/VERSION",
                                           "/files/orvane-demo-notes/1.1.0/share/notes/lang/de.json",
                                           "/files/orvane-demo-notes/1.1.0/README.txt"));
  EXPECT_EQ(digests_of(install), bundle_digests(second));
  EXPECT_FALSE(fs::exists(install / "share/notes/help.txt"));
  EXPECT_FALSE(fs::exists(sibling_path(install, "stage")));
  EXPECT_FALSE(fs::exists(sibling_path(install, "old")));
  EXPECT_EQ(user_manifest(kNotes)->version, "1.1.0");
  EXPECT_EQ(machine_manifest(kNotes)->version, "1.1.0");
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kNotes, "update", "1.0.0", "1.1.0", last_history().at}));
  // Progress only grows and ends at the bundle's size.
  std::uint64_t done = 0;
  for (const auto& e : events_of(job)) {
    EXPECT_GE(e["bytesDone"].get<std::uint64_t>(), done) << e;
    done = e["bytesDone"].get<std::uint64_t>();
    EXPECT_EQ(e["bytesTotal"], second["totalSize"]);
  }
  EXPECT_EQ(done, second["totalSize"].get<std::uint64_t>());

  // Repair of a damaged file: only that file is fetched again.
  put(install / "README.txt", "scribbled over");
  clear_log();
  job = run_job(kNotes, "repair");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_THAT(file_requests(), ElementsAre("/files/orvane-demo-notes/1.1.0/README.txt"));
  EXPECT_EQ(digests_of(install), bundle_digests(second));
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kNotes, "repair", "1.1.0", "1.1.0", last_history().at}));

  // Uninstall: the folder, both manifests, the plugin data and the application's own kept
  // installers go; another application's file whose name begins the same way stays.
  put(dirs_.plugins_dir() / kNotes / "plugin.bin", "p");
  put(dirs_.plugins_dir() / (std::string(kNotes) + ".json"), "{}");
  put(cache() / "downloads" / "orvane-demo-notes-1.0.0.exe", "old");
  put(cache() / "downloads" / "orvane-demo-notes-extra-1.0.0.exe", "other application");
  job = run_job(kNotes, "uninstall");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_THAT(states_of(events_of(job)), ElementsAre("queued", "installing", "finalizing", "installed"));
  EXPECT_FALSE(fs::exists(install));
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_FALSE(fs::exists(manifest_path(dirs_.machine_apps_dir(), kNotes)));
  EXPECT_FALSE(fs::exists(manifest_path(dirs_.local_apps_dir(), kNotes)));
  EXPECT_FALSE(fs::exists(dirs_.plugins_dir() / kNotes));
  EXPECT_FALSE(fs::exists(dirs_.plugins_dir() / (std::string(kNotes) + ".json")));
  EXPECT_FALSE(fs::exists(cache() / "downloads" / "orvane-demo-notes-1.0.0.exe"));
  EXPECT_TRUE(fs::exists(cache() / "downloads" / "orvane-demo-notes-extra-1.0.0.exe"));
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kNotes, "uninstall", "1.1.0", std::nullopt, last_history().at}));

  // The bridge lists the finished jobs; one per application is kept.
  const Answer list = invoke("platform_list_jobs", Json::object());
  ASSERT_TRUE(list.resolved) << list;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["kind"], "uninstall");
}

TEST_F(JobPaths, FreshInstallIntoAFolderTheLauncherDidNotMakeIsRefused) {
  const fs::path install = root_ / kNotes;
  put(install / "notes-of-mine.txt", "mine");
  const Json job = start(kNotes, "install");
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["errorCode"], "E-UPD-030");
  EXPECT_EQ(slurp(install / "notes-of-mine.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(install), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(sibling_path(install, "stage")));
  EXPECT_THAT(file_requests(), IsEmpty());
}

TEST_F(JobPaths, BundleApplicationInAFolderNotItsOwnIsNeitherRemovedNorReplaced) {
  // Registered as a bundle application, but in a folder of the user's that no bundle install
  // made.
  const fs::path foreign = work_ / "elsewhere" / "notes";
  fs::create_directories(foreign / "bin");
  fs::copy_file(fs::path(ORVANE_DEMOAPP_DIR) / "orvane-demoapp", foreign / "bin" / kNotes);
  put(foreign / "diary.txt", "dear diary");
  Manifest m;
  m.id = kNotes;
  m.version = "1.0.0";
  m.exe = (foreign / "bin" / kNotes).string();
  m.installDir = foreign.string();
  m.bundle = true;
  fs::create_directories(dirs_.local_apps_dir());
  ASSERT_TRUE(write_manifest(manifest_path(dirs_.local_apps_dir(), kNotes), m));
  const auto before = digests_of(foreign);

  // No uninstaller and no list of installed files: nothing is removed.
  Json job = run_job(kNotes, "uninstall");
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["errorCode"], "E-INST-020");
  EXPECT_EQ(digests_of(foreign), before);

  // The update goes to the application's own folder under the install root, once the program
  // registered (not the one of the new folder) has been closed.
  start_program(foreign / "bin" / kNotes);
  job = start(kNotes, "update");
  wait_state(job, "waitingClose");
  close_program();
  job = wait_end(job);
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_EQ(digests_of(foreign), before);
  EXPECT_EQ(digests_of(root_ / kNotes), bundle_digests(served_bundle(kNotes)));
  ASSERT_TRUE(user_manifest(kNotes));
  EXPECT_EQ(user_manifest(kNotes)->installDir, (root_ / kNotes).string());
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kNotes, "update", "1.0.0", "1.1.0", last_history().at}));
}

TEST_F(JobPaths, TwoQuickStartsOfOneApplicationGiveOneJob) {
  auto first = std::async(std::launch::async, [&] { return start(kNotes, "install"); });
  auto second = std::async(std::launch::async, [&] { return start(kNotes, "install"); });
  const Json a = first.get(), b = second.get();
  EXPECT_EQ(a["jobId"], b["jobId"]);
  EXPECT_EQ(jobs::list_job_snapshots(*service()).size(), 1u);
  EXPECT_EQ(wait_end(a)["state"], "installed");
}

// --- the installer application ----------------------------------------------------------

TEST_F(JobPaths, InstallerApplicationIsInstalledUpdatedRepairedAndRemoved) {
  const fs::path install = root_ / kSketch;
  pin(kSketch, "1.0.0");
  Json job = run_job(kSketch, "install");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_THAT(states_of(events_of(job)),
              ElementsAre("queued", "downloading", "verifying", "installing", "finalizing", "installed"));
  EXPECT_EQ(slurp(install / "VERSION"), "1.0.0\n");
  ASSERT_TRUE(machine_manifest(kSketch));
  EXPECT_EQ(machine_manifest(kSketch)->version, "1.0.0");
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kSketch, "install", std::nullopt, "1.0.0", last_history().at}));

  pin(kSketch, nullptr);
  job = run_job(kSketch, "update");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_EQ(slurp(install / "VERSION"), "1.1.0\n");
  EXPECT_EQ(machine_manifest(kSketch)->version, "1.1.0");
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kSketch, "update", "1.0.0", "1.1.0", last_history().at}));

  // Both versions' installers are kept for a rollback, each recorded with its digest and
  // arguments; nothing is left in the downloads.
  const auto index = jobs::read_rollback_index(cache());
  for (const char* version : {"1.0.0", "1.1.0"}) {
    const std::string name = std::string(kSketch) + "-" + version + ".exe";
    ASSERT_TRUE(index.contains(name)) << name;
    EXPECT_EQ(index.at(name).sha256, *sha256_file_hex(cache() / "rollback" / name));
    EXPECT_EQ(index.at(name).args, "--silent");
  }
  EXPECT_TRUE(!fs::exists(cache() / "downloads") || fs::is_empty(cache() / "downloads"));

  // A repair runs the installed version's installer with the repair arguments.
  job = run_job(kSketch, "repair");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_EQ(job["version"], "1.1.0");
  EXPECT_EQ(slurp(install / "VERSION"), "1.1.0\n");
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kSketch, "repair", "1.1.0", "1.1.0", last_history().at}));

  // The uninstall runs the application's uninstaller and forgets its kept installers.
  job = run_job(kSketch, "uninstall");
  ASSERT_EQ(job["state"], "installed") << job;
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(manifest_path(dirs_.machine_apps_dir(), kSketch)));
  EXPECT_TRUE(jobs::read_rollback_index(cache()).empty());
  EXPECT_TRUE(fs::is_empty(cache() / "rollback") ||
              (std::distance(fs::directory_iterator(cache() / "rollback"), fs::directory_iterator()) == 1 &&
               fs::exists(jobs::rollback_index_path(cache()))));
  EXPECT_EQ(last_history(), (jobs::HistoryEntry{kSketch, "uninstall", "1.1.0", std::nullopt, last_history().at}));
}

TEST_F(JobPaths, InstallersOfAnyVersionTextAreFreedByTheCacheCleaning) {
  // Releases whose installers fail, so that each stays in the downloads: one whose version begins
  // with "v", one whose version is no version number at all (asked for by its text).
  std::uint64_t sizes = 0;
  for (const std::string version : {"v1.3.0", "r2024.5"}) {
    publish_sketch_release(version, "#!/bin/sh\nexit 1\n");
    const Answer started =
        invoke("platform_start_job", {{"targetId", kSketch}, {"kind", "install"}, {"options", {{"version", version}}}});
    ASSERT_TRUE(started.resolved) << started;
    EXPECT_EQ(wait_end(started.value)["state"], "failed") << version;
    const fs::path installer = cache() / "downloads" / (std::string(kSketch) + "-" + version + ".exe");
    ASSERT_TRUE(fs::exists(installer)) << version;
    sizes += fs::file_size(installer);
  }
  const Answer cleaned = invoke("platform_clean_cache", Json::object());
  ASSERT_TRUE(cleaned.resolved) << cleaned;
  EXPECT_EQ(cleaned.value, (Json{{"freedBytes", sizes}}));
  EXPECT_TRUE(fs::is_empty(cache() / "downloads"));
}

// A published 1.2.0 whose installer breaks the installed copy and fails.
struct FailedUpdateCase {
  const char* name;
  bool tamper_kept_installer;
  const char* code;
  bool restored;
};

void PrintTo(const FailedUpdateCase& c, std::ostream* os) { *os << c.name; }

class FailedInstallerUpdate : public JobPaths, public ::testing::WithParamInterface<FailedUpdateCase> {};

TEST_P(FailedInstallerUpdate, RollsBackWithTheKeptInstallerOnlyWhenItIsIntact) {
  const FailedUpdateCase& c = GetParam();
  const fs::path install = root_ / kSketch;
  ASSERT_EQ(run_job(kSketch, "install")["state"], "installed");
  ASSERT_EQ(slurp(install / "VERSION"), "1.1.0\n");

  publish_sketch_release("1.2.0",
                         "#!/bin/sh\nrm -rf \"$ORVANE_DEMO_INSTALL_ROOT/orvane-demo-sketch\"\n"
                         "rm -f \"$ORVANE_PROGRAMDATA_DIR/apps/orvane-demo-sketch.json\"\nexit 1\n");

  const fs::path kept = cache() / "rollback" / "orvane-demo-sketch-1.1.0.exe";
  ASSERT_TRUE(fs::exists(kept));
  if (c.tamper_kept_installer) {
    std::ofstream(kept, std::ios::app) << "\ntouch \"$ORVANE_DEMO_INSTALL_ROOT/tampered\"\n";
  }

  const Json job = run_job(kSketch, "update");
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["errorCode"], c.code);
  EXPECT_EQ(job["version"], "1.2.0");
  const auto states = states_of(events_of(job));
  ASSERT_GE(states.size(), 3u);
  EXPECT_THAT(std::vector(states.end() - 3, states.end()), ElementsAre("installing", "rollingBack", "failed"));
  EXPECT_FALSE(fs::exists(root_ / "tampered")) << "a kept installer that changed never runs";
  if (c.restored) {
    EXPECT_EQ(slurp(install / "VERSION"), "1.1.0\n");
    ASSERT_TRUE(machine_manifest(kSketch));
    EXPECT_EQ(machine_manifest(kSketch)->version, "1.1.0");
  } else {
    EXPECT_FALSE(fs::exists(install));
  }
}

TEST_F(JobPaths, ElevatedInstallerThatTimesOutIsNotFollowedByTheRollback) {
  const fs::path install = root_ / kSketch;
  ASSERT_EQ(run_job(kSketch, "install")["state"], "installed");
  ASSERT_TRUE(fs::exists(cache() / "rollback" / "orvane-demo-sketch-1.1.0.exe"));
  // The new installer asks for administrator rights (740); the elevated run never ends.
  publish_sketch_release("1.2.0", "#!/bin/sh\nexit 90\n");
  put(elevation_, "#!/bin/sh\necho elevated >> \"" + (work_ / "elevated.log").string() + "\"\nsleep 30\n");
  fs::permissions(elevation_, fs::perms::owner_all);
  auto timings = service()->timings();
  timings.installer_timeout = 300ms;
  service()->set_timings(timings);

  const Json job = run_job(kSketch, "update");
  EXPECT_EQ(job["state"], "failed");
  EXPECT_EQ(job["errorCode"], "E-UPD-033");
  const auto states = states_of(events_of(job));
  EXPECT_EQ(std::count(states.begin(), states.end(), "rollingBack"), 0);
  EXPECT_EQ(slurp(work_ / "elevated.log"), "elevated\n");
  // Nothing was undone or reinstalled: the earlier version is still in place.
  EXPECT_EQ(slurp(install / "VERSION"), "1.1.0\n");
}

INSTANTIATE_TEST_SUITE_P(Kept, FailedInstallerUpdate,
                         ::testing::Values(FailedUpdateCase{"Intact", false, "E-UPD-031", true},
                                           FailedUpdateCase{"Changed", true, "E-UPD-032", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- pause, resume, cancel ----------------------------------------------------------------

Json refused(std::string_view state) {
  return "E-UPD-051: job is not in a state that allows this (" + std::string(state) + ")";
}

TEST_F(JobPaths, DownloadingJobIsPausedResumedCancelledAndRetried) {
  const Json bundle = served_bundle(kNotes);
  const Json& program = bundle["files"][0];
  throttle(program["url"].get<std::string>(), program["size"].get<std::uint64_t>());
  const fs::path stage = sibling_path(root_ / kNotes, "stage");

  const Json job = start(kNotes, "install");
  wait_receiving(job);
  EXPECT_EQ(control("platform_resume_job", job).value, refused("downloading"));

  ASSERT_TRUE(control("platform_pause_job", job).resolved);
  Json snap = wait_state(job, "paused");
  EXPECT_EQ(snap["pauseCause"], "user");
  EXPECT_FALSE(fs::exists(stage / "bin" / "orvane-demo-notes.part")) << "a paused download keeps no partial file";
  EXPECT_EQ(control("platform_pause_job", job).value, refused("paused"));

  ASSERT_TRUE(control("platform_resume_job", job).resolved);
  wait_receiving(job);
  ASSERT_TRUE(control("platform_cancel_job", job).resolved);
  snap = wait_state(job, "cancelled");
  EXPECT_TRUE(fs::exists(stage)) << "the stage is kept for a later attempt";
  EXPECT_FALSE(fs::exists(root_ / kNotes));
  EXPECT_EQ(control("platform_cancel_job", job).value, refused("cancelled"));
  EXPECT_EQ(control("platform_pause_job", job).value, refused("cancelled"));

  // Tried again without the slow server, it completes.
  clear_faults();
  ASSERT_TRUE(control("platform_retry_job", job).resolved);
  EXPECT_EQ(wait_end(job)["state"], "installed");
  EXPECT_EQ(control("platform_cancel_job", job).value, refused("installed"));
  EXPECT_EQ(invoke("platform_pause_job", {{"jobId", "job_0_0"}}).value, "E-SYS-002: unknown job");
}

TEST_F(JobPaths, PausedJobIsCancelled) {
  const Json program = served_bundle(kNotes)["files"][0];
  throttle(program["url"].get<std::string>(), program["size"].get<std::uint64_t>());
  const Json job = start(kNotes, "install");
  wait_receiving(job);
  ASSERT_TRUE(control("platform_pause_job", job).resolved);
  wait_state(job, "paused");
  ASSERT_TRUE(control("platform_cancel_job", job).resolved);
  EXPECT_EQ(wait_end(job)["state"], "cancelled");
}

TEST_F(JobPaths, JobWaitingForADownloadPermitIsCancelledAtOnceAndPausedWhenAPermitComes) {
  // Two slow downloads hold both permits.
  const Json program = served_bundle(kNotes)["files"][0];
  throttle(program["url"].get<std::string>(), program["size"].get<std::uint64_t>(), 60);
  const Json installer = latest_installer(kSketch);
  throttle(installer["url"].get<std::string>(), installer["size"].get<std::uint64_t>(), 60);
  const Json notes = start(kNotes, "install");
  const Json sketch = start(kSketch, "install");
  wait_receiving(notes);
  wait_receiving(sketch);

  // A third application, published for this test, has to wait.
  const Json file = service_->publish({{"path", "/files/orvane-demo-extra/1.0.0/bin/extra"}, {"text", "#!/bin/sh\n"}});
  const Json extra_bundle = {
      {"product", "orvane-demo-extra"},
      {"channel", "stable"},
      {"os", "linux"},
      {"arch", "x86_64"},
      {"version", "1.0.0"},
      {"published", "2025-01-01T00:00:00Z"},
      {"notes", "extra"},
      {"exe", "bin/extra"},
      {"totalSize", file["size"]},
      {"files",
       Json::array(
           {{{"path", "bin/extra"}, {"size", file["size"]}, {"sha256", file["sha256"]}, {"url", file["url"]}}})}};
  service_->publish({{"path", "/apps/orvane-demo-extra/bundle"}, {"json", extra_bundle}, {"sign", true}});

  // A cancel ends the wait at once.
  Json extra = start("orvane-demo-extra", "install");
  EXPECT_EQ(extra["state"], "queued");
  ASSERT_TRUE(control("platform_cancel_job", extra).resolved);
  EXPECT_EQ(wait_end(extra)["state"], "cancelled");

  // A pause is kept while the job waits and acted on when a permit comes, before anything is
  // downloaded.
  extra = start("orvane-demo-extra", "install");
  EXPECT_EQ(extra["state"], "queued");
  ASSERT_TRUE(control("platform_pause_job", extra).resolved);
  ASSERT_TRUE(control("platform_cancel_job", notes).resolved);
  EXPECT_EQ(wait_end(notes)["state"], "cancelled");
  EXPECT_EQ(wait_state(extra, "paused")["pauseCause"], "user");
  EXPECT_THAT(requests_under("/files/orvane-demo-extra/"), IsEmpty());

  // Resumed, it takes the free permit and completes; the other download is still at it.
  ASSERT_TRUE(control("platform_resume_job", extra).resolved);
  EXPECT_EQ(wait_end(extra)["state"], "installed");
  EXPECT_EQ(slurp(root_ / "orvane-demo-extra" / "bin" / "extra"), "#!/bin/sh\n");
  EXPECT_EQ(jobs::job_snapshot(*service(), sketch["jobId"].get<std::string>())->state, jobs::JobState::downloading);
  ASSERT_TRUE(control("platform_cancel_job", sketch).resolved);
  EXPECT_EQ(wait_end(sketch)["state"], "cancelled");
}

TEST_F(JobPaths, JobWaitingForTheInstallLockIsCancelledAtOnce) {
  const Json sketch = hold_install_lock();

  // The bundle application is staged and waits for the lock; it cannot be paused there.
  const Json notes = start(kNotes, "install");
  wait_state(notes, "verifying");
  EXPECT_EQ(control("platform_pause_job", notes).value, refused("verifying"));
  ASSERT_TRUE(control("platform_cancel_job", notes).resolved);
  EXPECT_EQ(wait_end(notes)["state"], "cancelled");
  EXPECT_EQ(jobs::job_snapshot(*service(), sketch["jobId"].get<std::string>())->state, jobs::JobState::installing);
  EXPECT_FALSE(fs::exists(root_ / kNotes));
  EXPECT_TRUE(fs::exists(sibling_path(root_ / kNotes, "stage")));

  let_installer_go();
  const Json end = wait_end(sketch);
  EXPECT_EQ(end["state"], "failed");
  EXPECT_EQ(end["errorCode"], "E-UPD-030");
}

TEST_F(JobPaths, ProgramStartedWhileTheUpdateWaitsForTheInstallLockIsWaitedFor) {
  const fs::path install = root_ / kNotes;
  pin(kNotes, "1.0.0");
  ASSERT_EQ(run_job(kNotes, "install")["state"], "installed");
  pin(kNotes, nullptr);
  const Json sketch = hold_install_lock();

  // The program is not running when the update is staged, but is started before the update
  // gets the install lock.
  const Json job = start(kNotes, "update");
  wait_state(job, "verifying");
  start_program(install / "bin" / kNotes);
  let_installer_go();
  EXPECT_EQ(wait_end(sketch)["state"], "failed");
  wait_state(job, "waitingClose");
  EXPECT_EQ(slurp(install / "share/notes/VERSION"), "1.0.0\n");
  close_program();
  EXPECT_EQ(wait_end(job)["state"], "installed");
  EXPECT_EQ(slurp(install / "share/notes/VERSION"), "1.1.0\n");
}

// --- damaged and missing downloads ------------------------------------------------------

TEST_F(JobPaths, DownloadThatDoesNotMatchItsDigestFailsTheJobAndIsNotKept) {
  const Json bundle = served_bundle(kNotes);
  const Json installer = latest_installer(kSketch);
  struct Case {
    const char* app;
    std::string url;
  } cases[] = {{kNotes, bundle["files"][1]["url"]}, {kSketch, installer["url"]}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    service_->fault({{"path", c.url.substr(c.url.find("/files/"))}, {"flipByteAt", 2}});
    const Json job = run_job(c.app, "install");
    EXPECT_EQ(job["state"], "failed");
    EXPECT_EQ(job["errorCode"], "E-UPD-021");
    EXPECT_FALSE(fs::exists(root_ / c.app));
  }
  EXPECT_FALSE(fs::exists(sibling_path(root_ / kNotes, "stage") / "share/notes/VERSION.part"));
  EXPECT_FALSE(fs::exists(sibling_path(root_ / kNotes, "stage") / "share/notes/VERSION"));
  for (const auto& e : fs::directory_iterator(cache() / "downloads")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(JobPaths, ServerErrorsPauseTheJobAsOfflineUntilItIsResumed) {
  const Json bundle = served_bundle(kNotes);
  const Json installer = latest_installer(kSketch);
  struct Case {
    const char* app;
    std::string url;
    bool network_watcher;  // the link comes back, instead of the user resuming
  } cases[] = {{kNotes, bundle["files"][2]["url"], false}, {kSketch, installer["url"], true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    // The first try and the three retries fail.
    service_->fault({{"path", c.url.substr(c.url.find("/files/"))}, {"statuses", "503,503,503,503"}});
    const Json job = start(c.app, "install");
    EXPECT_EQ(wait_state(job, "paused")["pauseCause"], "offline");
    if (c.network_watcher) {
      service()->on_network_online();
    } else {
      ASSERT_TRUE(control("platform_resume_job", job).resolved);
    }
    EXPECT_EQ(wait_end(job)["state"], "installed");
  }
}

// --- a running application ----------------------------------------------------------------

TEST_F(JobPaths, UpdateWaitsForTheRunningProgramToClose) {
  const fs::path install = root_ / kNotes;
  pin(kNotes, "1.0.0");
  ASSERT_EQ(run_job(kNotes, "install")["state"], "installed");
  const auto old_files = digests_of(install);
  start_program(install / "bin" / kNotes);
  pin(kNotes, nullptr);

  // Staged, the update waits for the program; it cannot be paused there, but cancelled.
  const Json job = start(kNotes, "update");
  wait_state(job, "waitingClose");
  EXPECT_EQ(control("platform_pause_job", job).value, refused("waitingClose"));
  ASSERT_TRUE(control("platform_cancel_job", job).resolved);
  EXPECT_EQ(wait_end(job)["state"], "cancelled");
  EXPECT_EQ(digests_of(install), old_files);
  EXPECT_TRUE(fs::exists(sibling_path(install, "stage")));

  // Tried again, it waits until the program has been closed, then goes on.
  clear_log();
  ASSERT_TRUE(control("platform_retry_job", job).resolved);
  wait_state(job, "waitingClose");
  EXPECT_THAT(file_requests(), IsEmpty()) << "the staged files are used again";
  close_program();
  EXPECT_THAT(slurp(record_), ::testing::HasSubstr("\"reason\":\"SIGTERM\""));
  const Json end = wait_end(job);
  EXPECT_EQ(end["state"], "installed");
  EXPECT_EQ(end["version"], "1.1.0");
  EXPECT_EQ(digests_of(install), bundle_digests(served_bundle(kNotes)));
}

// --- space and restarts ---------------------------------------------------------------------

TEST_F(JobPaths, JobsAreRefusedWhenTheDiskIsTooFull) {
  disk_->limited = true;
  for (const char* app : {kNotes, kSketch}) {
    const Json job = start(app, "install");
    EXPECT_EQ(job["state"], "failed") << app;
    EXPECT_EQ(job["errorCode"], "E-UPD-010") << app;
  }
  EXPECT_THAT(file_requests(), IsEmpty());
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(JobPaths, DownloadCutShortByAStopIsResumedAfterTheNextStart) {
  const Json installer = latest_installer(kSketch);
  throttle(installer["url"].get<std::string>(), installer["size"].get<std::uint64_t>(), 60);
  const Json job = start(kSketch, "install");
  wait_receiving(job);
  stop_launcher();

  const fs::path part = cache() / "downloads" / "orvane-demo-sketch-1.1.0.part";
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, installer["size"].get<std::uint64_t>());

  clear_faults();
  clear_log();
  // The next start, with both download permits held for a moment so that the restored job is
  // seen before its runner gets going again.
  start_launcher();
  auto permits = service()->download_permits().acquire();
  auto first_permit = t_->run(std::move(permits));
  permits = service()->download_permits().acquire();
  auto second_permit = t_->run(std::move(permits));
  jobs::restore_jobs(**t_);
  const Answer list = invoke("platform_list_jobs", Json::object());
  ASSERT_TRUE(list.resolved) << list;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["jobId"], job["jobId"]);
  EXPECT_EQ(list.value[0]["state"], "paused");
  EXPECT_EQ(list.value[0]["pauseCause"], "launcherClosed");
  EXPECT_TRUE(control("platform_resume_job", job).resolved);
  first_permit.release();
  second_permit.release();
  EXPECT_EQ(wait_end(job)["state"], "installed");
  EXPECT_EQ(slurp(root_ / kSketch / "VERSION"), "1.1.0\n");

  const auto requests = requests_under("/files/orvane-demo-sketch/");
  ASSERT_EQ(requests.size(), 1u) << get_json("/__log").dump() << "\n" << Json(events_of(job)).dump();
  EXPECT_EQ(requests[0]["range"], Json("bytes=" + std::to_string(kept) + "-"));
  EXPECT_EQ(requests[0]["status"], 206);
}

}  // namespace
}  // namespace orvane
