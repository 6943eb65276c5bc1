// Prints what this build trusts from its environment: the signing keys that verify signed
// documents, the extra certificate file, whether web-view automation is built in and whether
// the web engine's remote inspector, asked for in the environment, survives the launcher's
// preparation of its process. The packaging test runs it from a plain release build and from
// the development build.
#include <cstdio>
#include <string>

#include "core/trust.h"
#include "platform/build_options.h"
#include "platform/env.h"
#include "platform/launcher_process.h"

int main() {
  orvane::platform::prepare_launcher_process("/run/probe.sock");
  const auto env = orvane::platform::process_environment();
  std::string keys;
  for (const auto& key : orvane::trusted_signing_keys(*env)) keys += (keys.empty() ? "" : ",") + key.id;
  const auto ca = orvane::development_ca_file(*env);
  const auto inspector = env->get("WEBKIT_INSPECTOR_HTTP_SERVER");
  std::printf("dev_trust=%d keys=%s ca_file=%s automation=%d inspector=%s\n",
              orvane::development_trust_enabled() ? 1 : 0, keys.c_str(), ca ? ca->c_str() : "none",
              orvane::platform::automation_built_in() ? 1 : 0, inspector ? inspector->c_str() : "none");
  return 0;
}
