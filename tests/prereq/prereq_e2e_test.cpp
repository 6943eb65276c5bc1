// The install run end to end: a test catalogue whose installers are shell scripts served by the
// stand-in service, downloads, the helper run as a plain process by a stand-in elevation, its
// result file, markers, fresh detection through a registry image the scripts write, the
// outcome, the restart flag and the clean-up; in-process and through the command-line mode.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/runtime.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "core/trust.h"
#include "prereq/cli.h"
#include "prereq/install.h"
#include "tests/prereq/registry_image.h"
#include "tests/support/devservice.h"

namespace orvane::prereq {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

class PrereqEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_dir_ = new testing::TempDir();
    service_ = new testing::DevService(service_dir_->path());
  }
  static void TearDownTestSuite() {
    delete service_;
    delete service_dir_;
  }

  void SetUp() override {
    if (!development_trust_enabled()) GTEST_SKIP() << orvane::testing::kNeedsDevelopmentTrust;
    service_->reset();
    dirs.local = dir.path() / "local";
    dirs.programData = dir.path() / "machine";
    fs::create_directories(tmp());
    std::ofstream(registry_file()).flush();
    // The helper process inherits these.
    setenv("ORVANE_LOCAL_DIR", dirs.local.c_str(), 1);
    setenv("ORVANE_PROGRAMDATA_DIR", dirs.programData.c_str(), 1);
    setenv("TMPDIR", tmp().c_str(), 1);
    setenv("ORVANE_TEST_REGISTRY", registry_file().c_str(), 1);
    setenv("ORVANE_TEST_PREREQ_CATALOG", catalog_file().c_str(), 1);
    // Generous, so that a loaded machine does not fail an installer; the test with a hanging
    // installer shortens it.
    setenv("ORVANE_TEST_INSTALLER_TIMEOUT_MS", "60000", 1);
    setenv("ORVANE_CA_FILE", service_->ca_file().c_str(), 1);
  }

  void TearDown() override {
    for (const char* name : {"ORVANE_LOCAL_DIR", "ORVANE_PROGRAMDATA_DIR", "TMPDIR", "ORVANE_TEST_REGISTRY",
                             "ORVANE_TEST_PREREQ_CATALOG", "ORVANE_TEST_INSTALLER_TIMEOUT_MS", "ORVANE_CA_FILE"}) {
      unsetenv(name);
    }
  }

  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path registry_file() const { return dir.path() / "registry.txt"; }
  fs::path catalog_file() const { return dir.path() / "catalog.json"; }
  fs::path cache() const { return dirs.local / "cache"; }

  // A component whose installer is a shell script served by the stand-in service.
  json component(const std::string& id, const std::string& script_body, json detect) {
    const std::string script = "#!/bin/sh\n" + script_body + "\n";
    auto published = service_->publish({{"path", "/prereq/" + id + "/setup.exe"}, {"text", script}});
    return {{"id", id},
            {"name", "Component " + id},
            {"file", id + "/setup.exe"},
            {"url", published["url"]},
            {"sha256", sha256_hex(script)},
            {"size", script.size()},
            {"detect", detect},
            {"ok_exit", {0, 1638, 3010, 1641}},
            {"reboot_exit", {3010, 1641}}};
  }
  // A script line that records a value in the registry image.
  std::string record(const std::string& key, const std::string& name, const std::string& type,
                     const std::string& value) {
    return "echo 'HKLM|64|" + key + "|" + name + "|" + type + "|" + value + "' >> \"$ORVANE_TEST_REGISTRY\"";
  }
  static json dword_min(const std::string& key) {
    return {{"kind", "registry_dword_min"}, {"hive", "HKLM"}, {"view", 64}, {"key", key}, {"value", "Bld"}, {"min", 5}};
  }

  // alpha installs (0), beta installs and asks for a restart (3010), gamma is a marker component
  // reported "reboot" (1641), delta fails (1), eps is optional and hangs past the time-out, zeta
  // is present already and eta does not apply.
  void write_mixed_catalog() {
    setenv("ORVANE_TEST_INSTALLER_TIMEOUT_MS", "4000", 1);
    json comps = json::array();
    comps.push_back(component("alpha", record("T/alpha", "Bld", "dword", "5") + "\nexit 0", dword_min("T/alpha")));
    comps.push_back(component(
        "beta", record("T/beta", "1.2.3", "sz", "x") + "\nexit 96",
        {{"kind", "registry_name_prefix"}, {"hive", "HKLM"}, {"view", 64}, {"key", "T/beta"}, {"prefix", "1."}}));
    comps.push_back(component("gamma", "exit 95", {{"kind", "launcher_marker"}}));
    comps.push_back(component("delta", "exit 1",
                              {{"kind", "registry_string"},
                               {"any", {{{"hive", "HKLM"}, {"view", 64}, {"key", "T/delta"}, {"value", "pv"}}}}}));
    json eps = component("eps", "exec sleep 20", {{"kind", "launcher_marker"}});
    eps["optional"] = true;
    comps.push_back(eps);
    comps.push_back(component("zeta", "exit 1", dword_min("T/zeta")));
    json eta = component("eta", "exit 1", dword_min("T/eta"));
    eta["min_os_build"] = 99999;
    comps.push_back(eta);
    std::ofstream(registry_file()) << "HKLM|64|T/zeta|Bld|dword|9\n";
    write_catalog(comps);
  }

  void write_catalog(const json& components) {
    std::ofstream(catalog_file()) << json{{"schema", 2}, {"components", components}}.dump(2);
  }

  Catalog catalog() const {
    auto cat = parse_prereq_catalog(slurp(catalog_file()));
    if (!cat) throw std::runtime_error(cat.error().display());
    return *cat;
  }

  InstallDeps deps() const {
    InstallDeps d;
    d.probe_sources.registry = std::make_shared<testing::RegistryImage>(registry_file().string());
    d.processes = platform::system_processes({"/usr/bin/env"});
    d.hosts = VendorHosts{"localhost", "127.0.0.1"};
    d.launcher_exe = ORVANE_PREREQ_DRIVER;
    d.retry_delays = {50ms};
    d.poll_interval = 100ms;
    return d;
  }

  Result<PrereqInstallResult> install(std::optional<std::vector<std::string>> ids = std::nullopt) {
    PrereqContext ctx{dirs, cache(), [this](const json& p) { events.push_back(p); }};
    return runtime.block_on(install_prereqs(runtime, std::move(ids), std::move(ctx), catalog(), deps()));
  }

  // Runs the driver's command-line mode; its exit status.
  int run_cli(const std::vector<std::string>& extra) {
    std::vector<std::string> args{ORVANE_PREREQ_DRIVER, "--prereq-cli"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static testing::TempDir* service_dir_;
  static testing::DevService* service_;
  testing::TempDir dir;
  DataDirs dirs;
  Runtime runtime{RuntimeOptions{.workers = 2}};
  std::vector<json> events;
};

testing::TempDir* PrereqEndToEnd::service_dir_ = nullptr;
testing::DevService* PrereqEndToEnd::service_ = nullptr;

TEST_F(PrereqEndToEnd, InstallRunDownloadsRunsTheHelperAndJudgesByDetection) {
  write_mixed_catalog();
  auto got = install();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->installed, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(got->failed, (std::vector<PrereqFailure>{{"delta", "Component delta", "failed"}}));
  EXPECT_TRUE(got->rebootRequired);
  EXPECT_FALSE(got->cancelled);
  EXPECT_EQ(
      json(to_json(*got)).dump(),
      R"({"cancelled":false,"failed":[{"id":"delta","name":"Component delta","reason":"failed"}],"installed":["alpha","beta","gamma"],"rebootRequired":true})");

  // The marker component reported successful is recorded; the result file and the downloads
  // are gone, and so is the helper's staging folder.
  EXPECT_EQ(slurp(dirs.local / "prereq" / "markers.json"), "[\n  \"gamma\"\n]");
  for (const auto& e : fs::directory_iterator(dirs.local / "prereq")) EXPECT_EQ(e.path().filename(), "markers.json");
  for (const char* id : {"alpha", "beta", "gamma", "delta", "eps"}) {
    EXPECT_FALSE(fs::exists(cache() / "prereq" / id / "setup.exe")) << id;
  }
  EXPECT_TRUE(fs::is_empty(tmp()));

  // Progress: the five downloads (each ending with done = total), the installing steps as the
  // result file grew, and done.
  std::vector<json> finished_downloads;
  std::vector<std::uint64_t> installing;
  for (const auto& e : events) {
    if (e["phase"] == "downloading" && e["done"] == e["total"]) finished_downloads.push_back(e);
    if (e["phase"] == "installing") installing.push_back(e["done"].get<std::uint64_t>());
  }
  ASSERT_EQ(finished_downloads.size(), 5u);
  EXPECT_EQ(finished_downloads[3]["id"], "delta");
  EXPECT_EQ(finished_downloads[3]["index"], 3);
  EXPECT_EQ(finished_downloads[3]["count"], 5);
  ASSERT_FALSE(installing.empty());
  EXPECT_EQ(installing.front(), 0u);
  EXPECT_EQ(installing.back(), 5u);
  EXPECT_TRUE(std::is_sorted(installing.begin(), installing.end()));
  EXPECT_EQ(events.back(),
            (json{{"phase", "done"}, {"id", ""}, {"name", ""}, {"done", 5}, {"total", 5}, {"index", 5}, {"count", 5}}));

  // Nothing left to do: the next run answers at once, without events.
  events.clear();
  write_mixed_catalog();  // the same catalogue; alpha, beta, gamma are present now
  std::ofstream(registry_file(), std::ios::app) << "HKLM|64|T/alpha|Bld|dword|5\nHKLM|64|T/beta|1.2.3|sz|x\n";
  got = install(std::vector<std::string>{"alpha", "gamma", "zeta", "eta"});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, PrereqInstallResult{});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(install(std::vector<std::string>{"alpha", "nope"}).error(),
            AppError::make("E-SYS-002", "unknown component nope"));
}

