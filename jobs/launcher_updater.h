// The launcher's own updater on Linux: the feed (the configured addresses with target, arch and
// running version filled in), the package download into the cache folder with its minisign
// check, and the hand-over to a helper copy of the program that installs the package once the
// launcher has ended. Feed reading and checks are pure; the rest runs as the LauncherUpdater
// interface says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/http_client.h"
#include "core/minisign.h"
#include "jobs/launcher_update.h"
#include "platform/env.h"

namespace orvane::jobs {

// A development build's update feed host (scheme, host and port, for example
// "https://127.0.0.1:8765"), which replaces the host of both configured addresses.
inline constexpr std::string_view kDevUpdateBaseVariable = "ORVANE_DEV_UPDATE_BASE";
// A development build's extra minisign public key (any form parse_minisign_public_key reads).
inline constexpr std::string_view kDevUpdateKeyVariable = "ORVANE_DEV_UPDATE_KEY";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // filled in, tried in order
  std::vector<MinisignPublicKey> keys;
  std::string current_version;
};

// "{{target}}", "{{arch}}" and "{{current_version}}" replaced.
std::string fill_feed_address(std::string_view endpoint, std::string_view target, std::string_view arch,
                              std::string_view version);

// The settings from the configuration: its addresses filled for "linux" and this machine's
// architecture, its key; with `allow_development`, the feed host and one more key from the
// environment (a malformed key is left out with a warning). "E-SYS-002" when no key is usable.
Result<UpdaterSettings> updater_settings(const std::vector<std::string>& endpoints, std::string_view pubkey,
                                         std::string_view current_version, const platform::Environment& env,
                                         bool allow_development);

// A feed document: {"version", "url", "signature" (the signature file's text), "size"?,
// "notes"?}. Nothing when its version is not newer than `current_version`. "E-UPD-002"
// "launcher feed: <what is wrong>" for a document that is not a feed.
Result<std::optional<LauncherUpdate>> read_launcher_feed(const nlohmann::json& feed, std::string_view current_version);

// Asks each address in order: 204 is no update; the first answer that is a valid feed wins;
// otherwise the first failure is the error. Blocks.
Result<std::optional<LauncherUpdate>> check_launcher_feed(const HttpClient& client, const UpdaterSettings& settings);

// The version a trusted comment names: its blank-separated token "version:<v>".
std::optional<std::string> trusted_comment_version(std::string_view comment);

// Checks a downloaded package: the length the feed gave (when it gave one), the signature with
// one of the keys, and a trusted comment that names the feed's version. Blocks.
Status verify_launcher_package(const std::filesystem::path& package, const LauncherUpdate& update,
                               const std::vector<MinisignPublicKey>& keys);

// The updater of the running program: feed and download through the job service's client into
// "<cache>/launcher", install through a detached helper copy of the program, restart by asking
// the shell to exit. The install fails unless the launcher runs from its per-user layout.
LauncherUpdaterFactory linux_launcher_updater_factory(UpdaterSettings settings);

}  // namespace orvane::jobs
