/*
 * Installs prerequisite components from a folder of downloaded installers and reports each
 * outcome. run_prereq_helper reads the arguments and the catalog, opens the result file, makes a
 * private staging folder and then passes the requested ids one by one to install_one. That
 * function copies the installer into staging, checks the copy, and runs that same copy; the order
 * matters, because the source folder belongs to the user and may change at any moment. Files there
 * are reached through open descriptors, folder by folder, so that no link redirects them. Outcomes
 * are gathered as Windows exit codes, and a failure that counts outranks a requested restart.
 */
#include "prereq/helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/dirs.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "jobs/installer.h"
#include "platform/exit_codes.h"
#include "platform/this_process.h"
#include "prereq/download.h"

namespace orvane::prereq {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The source is left at -1, so only one object ever closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The exchange empties `o` before reset runs, so moving an object onto itself keeps its
  // descriptor open.
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The job id becomes part of the result file's name, so allowing only hexadecimal digits keeps out
// slashes and dots. The length is not fixed: "ab" passes, an empty text does not.
bool is_job_id(std::string_view job) {
  return !job.empty() && std::all_of(job.begin(), job.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::int32_t code_of(const platform::ChildStatus& st) {
  // A program ended by a signal has no exit status of its own, so the signal is looked at first.
  return st.signal != 0 ? platform::windows_exit_code_for_signal(st.signal)
                        : platform::windows_exit_code(st.exit_status);
}

bool listed(const std::vector<std::int32_t>& list, std::int32_t code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

// The arguments of a catalogue text, split as the installers' own command lines are; a blank
// text gives none.
std::vector<std::string> catalog_arguments(std::string_view text) {
  if (trim_unicode(text).empty()) return {};
  return jobs::split_arguments(text);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again. `what` must not be empty: it would match everywhere and the loop would not
  // end.
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

// The data folders as the user who asked for the run has them. A copy with other rights than
// that user cannot trust the environment it was given (the elevation command replaces it), so it
// takes the user's home from the user database and the default layout under it.
DataDirs helper_data_dirs(const HelperDeps& deps) {
  DataDirs dirs = data_dirs(*deps.env);
  if (deps.elevated) {
    const auto home = platform::home_of_user(deps.invoking_uid);
    // A user without a home in the database leaves this path empty, and run_prereq_helper then
    // goes on without a result file.
    dirs.local = home ? fs::path(*home) / ".local" / "share" / "orvane" : fs::path();
  }
  return dirs;
}

fs::path temp_folder(const platform::Environment& env) {
  // Only an absolute TMPDIR counts; a relative one would depend on the folder the process was
  // started in.
  if (auto t = env.get("TMPDIR"); t && !t->empty() && t->front() == '/') return *t;
  return "/tmp";
}

// Installs one component; gives its status and exit code.
ResultLine install_one(const Component& c, const fs::path& src, const fs::path& staging, const HelperDeps& deps) {
  // Starts out as failed with code -1, so each early return below reports a failure for which no
  // installer exit code exists.
  ResultLine line{c.id, "failed", -1};
  auto rel = catalog_relative_path(c.file);
  if (!rel) return line;
  const fs::path dest = staging / *rel;
  if (!ensure_dir(dest.parent_path())) return line;
  if (auto refused = copy_component_source(src, *rel, dest, component_size_bound(c))) {
    line.status = *refused;
    return line;
  }
  // The check reads the staged copy, not the source: what is checked here is what runs below.
  if (!component_file_check(c, dest)) {
    line.status = "hash";
    return line;
  }

  fs::path program = dest;
  if (c.extract) {
    // Both texts pass the same path rule as the file name, so unpacking and the program to run
    // stay below the staging folder.
    auto dir = catalog_relative_path(c.extract->dir);
    auto run = catalog_relative_path(c.extract->run);
    if (!dir || !run) return line;
    const fs::path folder = staging / *dir;
    if (!ensure_dir(folder)) return line;
    // "{dir}" is put into each argument after the split, so the folder's path stays one argument.
    std::vector<std::string> args = catalog_arguments(c.extract->args);
    for (auto& a : args) replace_all(a, "{dir}", folder.string());
    const HelperProcessRun unpacked = run_helper_process(*deps.processes, dest, args, deps.installer_timeout);
    // Unpacking must end with exactly 0; the component's own list of good codes is not asked. The
    // line keeps -1, since the installer proper never ran.
    if (!unpacked.finished || unpacked.code != 0) return line;
    program = folder / *run;
  }

  const HelperProcessRun ran =
      run_helper_process(*deps.processes, program, catalog_arguments(c.args), deps.installer_timeout);
  if (!ran.finished) return line;
  line.code = ran.code;
  // The restart list is asked first. A code such as 3010 may stand in both lists and would
  // otherwise be reported as a plain "ok".
  if (listed(c.reboot_exit, ran.code)) {
    line.status = "reboot";
  } else if (listed(c.ok_exit, ran.code)) {
    line.status = "ok";
  }
  // A code in neither list keeps "failed" but carries its number, for example 1.
  return line;
}

}  // namespace

std::string uuid_hex(platform::UuidSource& uuid) {
  std::string out;
  for (char c : uuid.new_v4()) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

HelperArgs helper_args(const std::vector<std::string>& args) {
  HelperArgs out;
  auto it = std::find(args.begin(), args.end(), "--install-prereqs");
  if (it == args.end()) return out;
  for (++it; it != args.end(); ++it) {
    if (*it == "--src" || *it == "--job") {
      auto& slot = *it == "--src" ? out.src : out.job;
      // A switch with nothing after it clears the value read earlier: "--job 1 --job" leaves no
      // job.
      if (std::next(it) == args.end()) {
        slot.reset();
      } else {
        // Steps onto the value as well, so it is not taken for a component id, even when it begins
        // with "--".
        slot = *++it;
      }
    } else {
      out.ids.push_back(*it);
    }
  }
  return out;
}

std::string result_line_text(const ResultLine& line) {
  nlohmann::ordered_json j;
  j["id"] = line.id;
  j["status"] = line.status;
  j["code"] = line.code;
  // Bytes that are not valid UTF-8 are replaced; the default handling would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<ResultLine> read_result_lines(const fs::path& path) {
  std::vector<ResultLine> out;
  auto bytes = read_text_file(path);
  if (!bytes || !*bytes) return out;
  std::string_view rest = **bytes;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    // Without a line feed `lf` is npos and the whole rest is taken, so an unfinished last line is
    // still tried.
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto doc = parse_json_strict(line);
    if (!doc || !doc->is_object()) continue;
    auto id = doc->find("id");
    auto status = doc->find("status");
    auto code = doc->find("code");
    if (id == doc->end() || status == doc->end() || code == doc->end() || !id->is_string() || !status->is_string() ||
        !code->is_number_integer()) {
      continue;
    }
    const auto n = code->get<std::int64_t>();
    // An unsigned number above the signed 64-bit range turns negative in `n`: 18446744073709551615
    // reads as -1 and would pass the first two tests. The last one looks at the unsigned value and
    // refuses it.
    if (n < INT32_MIN || n > INT32_MAX || (code->is_number_unsigned() && code->get<std::uint64_t>() > INT32_MAX))
      continue;
    out.push_back(ResultLine{id->get<std::string>(), status->get<std::string>(), static_cast<std::int32_t>(n)});
  }
  return out;
}

bool is_success_status(std::string_view status) { return status == "ok" || status == "reboot"; }

HelperProcessRun run_helper_process(platform::ProcessPort& processes, const fs::path& program,
                                    const std::vector<std::string>& args, std::chrono::nanoseconds timeout) {
  auto child = processes.spawn(program, args);
  if (!child) return {};
  auto got = (*child)->wait_for(timeout);
  // Two things are asked: that the wait itself worked, and that the program ended within the time.
  if (got && *got) return {true, code_of(**got)};
  // Past the time-out, or the wait failed: the installer's whole group is ended and reaped.
  (void)(*child)->kill_group();
  (void)(*child)->wait_for(5s);
  return {};
}

Result<int> open_result_file(const fs::path& folder, const std::string& name, unsigned owner) {
  // The folder is opened once and then used only through this descriptor, so the folder whose
  // owner is checked is the one written into, even if its path is changed meanwhile.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(io_error_errno("open " + path_text(folder), errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(io_error_errno("stat " + path_text(folder), errno));
  if (st.st_uid != owner) {
    return fail(io_error_text("open " + path_text(folder), "the folder does not belong to the user who asked"));
  }
  // O_CREAT with O_EXCL fails on a name that exists in any form, a dangling link included.
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return fail(io_error_errno("create " + name, errno));
  if (::geteuid() != owner && ::fchown(file.get(), owner, st.st_gid) != 0) {
    // Kept before unlinkat, which may overwrite errno. The new file is removed so that none stays
    // behind with the wrong owner.
    const int e = errno;
    (void)::unlinkat(dir.get(), name.c_str(), 0);
    return fail(io_error_errno("chown " + name, e));
  }
  return file.release();
}

std::optional<std::string> copy_component_source(const fs::path& src_root, const fs::path& rel, const fs::path& dest,
                                                 std::uint64_t limit) {
  // Only a name that does not exist counts as "missing"; a link, a file in place of a folder or a
  // lack of rights is "failed".
  auto refused = [](int e) -> std::optional<std::string> { return e == ENOENT ? "missing" : "failed"; };
  Fd at(::open(src_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return refused(errno);
  std::vector<fs::path> pieces(rel.begin(), rel.end());
  if (pieces.empty()) return "failed";
  // O_NOFOLLOW guards only the last part of a path, so each folder is opened by itself from the
  // one before. For "dx/setup.exe" that is the source folder, then "dx", then the file. `rel` must
  // already have passed catalog_relative_path, as ".." would climb out.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    Fd next(::openat(at.get(), pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return refused(errno);
    at = std::move(next);
  }
  // Non-blocking, so a FIFO planted in place of the file cannot hold the open.
  Fd in(::openat(at.get(), pieces.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return refused(errno);
  struct stat st {};
  // Looks at the opened file rather than its name, so the answer holds for the bytes read below. A
  // FIFO opens but is turned away here.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) {
    return "failed";
  }
  // Closed on return, before the copy is run: Linux refuses to execute a file that is still open
  // for writing.
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return "failed";
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "failed";
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // The file may grow while it is read: the bound holds for what is copied.
    if (copied > limit || write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))) != 0) {
      return "failed";
    }
  }
  // Brings out write errors that the system has held back, while the copy can still be reported as
  // failed.
  if (::fsync(out.get()) != 0) return "failed";
  return std::nullopt;
}

HelperDeps program_helper_deps() {
  HelperDeps deps;
  deps.invoking_uid = platform::current_uid();
  if (auto pk = deps.env->get("PKEXEC_UID")) {
    unsigned uid = 0;
    const auto [end, ec] = std::from_chars(pk->data(), pk->data() + pk->size(), uid);
    // The whole text must be a number that fits: "1000x", an empty text or an overflow leaves the
    // real user in place.
    if (ec == std::errc() && end == pk->data() + pk->size() && !pk->empty()) deps.invoking_uid = uid;
  }
  deps.elevated = platform::effective_uid() != deps.invoking_uid;
  deps.start_logging = [](const fs::path& folder) { init_logging(folder); };
  return deps;
}

int run_prereq_helper(const std::vector<std::string>& args, const HelperDeps& deps) {
  const DataDirs dirs = helper_data_dirs(deps);
  if (deps.start_logging) deps.start_logging(deps.elevated ? dirs.programData / "logs" : dirs.logs_dir());

  const HelperArgs parsed = helper_args(args);
  // Checked before anything is created, so a bad call leaves no result file and no staging folder.
  if (!parsed.job || !is_job_id(*parsed.job) || !parsed.src) {
    log("error", "core", "prereq helper: bad arguments");
    return 2;
  }
  auto catalog = deps.load_catalog();
  if (!catalog) {
    log("error", "core", "prereq helper: " + catalog.error().display());
    return 2;
  }

  // The result file. A copy with other rights creates no folder of the user's: the caller made
  // it, and only a folder of that user's own is written into.
  Fd results;
  if (!dirs.local.empty()) {
    const fs::path folder = dirs.local / "prereq";
    if (!deps.elevated) (void)ensure_dir(folder);
    auto opened = open_result_file(folder, fmt::format("result-{}.jsonl", *parsed.job), deps.invoking_uid);
    if (opened) {
      results.reset(*opened);
    } else {
      log("warn", "core", "prereq helper: no result file: " + opened.error().display());
    }
  }

  const fs::path staging = temp_folder(*deps.env) / ("orvane-prereq-" + uuid_hex(*deps.uuid));
  // Unlike create_directories, mkdir fails on a name that is already there, so the folder is new,
  // belongs to this process and is closed to others.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    log("error", "core", "prereq helper: cannot create the staging folder");
    return 1;
  }

  bool failure = false;
  bool restart = false;
  const fs::path src(*parsed.src);
  for (const auto& id : parsed.ids) {
    const Component* c = find_component(*catalog, id);
    if (c == nullptr) {
      log("warn", "core", fmt::format("prereq helper: {} is not in the catalog", id));
      // An unknown id counts as a failure but gets no line in the result file, so the exit code
      // can be 1 while the lines that exist all read "ok".
      failure = true;
      continue;
    }
    const ResultLine line = install_one(*c, src, staging, deps);
    log("info", "core", fmt::format("prereq helper: {} -> {} ({})", id, line.status, line.code));
    if (line.status == "reboot") restart = true;
    if (!is_success_status(line.status) && !c->optional) failure = true;
    // Written after each component, so earlier outcomes are on file if a later one ends the run. A
    // failed write is ignored, as the exit code still tells the result.
    if (results.get() >= 0) (void)write_all(results.get(), result_line_text(line) + "\n");
  }

  std::error_code ec;
  fs::remove_all(staging, ec);
  results.reset();
  // With one component asking for a restart and a required one failing, the answer is 1; the wish
  // for a restart then shows only in its result line.
  return failure ? 1 : restart ? 3010 : 0;
}

int prereq_helper_main(const std::vector<std::string>& args) { return run_prereq_helper(args, program_helper_deps()); }

}  // namespace orvane::prereq