TEST_F(PrereqEndToEnd, ACancelWhileDownloadingEndsTheRunAndASecondRunIsRefused) {
  json comps = json::array();
  comps.push_back(component("one", "exit 0", {{"kind", "launcher_marker"}}));
  comps.push_back(component("two", "exit 0", {{"kind", "launcher_marker"}}));
  write_catalog(comps);

  // The second run is answered before the cancel lets the first one end (the progress comes on
  // a blocking thread, which may wait for a task); started and left alone, it could begin only
  // after the first had ended, and then run.
  std::optional<Result<PrereqInstallResult>> second;
  PrereqContext ctx{
      dirs, cache(), [&](const json& p) {
        events.push_back(p);
        if (p["phase"] == "downloading" && p["index"] == 1 && !second) {
          second =
              runtime.spawn(install_prereqs(runtime, std::nullopt, PrereqContext{dirs, cache(), {}}, catalog(), deps()))
                  .wait();
          cancel_prereq_run();
        }
      }};
  auto got = runtime.block_on(install_prereqs(runtime, std::nullopt, std::move(ctx), catalog(), deps()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->cancelled);
  EXPECT_TRUE(got->installed.empty());
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), AppError::make("E-PRQ-011", "system components are already being installed"));
  for (const auto& e : events) EXPECT_EQ(e["phase"], "downloading");  // no installing, no done
  EXPECT_TRUE(fs::exists(cache() / "prereq" / "one" / "setup.exe"));  // downloads stay
  EXPECT_FALSE(fs::exists(cache() / "prereq" / "two" / "setup.exe"));
  EXPECT_FALSE(fs::exists(dirs.local / "prereq" / "markers.json"));

  // The flag is clear again: the next run goes ahead (and installs both).
  events.clear();
  got = install();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->installed, (std::vector<std::string>{"one", "two"}));
  cancel_prereq_run();  // nothing runs: changes nothing
}

