#include "jobs/installer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/text.h"
#include "platform/exit_codes.h"

namespace orvane::jobs {

InstallerVerdict installer_verdict(std::int32_t exit_code) {
  switch (exit_code) {
    case 0:
      return InstallerVerdict::succeeded;
    case 3010:
      return InstallerVerdict::restart_needed;
    case 1223:
    case 1602:
      return InstallerVerdict::cancelled;
    default:
      return InstallerVerdict::failed;
  }
}

bool installer_succeeded(InstallerVerdict verdict) {
  return verdict == InstallerVerdict::succeeded || verdict == InstallerVerdict::restart_needed;
}

namespace {

using namespace std::chrono_literals;

// How long one blocking wait lasts before the task looks again; keeps the blocking pool free to
// stop and lets an abandoned run end its program promptly.
constexpr std::chrono::nanoseconds kWaitSlice = 200ms;
// How often a given-up elevated run is checked for its end, so it is reaped.
constexpr auto kReapInterval = 1s;

using Child = std::shared_ptr<platform::ChildProcess>;
using WaitResult = std::expected<std::optional<platform::ChildStatus>, std::error_code>;

// Ends the program's group when the run is left while the program has not been reaped: at a
// time-out, after a failed wait, or when the run's task is destroyed.
class EndGroupOnExit {
 public:
  explicit EndGroupOnExit(Child child) : child_(std::move(child)) {}
  EndGroupOnExit(const EndGroupOnExit&) = delete;
  EndGroupOnExit& operator=(const EndGroupOnExit&) = delete;
  ~EndGroupOnExit() {
    if (child_ && !child_->reaped()) (void)child_->kill_group();
  }
  // The program is left to run (a given-up elevated run).
  void release() { child_.reset(); }

 private:
  Child child_;
};

// Waits for the program's end until `deadline`, a slice at a time on the blocking pool. Nothing
// in the result's optional means the deadline passed.
asio::awaitable<WaitResult> wait_until(Runtime& runtime, const Child& child,
                                       std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto slice = std::clamp<std::chrono::nanoseconds>(left, 0ns, kWaitSlice);
    // The job holds its own reference, so an abandoned run cannot free the child under it. (The
    // lambda is named: g++ 12 destroys a capturing lambda twice when it is a temporary inside
    // co_await.)
    auto wait = [child, slice] { return child->wait_for(slice); };
    WaitResult got = co_await runtime.spawn_blocking(std::move(wait));
    if (!got || *got || std::chrono::steady_clock::now() >= deadline) co_return got;
  }
}

std::int32_t exit_code_of(const platform::ChildStatus& st) {
  if (st.signal != 0) return platform::windows_exit_code_for_signal(st.signal);
  return platform::windows_exit_code(st.exit_status);
}

std::vector<std::string> arguments_of(std::string_view args) {
  if (trim_unicode(args).empty()) return {};
  return split_arguments(args);
}

asio::awaitable<void> reap_later(Child child) {
  while (true) {
    auto got = child->wait_for(0ns);  // does not block with no time to wait
    if (!got || *got) co_return;
    co_await sleep_for(kReapInterval);
  }
}

bool is_single_quote(char32_t c) { return c == 0x27 || (c >= 0x2018 && c <= 0x201B); }

}  // namespace

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_arg = false;
  bool quoted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) out.push_back(std::exchange(current, {}));
      in_arg = false;
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_arg) out.push_back(std::move(current));
  return out;
}

asio::awaitable<Result<std::int32_t>> run_installer(Runtime& runtime, std::shared_ptr<platform::ProcessPort> processes,
                                                    InstallerRun run) {
  std::string exe_text = path_text(run.exe);
  auto spawned = processes->spawn(run.exe, run.argv ? *run.argv : arguments_of(run.args));
  if (!spawned)
    co_return fail(codes::kStartFailed, fmt::format("start {}: {}", exe_text, os_error_text(spawned.error())));
  Child child = std::move(*spawned);
  EndGroupOnExit end_group(child);

  auto deadline = std::chrono::steady_clock::now() + run.timeout;
  WaitResult got = co_await wait_until(runtime, child, deadline);
  if (!got) co_return fail(codes::kStartFailed, fmt::format("wait {}: {}", exe_text, os_error_text(got.error())));
  if (*got) {
    const std::int32_t code = exit_code_of(**got);
    if (code == 740) co_return co_await run_elevated(runtime, std::move(processes), std::move(run));
    co_return code;
  }

  // Time-out: end the whole group, then wait until the program is gone (failures ignored).
  (void)child->kill_group();
  while (!child->reaped()) {
    auto wait = [child] { return child->wait_for(kWaitSlice); };
    WaitResult after = co_await runtime.spawn_blocking(std::move(wait));
    if (!after) break;
  }
  co_return fail(run.timeoutCode, fmt::format("{} did not finish in {} s", exe_text,
                                              std::chrono::duration_cast<std::chrono::seconds>(run.timeout).count()));
}

asio::awaitable<Result<std::int32_t>> run_elevated(Runtime& runtime, std::shared_ptr<platform::ProcessPort> processes,
                                                   InstallerRun run) {
  std::vector<std::string> command = processes->elevation_command();
  if (command.empty()) co_return fail(codes::kStartFailed, "start elevated: no elevation command");
  const std::filesystem::path program = command.front();
  std::vector<std::string> args(command.begin() + 1, command.end());
  args.push_back(run.exe.string());
  for (auto& a : run.argv ? *run.argv : arguments_of(run.args)) args.push_back(std::move(a));

  auto spawned = processes->spawn(program, args);
  if (!spawned) co_return fail(codes::kStartFailed, "start elevated: " + os_error_text(spawned.error()));
  Child child = std::move(*spawned);
  EndGroupOnExit end_group(child);

  WaitResult got = co_await wait_until(runtime, child, std::chrono::steady_clock::now() + run.timeout);
  if (!got) co_return fail(codes::kStartFailed, "wait elevated: " + os_error_text(got.error()));
  if (!*got) {
    // Given up. The group is signalled, but a program with administrator rights need not be
    // ours to end; it is reaped whenever it ends.
    (void)child->kill_group();
    end_group.release();
    runtime.detach(reap_later(child));
    co_return fail(run.timeoutCode, std::string(kElevatedTimeoutMessage));
  }
  const platform::ChildStatus st = **got;
  if (st.signal == 0 && st.exit_status == platform::kElevationRefusedStatus) {
    co_return fail(codes::kElevationRefused, "administrator rights were refused");
  }
  if (st.signal == 0 && st.exit_status == platform::kElevationNotStartedStatus) {
    co_return fail(codes::kStartFailed, fmt::format("start elevated: {} could not be started with administrator rights",
                                                    path_text(run.exe)));
  }
  co_return exit_code_of(st);
}

bool elevated_run_may_still_run(const AppError& error) { return error.message == kElevatedTimeoutMessage; }

std::string ps_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0x27) {
      out.append("''");
      ++i;
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third >= 0x98 && third <= 0x9B && is_single_quote(0x2000 + (third - 0x80))) {
        out.append(text.substr(i, 3));
        out.append(text.substr(i, 3));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace orvane::jobs
