// The elevated helper mode ("--install-prereqs"): copies the named components' downloaded
// installers into a private staging folder, checks and runs them one at a time, and reports each
// outcome as a line of the result file and in its exit code. A plain single-threaded pass on the
// process's main thread; the result-line helpers may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "prereq/catalog.h"

namespace orvane::prereq {

// The helper's arguments: those after the first "--install-prereqs". "--src" and "--job" take
// the next argument (a later one replaces an earlier one; one at the very end clears it); every
// other argument is a component id.
struct HelperArgs {
  std::optional<std::string> src;
  std::optional<std::string> job;
  std::vector<std::string> ids;
};
HelperArgs helper_args(const std::vector<std::string>& args);

// A new random UUID as 32 lower-case hexadecimal digits (job ids, staging folder names).
std::string uuid_hex(platform::UuidSource& uuid);

// One line of the result file.
struct ResultLine {
  std::string id;
  std::string status;  // "ok", "reboot", "failed", "hash" or "missing"
  std::int32_t code = -1;

  bool operator==(const ResultLine&) const = default;
};

// {"id":…,"status":…,"code":…} without white space or line feed.
std::string result_line_text(const ResultLine& line);
// The lines of a result file that parse (all three keys of the right types), in file order; a
// missing or unreadable file gives none. Never fails.
std::vector<ResultLine> read_result_lines(const std::filesystem::path& path);
// "ok" or "reboot".
bool is_success_status(std::string_view status);

// How a program run by the helper ended: finished with its exit code (as the installer logic
// reads it), or not finished (not started, wait failed, or ended at the time-out).
struct HelperProcessRun {
  bool finished = false;
  std::int32_t code = -1;
};
HelperProcessRun run_helper_process(platform::ProcessPort& processes, const std::filesystem::path& program,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds timeout);

// Opens a file for the helper's result lines only in a folder that is no symbolic link and
// belongs to `owner`: the file is created new (never an existing name, never through a link)
// with mode 0600 and given to `owner`. Gives the descriptor, or the reason it was refused.
Result<int> open_result_file(const std::filesystem::path& folder, const std::string& name, unsigned owner);

// Copies the regular file `rel` below `src_root` to `dest` (created new, mode 0700, so it can
// run) without following a symbolic link anywhere below `src_root` or at it, and refusing a file
// of more than `limit` bytes. nullopt: copied; otherwise "missing" (no such file) or "failed".
std::optional<std::string> copy_component_source(const std::filesystem::path& src_root,
                                                 const std::filesystem::path& rel, const std::filesystem::path& dest,
                                                 std::uint64_t limit);

// What the helper reaches the system through. The program's own are fixed in
// prereq_helper_main; tests build their own.
struct HelperDeps {
  std::function<Result<Catalog>()> load_catalog = load_prereq_catalog;
  std::shared_ptr<const platform::Environment> env = platform::process_environment();
  std::shared_ptr<platform::ProcessPort> processes = platform::system_processes();
  std::shared_ptr<platform::UuidSource> uuid = platform::system_uuid();
  // The user who asked for the run (PKEXEC_UID when started through the elevation command,
  // else the real user) and whether this process runs with other rights than that user.
  unsigned invoking_uid = 0;
  bool elevated = false;
  std::chrono::nanoseconds installer_timeout = std::chrono::seconds(1800);
  // Starts logging; given the per-user data folder's "logs" folder, or the machine-wide one when
  // elevated (so that no folder of the user steers where this process writes).
  std::function<void(const std::filesystem::path& folder)> start_logging;
};

// The deps of the running program (the real environment, processes and identities).
HelperDeps program_helper_deps();

// The helper pass over `args` (the whole argument list); answers the exit code: 0, 3010 (a
// component asked for a restart), 1 (a failure counted, or no staging folder), 2 (bad arguments
// or no catalogue). Codes are Windows codes; the process exit status is mapped by the caller.
int run_prereq_helper(const std::vector<std::string>& args, const HelperDeps& deps);

// run_prereq_helper with the program's deps.
int prereq_helper_main(const std::vector<std::string>& args);

}  // namespace orvane::prereq
