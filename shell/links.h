// Opening web addresses in the user's browser and the folder picker, for the interface. The
// link functions may run on any thread (opening returns once the desktop took the request); the
// picker blocks a thread of the runtime's blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error.h"
#include "platform/shell.h"

namespace orvane::shell {

// The two web sites the interface may send the user to: keys "orvane" and "halvix".
inline constexpr std::string_view kProductSiteHost = "orvane.app";
inline constexpr std::string_view kFamilySiteHost = "halvix.app";

// Checks that `address` is an https URL ("E-SYS-002" "bad URL: <why>" or "only https links can
// be opened") and opens its normalised form (lower-case scheme and host, "/" for an empty
// path); "E-SYS-003" "open browser: <why>" when the desktop refuses.
Status open_https_link(platform::ShellPort& shell, std::string_view address);

// The address platform_open_web opens: the site named by `target` (key, bare host or an https
// URL on one of the two hosts) followed by `next` (or the URL's own path and query). The
// errors are "E-SYS-002".
Result<std::string> web_address(std::string_view target, const std::optional<std::string>& next);

// The host of a URL in lower case (an IPv6 address in brackets); nothing when the text is no
// URL with a host.
std::optional<std::string> url_host(std::string_view address);

// Commands.
asio::awaitable<Result<nlohmann::json>> platform_open_external(AppState& state, std::string url);
asio::awaitable<Result<nlohmann::json>> platform_open_web(AppState& state, std::string target,
                                                          std::optional<std::string> next);
// The chosen folder's path, or null when the user cancels.
asio::awaitable<Result<nlohmann::json>> platform_pick_folder(AppState& state, std::optional<std::string> initial_path);

}  // namespace orvane::shell
