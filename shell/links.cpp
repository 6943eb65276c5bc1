/*
 * Decides which addresses may be handed to the system's browser, and runs the folder picker. Links
 * are parsed with libcurl's URL API and judged by their parsed parts, not by the raw text.
 * open_https_link takes any https host, while web_address builds an address on one of two fixed
 * sites and parses the result again before giving it out. The commands at the end add the shell:
 * without one they fail, and on success they answer null or the chosen folder.
 */
#include "shell/links.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <curl/curl.h>

#include "core/error_codes.h"
#include "core/runtime.h"
#include "core/text.h"

namespace orvane::shell {

namespace {

using nlohmann::json;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Changes A to Z only and ignores the locale, so bytes of non-ASCII text pass through untouched.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// One part of a parsed URL; nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the text and the caller must release it with curl_free, hence the copy into
  // a std::string first.
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// A URL with any scheme, its scheme and host in lower case; the parser's text on failure.
Result<UrlHandle> parse_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return fail(codes::kBadArgument, "out of memory");
  // curl_url_set needs a terminated C string, which a string_view does not promise.
  const std::string owned(text);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return fail(codes::kBadArgument, curl_url_strerror(rc));
  }
  if (auto host = url_part(url.get(), CURLUPART_HOST)) {
    // libcurl keeps the host as written, so without this step "Example.COM" would not equal
    // "example.com" in the comparisons below. The path keeps its case.
    const std::string lower = ascii_lower(*host);
    if (lower != *host) curl_url_set(url.get(), CURLUPART_HOST, lower.c_str(), 0);
  }
  return url;
}

// "mailto:..." and the like never reach a host, so the parser refuses them; they are still
// addresses of another scheme.
bool has_scheme_other_than_https(std::string_view text) {
  // Only picks the better error text once parsing has failed. "mailto:a@b" has a valid scheme
  // before the colon and gives true; "https:" gives false, as does "1a:b", because a scheme starts
  // with a letter.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(i > 0 && other)) return false;
  }
  return ascii_lower(std::string(text.substr(0, colon))) != "https";
}

bool has_space_or_control(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string site_base(std::string_view host) { return "https://" + std::string(host); }

// The shell's error code is replaced by kSystem, and its message is kept behind "open browser: ".
Status open_address(platform::ShellPort& shell, const std::string& address) {
  if (auto opened = shell.open_uri(address); !opened)
    return fail(codes::kSystem, "open browser: " + opened.error().message);
  return {};
}

AppError no_shell() { return AppError::make(codes::kSystem, "no desktop shell"); }

}  // namespace

