// The one table between the exit statuses of programs on this system (0 to 255) and the Windows
// exit codes that the installer logic judges (3010 restart needed, 1602 and 1223 cancelled by the
// user, ...); pure functions that any thread may call.
//
// Installers and helpers of the suite built for this system exit with the statuses of the table
// to say what a Windows installer says with the code beside it. Statuses outside the table mean
// the same number on both sides.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvane::platform {

struct ExitCodeMapping {
  int status;                 // the exit status on this system
  std::int32_t windows_code;  // the code the installer logic expects
  std::string_view meaning;
};

// Every entry of the table, in status order.
std::span<const ExitCodeMapping> exit_code_table();

// The Windows code for an exit status: the table's code, else the status itself.
std::int32_t windows_exit_code(int status);
// The code for a program ended by signal `signal`: 128 plus the signal number, as shells report
// it (never one of the table's codes).
std::int32_t windows_exit_code_for_signal(int signal);
// The exit status that reports a Windows code: the table's status; a code from 0 to 255 that is
// not a status of the table stays itself; anything else becomes 1 (a general failure).
int exit_status_for_windows_code(std::int32_t code);

}  // namespace orvane::platform
