/*
 * Trims the core's API base with one plain suffix test, and builds the certificate record only
 * once both a file and a host are found.
 */
#include "shell/web_service.h"

#include "core/trust.h"
#include "shell/links.h"

namespace orvane::shell {

std::string page_service_base(std::string_view api_base) {
  constexpr std::string_view kApiPath = "/api";
  // Only the view gets shorter; the returned string is its own copy.
  if (api_base.ends_with(kApiPath)) api_base.remove_suffix(kApiPath.size());
  return std::string(api_base);
}

std::optional<WebViewCertificate> web_view_certificate(const platform::Environment& env, std::string_view api_base,
                                                       bool allow_development) {
  auto file = development_ca_file(env, allow_development);
  if (!file) return std::nullopt;
  auto host = url_host(api_base);
  if (!host) return std::nullopt;
  return WebViewCertificate{std::move(*host), file->string()};
}

}  // namespace orvane::shell
