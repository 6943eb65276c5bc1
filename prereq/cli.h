// The command-line installer mode ("--prereq-cli"): installs every component this machine needs
// through the install run and reports by exit code and, with "--progress <file>", by lines
// appended to a progress file. Runs on the process's main thread; the formatters are pure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "prereq/catalog.h"
#include "prereq/install.h"

namespace orvane::prereq {

// The text with each "|", carriage return and line feed replaced by a blank.
std::string sanitize_field(std::string_view text);

// "result|<code>|<error code>|<message>", the fields sanitized.
std::string format_result_line(int code, std::string_view error_code, std::string_view message);

// The progress line of an install-run payload: "downloading|…", "installing|…" or "done";
// nothing for any other value or phase. Missing or non-numeric numbers are 0.
std::optional<std::string> cli_progress_line(const nlohmann::json& payload);

// The file named after the first "--progress" (none when it is the last argument).
std::optional<std::filesystem::path> progress_file_of(const std::vector<std::string>& args);

// What the mode reaches the system through; program_cli_deps() gives the program's own.
struct CliDeps {
  std::function<Result<Catalog>()> load_catalog = load_prereq_catalog;
  std::shared_ptr<const platform::Environment> env = platform::process_environment();
  InstallDeps install;
  std::function<void(const std::filesystem::path& folder)> start_logging;
};

CliDeps program_cli_deps();

// The mode over the whole argument list; answers 0, 3010 (a restart is needed), 1 (a planned
// component that is not optional is missing afterwards) or 2 (no catalogue, no runtime, a failed
// or cancelled run). Codes are Windows codes; the process exit status is mapped by the caller.
int run_prereq_cli(const std::vector<std::string>& args, const CliDeps& deps);

// run_prereq_cli with the program's deps.
int prereq_cli_main(const std::vector<std::string>& args);

}  // namespace orvane::prereq
