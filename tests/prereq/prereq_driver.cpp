// A build of the two system-component modes for the end-to-end tests: the catalogue comes from
// the file named by ORVANE_TEST_PREREQ_CATALOG, the registry from the image file named by
// ORVANE_TEST_REGISTRY, the stand-in service on 127.0.0.1 counts as the vendor's host, and the
// "elevation" runs this program again as a plain process through /usr/bin/env. Installers run
// at most ORVANE_TEST_INSTALLER_TIMEOUT_MS (default 1800 s).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/exit_codes.h"
#include "platform/self_exe.h"
#include "prereq/cli.h"
#include "prereq/helper.h"
#include "tests/prereq/registry_image.h"

namespace {

using namespace orvane;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

orvane::Result<prereq::Catalog> load_test_catalog() {
  std::ifstream in(env_or("ORVANE_TEST_PREREQ_CATALOG", ""), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return prereq::parse_prereq_catalog(text.str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto has = [&args](const char* a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  if (has("--install-prereqs")) {
    prereq::HelperDeps deps = prereq::program_helper_deps();
    deps.load_catalog = load_test_catalog;
    if (const char* ms = std::getenv("ORVANE_TEST_INSTALLER_TIMEOUT_MS"))
      deps.installer_timeout = std::chrono::milliseconds(std::atol(ms));
    return platform::exit_status_for_windows_code(prereq::run_prereq_helper(args, deps));
  }
  if (has("--prereq-cli")) {
    prereq::CliDeps deps = prereq::program_cli_deps();
    deps.load_catalog = load_test_catalog;
    deps.install.probe_sources.registry = std::make_shared<testing::RegistryImage>(env_or("ORVANE_TEST_REGISTRY", ""));
    deps.install.processes = platform::system_processes({"/usr/bin/env"});
    deps.install.hosts = prereq::VendorHosts{"localhost", "127.0.0.1"};
    deps.install.launcher_exe = platform::current_executable().value_or(args.front());
    deps.install.retry_delays = {std::chrono::milliseconds(50)};
    return platform::exit_status_for_windows_code(prereq::run_prereq_cli(args, deps));
  }
  return 64;
}
