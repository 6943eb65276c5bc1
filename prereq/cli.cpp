/*
 * Runs the component installation without a window and turns its outcome into an exit code and
 * progress lines. The order is fixed: logging starts, the catalogue is loaded, the plan is worked
 * out and announced, and just for a plan that is not empty a runtime is built and the install
 * coroutine driven to its end on the calling thread. Payloads from the run pass through the line
 * formatter into the progress file. Each return of the run writes one result line first; without a
 * progress file the same steps happen and the lines are dropped.
 */
#include "prereq/cli.h"

// g++ 12 reports the frame allocation of large asio coroutines (aligned_alloc released through
// asio's matching aligned_delete) as mismatched; the pair is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/dirs.h"
#include "core/error_codes.h"
#include "core/files.h"
#include "core/log.h"
#include "core/runtime.h"
#include "prereq/detect.h"

namespace orvane::prereq {

namespace {

namespace fs = std::filesystem;

// A JSON number built from a signed int is stored as signed even when it is positive, so both
// integer forms are accepted. A negative, fractional, textual or absent value gives 0.
std::uint64_t number_of(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_unsigned()) {
    return it != payload.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>()
                                                                                          : 0;
  }
  return it->get<std::uint64_t>();
}

std::string text_of(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Appends one line; every failure is ignored. Only a regular file is written, never through a
// symbolic link (another user's link could name a file of whoever runs this mode) and never
// waiting: a named pipe without a reader, or one with a reader, gets nothing.
class ProgressFile {
 public:
  explicit ProgressFile(std::optional<fs::path> path) : path_(std::move(path)) {}
  void append(const std::string& text) const {
    if (!path_) return;
    // The file is opened anew for each line and created when absent, readable and writable by its
    // owner alone.
    const int fd =
        ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return;
    struct stat st {};
    // The type is checked on the open descriptor rather than on the path, so the file checked is
    // the file written.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const std::string line = text + "\n";
      (void)write_all(fd, line);
    }
    ::close(fd);
  }

 private:
  std::optional<fs::path> path_;
};

}  // namespace

// Each separator becomes one blank, so the length stays the same and the field count of a line
// holds: "a|b\n" becomes "a b ".
std::string sanitize_field(std::string_view text) {
  std::string out(text);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '|' || c == '\r' || c == '\n'; }, ' ');
  return out;
}

std::string format_result_line(int code, std::string_view error_code, std::string_view message) {
  return fmt::format("result|{}|{}|{}", code, sanitize_field(error_code), sanitize_field(message));
}

std::optional<std::string> cli_progress_line(const nlohmann::json& p) {
  if (!p.is_object()) return std::nullopt;
  const auto phase = p.find("phase");
  if (phase == p.end() || !phase->is_string()) return std::nullopt;
  // get_ref throws when the value is not a string, so the type check above has to come first.
  const auto& name = phase->get_ref<const std::string&>();
  if (name == "downloading") {
    // For index 1, count 3, done 50, total 200 and name "A|B" the line is
    // "downloading|1|3|50|200|A B".
    return fmt::format("downloading|{}|{}|{}|{}|{}", number_of(p, "index"), number_of(p, "count"), number_of(p, "done"),
                       number_of(p, "total"), sanitize_field(text_of(p, "name")));
  }
  if (name == "installing") return fmt::format("installing|{}|{}", number_of(p, "done"), number_of(p, "total"));
  if (name == "done") return std::string("done");
  return std::nullopt;
}

std::optional<fs::path> progress_file_of(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--progress");
  // The end test comes first because stepping past the end iterator is not allowed.
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return fs::path(*std::next(it));
}

// The catalogue loader and the environment keep the defaults given in CliDeps.
CliDeps program_cli_deps() {
  CliDeps deps;
  deps.install = program_install_deps();
  deps.start_logging = [](const fs::path& folder) { init_logging(folder); };
  return deps;
}

int run_prereq_cli(const std::vector<std::string>& args, const CliDeps& deps) {
  const DataDirs dirs = data_dirs(*deps.env);
  if (deps.start_logging) deps.start_logging(dirs.logs_dir());
  const ProgressFile progress(progress_file_of(args));
  // The shared way out for code 2: the error goes to the log and to the progress file.
  auto fail_with = [&progress](const AppError& e) {
    log("error", "core", fmt::format("prereq cli: {}: {}", e.code, e.message));
    progress.append(format_result_line(2, e.code, e.message));
    return 2;
  };

  auto catalog = deps.load_catalog();
  if (!catalog) return fail_with(catalog.error());

  const auto probe = make_system_probe(dirs, deps.install.probe_sources);
  std::uint64_t bytes = 0;
  // The plan points into `catalog`, so it must not be used once the catalogue is moved into the
  // install run below.
  const auto plan = plan_prereqs(*catalog, *probe);
  for (const auto* c : plan) bytes += c->size;
  progress.append(fmt::format("plan|{}|{}", plan.size(), bytes));
  if (plan.empty()) {
    progress.append(format_result_line(0, "", ""));
    return 0;
  }

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(RuntimeOptions{.workers = 2});
  } catch (const std::exception& e) {
    return fail_with(AppError::make(codes::kSystem, fmt::format("runtime: {}", e.what())));
  }
  PrereqContext ctx{dirs, dirs.default_cache_dir(), [&progress](const nlohmann::json& payload) {
                      if (auto line = cli_progress_line(payload)) progress.append(*line);
                    }};
  // The run gets the whole catalogue, not the plan, which serves just the announcement and the
  // early exit.
  auto outcome =
      runtime->block_on(install_prereqs(*runtime, std::nullopt, std::move(ctx), std::move(*catalog), deps.install));
  // The runtime ends while `progress`, to which the callback holds a reference, is still alive.
  runtime.reset();
  if (!outcome) return fail_with(outcome.error());
  if (outcome->cancelled) return fail_with(AppError::make(codes::kJobState, "cancelled"));
  // Checked before the restart flag, so a run with a failed component that also needs a restart
  // answers 1, not 3010.
  if (!outcome->failed.empty()) {
    std::string names;
    for (const auto& f : outcome->failed) names += (names.empty() ? "" : ", ") + f.name;
    progress.append(format_result_line(1, "", names));
    return 1;
  }
  const int code = outcome->rebootRequired ? 3010 : 0;
  progress.append(format_result_line(code, "", ""));
  return code;
}

int prereq_cli_main(const std::vector<std::string>& args) { return run_prereq_cli(args, program_cli_deps()); }

}  // namespace orvane::prereq