TEST_F(PrereqEndToEnd, CommandLineModeReportsByProgressFileAndExitCode) {
  write_mixed_catalog();
  const fs::path progress = dir.path() / "progress.txt";
  EXPECT_EQ(run_cli({"--progress", progress.string()}), 1);
  auto lines = lines_of(slurp(progress));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines.front().starts_with("plan|5|")) << lines.front();
  EXPECT_EQ(lines.back(), "result|1||Component delta");
  EXPECT_EQ(lines[lines.size() - 2], "done");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "installing|0|5"), lines.end());
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("downloading|4|5|"); }),
      lines.end());

  // Now everything needed is present except a component that asks for a restart.
  json comps = json::array();
  comps.push_back(component("restart", record("T/r", "Bld", "dword", "5") + "\nexit 96", dword_min("T/r")));
  comps[0]["name"] = "Restart|needed";
  write_catalog(comps);
  fs::remove(progress);
  EXPECT_EQ(run_cli({"--progress", progress.string()}), 96);  // 3010 as an exit status here
  lines = lines_of(slurp(progress));
  EXPECT_EQ(lines.back(), "result|3010||");
  EXPECT_NE(
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with("|Restart needed"); }),
      lines.end());

  // Nothing to install: exactly two lines.
  fs::remove(progress);
  EXPECT_EQ(run_cli({"--progress", progress.string()}), 0);
  EXPECT_EQ(slurp(progress), "plan|0|0\nresult|0||\n");
  EXPECT_EQ(run_cli({}), 0);  // without a progress file

  // A catalogue that does not load.
  std::ofstream(catalog_file()) << R"({"schema":3,"components":[]})";
  fs::remove(progress);
  EXPECT_EQ(run_cli({"--progress", progress.string()}), 2);
  EXPECT_EQ(slurp(progress), "result|2|E-PRQ-001|prereq catalog schema 3 is not supported\n");
}

}  // namespace
}  // namespace orvane::prereq
