// What the interface's pages need to reach the same web service as the core: its address as
// the pages write their paths, and the one certificate the web views accept for it in
// development builds. Plain functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"

namespace orvane::shell {

// The pages' paths begin with "/api" ("/api/auth/login"), while the core's API base already
// holds that path ("https://host/api", joined with "/apps/..."): the pages' base is the API
// base without a final "/api". A base without that ending (the local stand-in service, which
// serves both at its root) is the pages' base as it is.
std::string page_service_base(std::string_view api_base);

struct WebViewCertificate {
  std::string host;
  std::string pem_file;
};

// The certificate the web views accept beside the system's store: in a development build
// (`allow_development`) with ORVANE_CA_FILE set, that file, for the host of `api_base` and no
// other. Nothing in a release build, without the variable, or when the base names no host.
std::optional<WebViewCertificate> web_view_certificate(const platform::Environment& env, std::string_view api_base,
                                                       bool allow_development);

}  // namespace orvane::shell
