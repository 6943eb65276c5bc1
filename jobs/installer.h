// Installer runs: starting an installer or uninstaller with its argument text, waiting for it
// with a time-out, and running a program with administrator rights through the elevation
// command. The runs are awaited by runtime tasks; their waits run on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "platform/process.h"

namespace orvane::jobs {

// One run of a program.
struct InstallerRun {
  std::chrono::nanoseconds timeout{0};  // how long the run may take
  std::filesystem::path exe;            // the program
  std::string args;                     // the argument text, passed on as one piece; may be empty
  std::string timeoutCode;              // the error code reported when the time-out passes
  // The arguments as they stand, each one argument (no splitting); when given, `args` is not used.
  std::optional<std::vector<std::string>> argv;
};

// What an installer's or uninstaller's exit code says (codes as the installer logic reads them).
enum class InstallerVerdict {
  succeeded,       // 0
  restart_needed,  // 3010: succeeded, the change is complete after a restart
  cancelled,       // 1223 or 1602: the user cancelled
  failed,          // every other code
};
InstallerVerdict installer_verdict(std::int32_t exit_code);
// succeeded or restart_needed.
bool installer_succeeded(InstallerVerdict verdict);

inline constexpr std::string_view kElevatedTimeoutMessage = "elevated installer timed out";

// The argument text as a list of arguments, split the way Windows programs split their
// command line: blanks and tabs separate arguments except inside double quotes; 2n backslashes
// before a double quote give n backslashes and the quote opens or closes a quoted part, 2n+1
// give n backslashes and a literal quote; other backslashes stay; "" inside a quoted part is a
// literal quote.
std::vector<std::string> split_arguments(std::string_view text);

// Starts `exe` with the arguments of `args` (none when it is blank) in a process group of its
// own and waits at most `timeout`. Gives the exit code as the installer logic reads it (the
// exit-status table of platform/exit_codes.h; a program ended by a signal gives 128 plus the
// signal). A program that reports that it needs administrator rights (code 740) is run again
// through run_elevated. Errors: "E-INST-011" "start <exe>: <system text>" and
// "wait <exe>: <system text>"; at the time-out the whole process group is ended and the error
// is `timeoutCode` "<exe> did not finish in <whole seconds> s". A run that is abandoned (its
// task destroyed) ends the program's group.
asio::awaitable<Result<std::int32_t>> run_installer(Runtime& runtime, std::shared_ptr<platform::ProcessPort> processes,
                                                    InstallerRun run);

// Runs `exe` through the elevation command (the user is asked for consent) with the arguments
// of `args`, waits at most `timeout` and gives the program's own exit code (mapped as above).
// The elevation command's own answers are told apart from the program's: refused consent is
// "E-UPD-041" "administrator rights were refused"; a program that could not be started is
// "E-INST-011" "start elevated: <text>", as is a failure to start the elevation command; a wait
// failure is "E-INST-011" "wait elevated: <text>". At the time-out the error is `timeoutCode`
// with kElevatedTimeoutMessage: the run is given up and its group is signalled, but a program
// running with administrator rights may go on, so the caller must not start another installer
// on the strength of that failure (see elevated_run_may_still_run).
asio::awaitable<Result<std::int32_t>> run_elevated(Runtime& runtime, std::shared_ptr<platform::ProcessPort> processes,
                                                   InstallerRun run);

// True for the time-out error of run_elevated: the elevated program may still be running.
bool elevated_run_may_still_run(const AppError& error);

// The text with every character that PowerShell reads as a single quote (U+0027 and U+2018 to
// U+201B) doubled, for use inside a single-quoted PowerShell literal (the caller adds the
// enclosing quotes).
std::string ps_quote(std::string_view text);

}  // namespace orvane::jobs