std::optional<std::string> url_host(std::string_view address) {
  auto url = parse_url(address);
  if (!url) return std::nullopt;
  auto host = url_part(url->get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  return host;
}

Status open_https_link(platform::ShellPort& shell, std::string_view address) {
  auto url = parse_url(address);
  if (!url) {
    if (has_scheme_other_than_https(address)) return fail(codes::kBadArgument, "only https links can be opened");
    return fail(codes::kBadArgument, "bad URL: " + url.error().message);
  }
  if (url_part(url->get(), CURLUPART_SCHEME) != "https")
    return fail(codes::kBadArgument, "only https links can be opened");
  // The shell gets the address written out again from the parsed parts, so what is opened is what
  // was checked.
  auto written = url_part(url->get(), CURLUPART_URL);
  if (!written) return fail(codes::kBadArgument, "bad URL: no address");
  return open_address(shell, *written);
}

// Accepts a short name, a bare host or an https URL of either site. `next` is checked first, so a
// bad one fails even when the target is unknown.
Result<std::string> web_address(std::string_view target, const std::optional<std::string>& next) {
  if (next && has_space_or_control(*next)) {
    return fail(codes::kBadArgument, "next must not contain white space or control characters");
  }
  std::string_view host;
  std::string path = "/";
  if (target == "orvane" || target == kProductSiteHost) {
    host = kProductSiteHost;
  } else if (target == "halvix" || target == kFamilySiteHost) {
    host = kFamilySiteHost;
  } else if (target.starts_with("https://")) {
    ORVANE_ASSIGN_OR_RETURN(auto url, parse_url(target));
    const auto url_host = url_part(url.get(), CURLUPART_HOST);
    if (url_host == kProductSiteHost) {
      host = kProductSiteHost;
    } else if (url_host == kFamilySiteHost) {
      host = kFamilySiteHost;
    } else {
      return fail(codes::kBadArgument,
                  "openWeb only opens " + std::string(kFamilySiteHost) + " and " + std::string(kProductSiteHost));
    }
    // Only path and query are taken over: "/a?b=1#c" on a known host becomes "/a?b=1", and a port,
    // user or fragment in the target is dropped.
    path = url_part(url.get(), CURLUPART_PATH).value_or("");
    if (auto query = url_part(url.get(), CURLUPART_QUERY)) path += "?" + *query;
  } else {
    return fail(codes::kBadArgument, "unknown web target " + quote_text(target));
  }
  // `next` replaces the target's path and query together; "docs" then becomes "/docs" below.
  if (next) path = *next;
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::string address = site_base(host) + path;
  // Whatever the path holds, the address must still lead to the chosen site.
  auto check = parse_url(address);
  // url_part gives no port unless one is written in the address, so a port or user found here
  // means the text changed the authority part.
  if (!check || url_part(check->get(), CURLUPART_SCHEME) != "https" || url_part(check->get(), CURLUPART_HOST) != host ||
      url_part(check->get(), CURLUPART_PORT) || url_part(check->get(), CURLUPART_USER)) {
    return fail(codes::kBadArgument, "openWeb address does not lead to " + std::string(host));
  }
  return address;
}

asio::awaitable<Result<json>> platform_open_external(AppState& state, std::string url) {
  if (!state.shell) co_return std::unexpected(no_shell());
  ORVANE_CO_TRY(open_https_link(*state.shell, url));
  co_return nullptr;
}

asio::awaitable<Result<json>> platform_open_web(AppState& state, std::string target, std::optional<std::string> next) {
  // The target is resolved before the shell is looked at, so a bad target is reported as such even
  // without a desktop shell.
  ORVANE_CO_ASSIGN_OR_RETURN(auto address, web_address(target, next));
  if (!state.shell) co_return std::unexpected(no_shell());
  ORVANE_CO_TRY(open_address(*state.shell, address));
  co_return nullptr;
}

asio::awaitable<Result<json>> platform_pick_folder(AppState& state, std::optional<std::string> initial_path) {
  if (!state.shell) co_return std::unexpected(no_shell());
  if (initial_path) {
    std::error_code ec;
    (void)std::filesystem::status(*initial_path, ec);
    if (ec) initial_path.reset();  // a path that cannot be read is ignored: the picker's default folder
  }
  // Runs on the blocking pool, since the picker may wait for the user; the closure keeps its own
  // shell handle and path for that time. Exceptions become errors here, and the catch around
  // co_await covers those from the spawning itself.
  auto pick = [shell = state.shell, initial_path]() -> Result<std::optional<std::string>> {
    try {
      return shell->pick_folder(initial_path);
    } catch (const std::exception& e) {
      return fail(codes::kSystem, e.what());
    }
  };
  // A Result needs a value from the start; this one is overwritten on both ways out of the try.
  Result<std::optional<std::string>> picked = fail(codes::kSystem, "the folder picker did not answer");
  try {
    picked = co_await state.runtime->spawn_blocking(std::move(pick));
  } catch (const std::exception& e) {
    picked = fail(codes::kSystem, e.what());
  }
  if (!picked) co_return fail(codes::kSystem, picked.error().message);
  // No folder chosen is not an error: the page receives null.
  if (!*picked) co_return nullptr;
  co_return json(**picked);
}

}  // namespace orvane::shell
