// Deep links: registering the launcher's URL scheme for the current user, the URLs this start was
// opened with, and URLs that reach the running program. Start-up uses it on the main thread;
// implementations need not be thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/env.h"

namespace orvane::platform {

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;

  // Makes the desktop open URLs of `scheme` with this program.
  virtual Status register_scheme(std::string_view scheme) = 0;

  // For a launcher that does not run from its per-user install, which registers nothing: removes
  // the registration such a run left (an application entry that starts this program or a
  // program that no longer exists, and the default-handler lines that name that entry); the
  // registration of an installed launcher stays. True when something was removed.
  virtual Result<bool> remove_leftover_registration() = 0;

  // URLs of a registered scheme that reach the running program from outside, in arrival order.
  // On Linux nothing arrives this way: a link opened while the launcher runs starts a second
  // copy, whose arguments reach the running one through the single-instance hand-off, which
  // handles each link exactly once.
  virtual void on_urls(std::function<void(std::vector<std::string>)> handler) = 0;

  // The URLs this process was started with.
  virtual Result<std::vector<std::string>> current_urls() = 0;
};

// The freedesktop form: "$XDG_DATA_HOME/applications/<desktop_id>.desktop" (else
// "~/.local/share/applications") whose Exec is the quoted `exe` followed by "%u" and whose
// MimeType lists "x-scheme-handler/<scheme>" for each registered scheme, and the default
// handler of each scheme in the "[Default Applications]" group of
// "$XDG_CONFIG_HOME/mimeapps.list" (else "~/.config/mimeapps.list"), other lines kept as they
// are. `start_args` are the process arguments (program path first); the start's URLs are those
// after the program path whose scheme (compared without regard to case) is one of `schemes`.
std::unique_ptr<DeepLinks> desktop_deep_links(std::shared_ptr<Environment> env, std::string desktop_id,
                                              std::filesystem::path exe, std::vector<std::string> schemes,
                                              std::vector<std::string> start_args);

// Pure parts of the desktop form, for tests.
namespace desktop_entry {
// The Exec value: `exe` quoted for a desktop entry, then " %u". Fails for a path that is not
// UTF-8 or holds a control character.
Result<std::string> exec_line(const std::filesystem::path& exe);
// The whole desktop entry.
Result<std::string> desktop_file(const std::filesystem::path& exe, const std::vector<std::string>& schemes);
// `mimeapps` (the file's text, possibly empty) with "<mime>=<desktop_file_name>;" as the only
// entry for `mime` in "[Default Applications]"; every other line is kept byte for byte.
std::string set_default_handler(std::string_view mimeapps, std::string_view mime, std::string_view desktop_file_name);
// `mimeapps` with `desktop_file_name` taken out of the entry for `mime` in "[Default
// Applications]" (the entry goes when it names nothing else); every other line is kept byte for
// byte.
std::string remove_default_handler(std::string_view mimeapps, std::string_view mime,
                                   std::string_view desktop_file_name);
}  // namespace desktop_entry

}  // namespace orvane::platform
