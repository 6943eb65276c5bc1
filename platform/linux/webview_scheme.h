// The interface's own URI scheme: the fixed page addresses, which addresses a web view may
// navigate to, and how one request of the scheme maps to a file of the embedded table. Pure
// functions over immutable data; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/assets.h"

namespace orvane::platform::gtk {

// Every page of the interface lives under this one host of config::kInterfaceScheme.
inline constexpr std::string_view kInterfaceHost = "app";
// The route the quick panel shows.
inline constexpr std::string_view kQuickPanelRoute = "/tray-panel";

// "orvane-ui://app/index.html": where the main window starts.
std::string start_address();
// The start address at the quick panel's hash route: "orvane-ui://app/index.html#/tray-panel".
std::string quick_panel_address();

// Whether a web view may show this address: the interface scheme (letter case ignored) with
// the interface host (letter case ignored) and nothing else in the authority.
bool is_interface_address(std::string_view uri);

// The table path named by the path part of a request: the query and fragment dropped, then
// percent-decoded. Nothing when the path does not start with "/", holds a malformed escape
// or decodes to a NUL byte.
std::optional<std::string> decode_request_path(std::string_view path);

// What the scheme handler answers for one request address.
struct SchemeAnswer {
  int status = 404;          // 200 or 404
  std::string content_type;  // empty: the web view sniffs the bytes
  std::vector<std::uint8_t> body;
};

// 200 with the file's bytes and content type for an interface address whose decoded path is
// in the table; 404 with a short plain-text body for anything else (another scheme or host,
// a malformed path, an unknown file).
SchemeAnswer answer_request(const config::AssetTable& assets, std::string_view uri);

}  // namespace orvane::platform::gtk
