/*
 * Checks the base trimming against a table of addresses and the certificate choice against a fake
 * environment, which supplies the variable without touching the real one.
 */
#include "shell/web_service.h"

#include <gtest/gtest.h>

#include "platform/fake/fakes.h"

namespace orvane::shell {
namespace {

using platform::fake::FakeEnvironment;

TEST(WebService, PagesUseTheCoreServiceWithoutItsApiPath) {
  struct Case {
    std::string api_base;
    std::string page_base;
  };
  const Case cases[] = {
      {"https://api.orvane.app/api", "https://api.orvane.app"},
      {"https://127.0.0.1:8765", "https://127.0.0.1:8765"},  // the stand-in serves both at its root
      {"https://svc.example/v2/api", "https://svc.example/v2"},
      {"https://svc.example/capi", "https://svc.example/capi"},  // only a whole "/api" segment
      {"https://svc.example/api/v1", "https://svc.example/api/v1"},
  };
  // The base is streamed as the message, because one line checks the whole table and a failure
  // must name its row.
  for (const auto& c : cases) EXPECT_EQ(page_service_base(c.api_base), c.page_base) << c.api_base;
}

TEST(WebService, WebViewsTrustTheDevelopmentCertificateForTheServiceHostOnly) {
  const FakeEnvironment with_file{{"ORVANE_CA_FILE", "/srv/dev/cert.pem"}};
  auto trusted = web_view_certificate(with_file, "https://127.0.0.1:8765", true);
  ASSERT_TRUE(trusted);
  EXPECT_EQ(trusted->host, "127.0.0.1");
  EXPECT_EQ(trusted->pem_file, "/srv/dev/cert.pem");
  // The host comes back in lower case, without port or path: "Dev.Example:9/api" gives
  // "dev.example".
  auto named = web_view_certificate(with_file, "https://Dev.Example:9/api", true);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "dev.example");

  // A release build, no file, or a base without a host: the system's store only.
  EXPECT_EQ(web_view_certificate(with_file, "https://127.0.0.1:8765", false), std::nullopt);
  // Development mode alone is not enough; the file must be named too.
  EXPECT_EQ(web_view_certificate(FakeEnvironment{}, "https://127.0.0.1:8765", true), std::nullopt);
  EXPECT_EQ(web_view_certificate(FakeEnvironment{{"ORVANE_CA_FILE", ""}}, "https://127.0.0.1:8765", true),
            std::nullopt);
  // File and mode are both present here, so the empty result comes from the base alone.
  EXPECT_EQ(web_view_certificate(with_file, "not an address", true), std::nullopt);
}

}  // namespace
}  // namespace orvane::shell
