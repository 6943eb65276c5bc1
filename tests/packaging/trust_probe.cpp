// Prints what this build trusts from its environment: the signing keys that verify signed
// documents, the extra certificate file and whether web-view automation is built in. The
// packaging test runs it from a plain release build and from the development build.
#include <cstdio>
#include <string>

#include "core/trust.h"
#include "platform/build_options.h"
#include "platform/env.h"

int main() {
  const auto env = orvane::platform::process_environment();
  std::string keys;
  for (const auto& key : orvane::trusted_signing_keys(*env)) keys += (keys.empty() ? "" : ",") + key.id;
  const auto ca = orvane::development_ca_file(*env);
  std::printf("dev_trust=%d keys=%s ca_file=%s automation=%d\n", orvane::development_trust_enabled() ? 1 : 0,
              keys.c_str(), ca ? ca->c_str() : "none", orvane::platform::automation_built_in() ? 1 : 0);
  return 0;
}
