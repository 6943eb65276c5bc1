/*
 * Builds the Exec line for a program path, compares it whole with the line stored in the autostart
 * entry, and turns the result into a status. The overload taking an environment picks the
 * repairing or the clearing path by whether the launcher is installed. Both paths read first,
 * change the entry only if needed, and end in a fresh status read, so the answer describes what
 * the entry then holds; a failed write or removal returns early.
 */
#include "core/autostart.h"

#include "core/log.h"
#include "platform/self_exe.h"

namespace orvane {

void to_json(nlohmann::ordered_json& out, const AutostartStatus& status) {
  out = nlohmann::ordered_json{{"enabled", status.enabled}, {"disabledByUser", status.disabledByUser}};
}

std::string launcher_exe_path() {
  if (auto exe = platform::launcher_program_path()) return exe->string();
  return "orvane";
}

std::string expected_autostart_exec(std::string_view exe_path) {
  return platform::quote_exec_argument(exe_path) + " --background";
}

AutostartStatus autostart_status(const platform::AutostartEntry& entry, std::string_view exe_path) {
  const platform::AutostartReading reading = entry.read();
  const bool matches = reading.exec && *reading.exec == expected_autostart_exec(exe_path);
  // The two flags are never both true; both are false when the line is missing or differs and no
  // switch-off is set.
  return AutostartStatus{.enabled = matches && !reading.switched_off, .disabledByUser = reading.switched_off};
}

AutostartStatus autostart_status(std::string_view exe_path, const platform::Environment& env) {
  return autostart_status(*platform::xdg_autostart_entry(env), exe_path);
}

Result<AutostartStatus> ensure_autostart(platform::AutostartEntry& entry, std::string_view exe_path) {
  const std::string expected = expected_autostart_exec(exe_path);
  const platform::AutostartReading reading = entry.read();
  // The switch-off plays no part here, so a switched-off entry with an old path is still
  // rewritten, and a matching one causes neither a write nor a log line.
  if (!reading.exec || *reading.exec != expected) {
    if (auto written = entry.write(expected); !written) {
      const bool open = written.error().step == platform::AutostartWriteError::Step::open;
      return fail(system_error(open ? "open Run key" : "write Run key", written.error().error));
    }
    log("info", "core", "autostart.repaired");
  }
  return autostart_status(entry, exe_path);
}

Result<AutostartStatus> remove_leftover_autostart(platform::AutostartEntry& entry, std::string_view exe_path) {
  const platform::AutostartReading reading = entry.read();
  // An absent or unparsable line gives no program, and such an entry is left in place.
  const auto program = reading.exec ? platform::exec_line_program(*reading.exec) : std::nullopt;
  if (program && platform::is_leftover_launcher_entry(*program, exe_path)) {
    if (auto error = entry.remove()) return fail(system_error("delete autostart entry", error));
    log("info", "core", "autostart: removed the entry left for " + *program);
  }
  return autostart_status(entry, exe_path);
}

Result<AutostartStatus> ensure_autostart(const platform::Environment& env) {
  auto entry = platform::xdg_autostart_entry(env);
  if (!platform::installed_launcher()) return remove_leftover_autostart(*entry, launcher_exe_path());
  return ensure_autostart(*entry, launcher_exe_path());
}

}  // namespace orvane
