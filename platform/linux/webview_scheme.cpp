/*
 * Turns a request address into a file of the asset table in three steps: interface_rest checks and
 * strips the scheme and host, decode_request_path makes a table path of what remains, and the
 * table is asked for it. A failure at any step gives the same 404, so the answer does not tell
 * which one refused. is_interface_address uses the first step alone, so navigation and serving
 * share one rule for scheme and host.
 */
#include "platform/linux/webview_scheme.h"

#include "config/app_context.h"
#include "config/permissions.h"

namespace orvane::platform::gtk {
namespace {

// Folds ASCII letters only, whatever the process locale, and is defined for negative char values,
// where std::tolower is not.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The part of an interface address after "<scheme>://<host>", or nothing when the address
// is not one of ours.
std::optional<std::string_view> interface_rest(std::string_view uri) {
  const std::string_view scheme = config::kInterfaceScheme;
  // Keeps the substr calls below in range; substr throws when its start lies beyond the end.
  if (uri.size() < scheme.size() + 3) return std::nullopt;
  if (!equals_ignoring_case(uri.substr(0, scheme.size()), scheme)) return std::nullopt;
  if (uri.substr(scheme.size(), 3) != "://") return std::nullopt;
  const std::string_view after = uri.substr(scheme.size() + 3);
  const std::size_t end = after.find_first_of("/?#");
  // With no delimiter, `end` is npos and the whole remainder is the authority. User info and a
  // port stay in it, so "user@app" and "app:80" fail the comparison.
  const std::string_view authority = after.substr(0, end);
  if (!equals_ignoring_case(authority, kInterfaceHost)) return std::nullopt;
  return end == std::string_view::npos ? std::string_view{} : after.substr(end);
}

SchemeAnswer not_found() {
  SchemeAnswer answer;
  answer.status = 404;
  answer.content_type = "text/plain";
  constexpr std::string_view text = "not found";
  answer.body.assign(text.begin(), text.end());
  return answer;
}

}  // namespace

std::string start_address() {
  std::string address(config::kInterfaceScheme);
  address += "://";
  address += kInterfaceHost;
  address += '/';
  address += config::kStartPage;
  return address;
}

std::string quick_panel_address() {
  std::string address = start_address();
  address += '#';
  address += kQuickPanelRoute;
  return address;
}

bool is_interface_address(std::string_view uri) { return interface_rest(uri).has_value(); }

std::optional<std::string> decode_request_path(std::string_view path) {
  // Cut before decoding, so an escaped %3F or %23 stays part of the path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      // Both digits must exist: in "/cut%4" the '%' is at 4 and the size is 6, so 4 + 2 >= 6
      // refuses it.
      if (i + 2 >= path.size()) return std::nullopt;
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // %E1 gives 14 * 16 + 1 = 225. The result is not decoded again, so "%2525" ends as "%25".
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so a raw NUL and %00 are both caught.
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return decoded;
}

SchemeAnswer answer_request(const config::AssetTable& assets, std::string_view uri) {
  const auto rest = interface_rest(uri);
  if (!rest) return not_found();
  // For an address with no path the rest is empty, which is refused here.
  const auto path = decode_request_path(*rest);
  if (!path) return not_found();
  auto asset = assets.get(*path);
  if (!asset) return not_found();
  SchemeAnswer answer;
  answer.status = 200;
  answer.content_type = std::string(asset->content_type);
  answer.body = std::move(asset->bytes);
  return answer;
}

}  // namespace orvane::platform::gtk
