// AutostartEntry: the current user's autostart entry of the desktop session (the XDG autostart
// file "orvane.desktop"), read and written as the launcher needs it; blocking file work that
// any thread may do, one writer at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/env.h"

namespace orvane::platform {

// What the entry says today.
struct AutostartReading {
  // The command line it starts, as written after "Exec=" in the file; nothing when the file or
  // the line is missing or the file cannot be read.
  std::optional<std::string> exec;
  // The user switched the entry off ("Hidden=true" or "X-GNOME-Autostart-enabled=false").
  bool switched_off = false;
};

// Why a write failed: the entry's folder could not be made (`open`), or the file could not be
// written (`write`).
struct AutostartWriteError {
  enum class Step { open, write };
  Step step = Step::write;
  std::error_code error;
};

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // Never fails: what cannot be read counts as absent and not switched off.
  virtual AutostartReading read() const = 0;
  // Makes the entry start `exec` (a command line in desktop-file form, see quote_exec_argument).
  // The user's switch lines of an existing entry are kept as they stand; nothing else of it is.
  virtual std::expected<void, AutostartWriteError> write(std::string_view exec) = 0;
  // Deletes the entry; a missing one is no failure.
  virtual std::error_code remove() = 0;
};

// The entry "orvane.desktop" in $XDG_CONFIG_HOME/autostart (an XDG_CONFIG_HOME that is empty or
// not absolute counts as unset), else in $HOME/.config/autostart.
std::unique_ptr<AutostartEntry> xdg_autostart_entry(const Environment& env);

// The file that xdg_autostart_entry uses; nothing when neither variable gives a folder.
std::optional<std::filesystem::path> xdg_autostart_file(const Environment& env);

// One argument of an Exec line, between double quotes, with the escapes the desktop-entry
// format asks for ('"', '`', '$' and '\' escaped inside the quotes, then '\' doubled as in any
// string value, '%' written "%%", and line breaks and tabs as \n, \r, \t).
std::string quote_exec_argument(std::string_view argument);

// The program an Exec line starts: its first argument with the quoting and escapes of
// quote_exec_argument (and of the deep-link entry's Exec) undone; nothing for a line that starts
// nothing or whose quotes do not close.
std::optional<std::string> exec_line_program(std::string_view exec);

}  // namespace orvane::platform
