/*
 * Checks the rules for fetching a component: which addresses and redirects are accepted, which
 * catalog paths are usable, how often progress is reported, and how a file is judged against its
 * digest or signature. The plain rules are called directly with tables of values. The fixture
 * tests run download_component over https against a local service: publish puts a body on the
 * service and gives back a matching Component, the test then alters one field or plants a fault,
 * and the outcome is read from the result, the downloads folder and the service's request log. The
 * service is shared by the suite and is reset before each fixture test.
 */
#include "prereq/download.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/test_temp_dir.h"
#include "core/trust.h"
#include "platform/fake/fakes.h"
#include "tests/support/devservice.h"

namespace orvane::prereq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(VendorRule, Addresses) {
  const VendorHosts hosts;
  const std::pair<const char*, bool> cases[] = {
      {"https://go.microsoft.com/fwlink/?linkid=1", true},
      {"https://microsoft.com/x", true},
      {"https://download.microsoft.com/a/b.exe", true},
      {"HTTPS://Download.Microsoft.COM/a", true},
      {"https://a.b.microsoft.com:443/x", true},
      {"http://download.microsoft.com/a", false},
      {"https://evilmicrosoft.com/a", false},
      {"https://microsoft.com.evil.net/a", false},
      {"https://go.microsoft.com.evil.net/", false},
      {"https://x.go.microsoft.co/", false},
      {"ftp://download.microsoft.com/a", false},
      {"unpublished:vc14/x64/vc_redist.x64.exe", false},
      {"download.microsoft.com/a", false},
      {"", false},
      {"https:///nohost", false},
      {"https://user@evil.net/@download.microsoft.com", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(is_vendor_https_url(url, hosts), want) << url;
}

TEST(VendorRule, RedirectsAreCountedAndChecked) {
  const VendorHosts hosts;
  // The second argument is the redirect's number in the chain: 1 to 7 pass and 8 is refused. The
  // address rule applies at each number, so a first redirect to http or to another host is refused
  // too.
  EXPECT_TRUE(prereq_redirect_allowed("https://download.microsoft.com/x", 1, hosts));
  EXPECT_TRUE(prereq_redirect_allowed("https://download.microsoft.com/x", 7, hosts));
  EXPECT_FALSE(prereq_redirect_allowed("https://download.microsoft.com/x", 8, hosts));
  EXPECT_FALSE(prereq_redirect_allowed("http://download.microsoft.com/x", 1, hosts));
  EXPECT_FALSE(prereq_redirect_allowed("https://cdn.example.net/x", 1, hosts));
}

// A null second value means the text must be refused. The refused rows cover empty pieces ("a//b",
// "a/"), dot pieces, absolute and drive paths, and the backslash, which Linux would otherwise take
// as part of a name.
TEST(CatalogPath, Rule) {
  const std::pair<const char*, const char*> cases[] = {
      {"vc14/x64/vc_redist.x64.exe", "vc14/x64/vc_redist.x64.exe"},
      {"a.exe", "a.exe"},
      {"", nullptr},
      {"/abs.exe", nullptr},
      {"a//b", nullptr},
      {"a/", nullptr},
      {"../a", nullptr},
      {"a/./b", nullptr},
      {"a/../../b", nullptr},
      {"C:/x", nullptr},
      {"a\\b", nullptr},
      {"..", nullptr},
  };
  for (const auto& [text, want] : cases) {
    auto got = catalog_relative_path(text);
    if (want) {
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, fs::path(want));
    } else {
      ASSERT_FALSE(got) << text;
      EXPECT_EQ(got.error(), AppError::make("E-PRQ-001", std::string("unsafe path in catalog: ") + text));
    }
  }
}

// The times are made-up clock values, so nothing here sleeps. A report passes once 250 ms have
// gone by since the last one that passed: 249 ms is too early and 250 ms is enough.
TEST(Progress, ThrottledPerComponentExceptTheLast) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  ProgressThrottle throttle(t0);
  EXPECT_TRUE(throttle.admit(t0, 0, 100));  // the first at once
  EXPECT_FALSE(throttle.admit(t0 + 249ms, 10, 100));
  EXPECT_TRUE(throttle.admit(t0 + 250ms, 20, 100));
  EXPECT_FALSE(throttle.admit(t0 + 300ms, 30, 100));
  EXPECT_TRUE(throttle.admit(t0 + 301ms, 100, 100));  // done equals total: always
  // Finishing does not open the gate for what follows: 400 ms is 99 ms after the last admitted
  // report and 150 ms after the one before it, too early by either count.
  EXPECT_FALSE(throttle.admit(t0 + 400ms, 40, 100));
}

TEST(ComponentCheck, DigestSignatureAndSizeBound) {
  testing::TempDir dir;
  const fs::path f = dir.path() / "setup.exe";
  // The unnamed stream is closed at the end of this statement, so the bytes are on file before the
  // check reads them.
  std::ofstream(f) << "installer";
  Component c;
  c.size = 9;
  // White space around the catalog's digest and the case of its letters, changed in the loop
  // below, must not matter to the comparison.
  c.sha256 = "  " + sha256_hex("installer") + "\n";
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& ch : c.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(component_file_check(c, f));
  c.verify = "Signature";  // only the exact word selects the signature check
  EXPECT_TRUE(component_file_check(c, f));
  c.sha256 = "unpublished-digest-0000000000000000000000000000000000000000000000";
  EXPECT_FALSE(component_file_check(c, f));
  EXPECT_FALSE(component_file_check(c, dir.path() / "missing.exe"));
  // The digest is right again, so the refusal below can only come from the signature check.
  c.sha256 = sha256_hex("installer");
  c.verify = "signature";
  EXPECT_FALSE(component_file_check(c, f));  // no verifier here: refused

  // For a signed component the size is only a guide, so the bound leaves room: 9 bytes allow 9 +
  // 67,108,864, and 1 GiB allows 4 GiB.
  EXPECT_EQ(component_size_bound(c), 9u + (64u << 20));
  c.size = 1ull << 30;
  EXPECT_EQ(component_size_bound(c), 4ull << 30);
  // Adding to this size or multiplying it would wrap round to a small number; the bound must stay
  // at the largest value instead.
  c.size = ~0ull;
  EXPECT_EQ(component_size_bound(c), ~0ull);
  // With a digest the size is exact, so the bound is the size itself.
  c.verify = "sha256";
  c.size = 1234;
  EXPECT_EQ(component_size_bound(c), 1234u);
}

// Downloads from the stand-in service, which stands in for the vendor's host.
class ComponentDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder comes first because the service's own folder lies inside it; the teardown goes
    // the other way round.
    dir_ = new testing::TempDir();
    service_ = new testing::DevService(dir_->path() / "service");
  }
  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }

  // A skip here also keeps the test body from running. The client is made from an environment that
  // names the service's CA file, so it must be built after the service is up.
  void SetUp() override {
    if (!development_trust_enabled()) GTEST_SKIP() << orvane::testing::kNeedsDevelopmentTrust;
    service_->reset();
    platform::fake::FakeEnvironment env;
    env.set("ORVANE_CA_FILE", service_->ca_file().string());
    auto client = prereq_http_client(env, hosts());
    ASSERT_TRUE(client) << client.error();
    setup.runtime = &runtime;
    setup.client = *client;
    setup.control = control;
    setup.downloads = tmp.path() / "cache" / "prereq";
    setup.progress = [this](const nlohmann::json& p) { events.push_back(p); };
    setup.hosts = hosts();
    // One short wait, so a test that meets a retry stays quick.
    setup.delays = {10ms};
  }

  static VendorHosts hosts() { return VendorHosts{"localhost", "127.0.0.1"}; }

  // Digest and size are taken from the same body that is served, so the component downloads
  // cleanly until a test changes one of its fields.
  Component publish(const std::string& file, const std::string& body) {
    auto answer = service_->publish({{"path", "/prereq/" + file}, {"text", body}});
    Component c;
    c.id = "comp";
    c.name = "Component";
    c.file = file;
    c.url = answer["url"].get<std::string>();
    c.sha256 = sha256_hex(body);
    c.size = body.size();
    return c;
  }

  Result<ComponentDownload> download(const Component& c) {
    // The 1 and 3 are the component's position and the number of components; they come back as
    // "index" and "count" in the progress events.
    return runtime.block_on(download_component(c, 1, 3, setup));
  }

  // Counts what reached the service according to its own log, which shows whether a download
  // really went out.
  std::size_t requests_of(const std::string& path) const {
    auto log = nlohmann::json::parse(service_->client()->get(service_->base() + "/__log?path=" + path)->body);
    return log["requests"].size();
  }

  static testing::TempDir* dir_;
  static testing::DevService* service_;
  testing::TempDir tmp;
  Runtime runtime{RuntimeOptions{.workers = 2}};
  std::shared_ptr<jobs::JobControl> control = std::make_shared<jobs::JobControl>();
  // Holds a plain pointer to `runtime`, so it is declared after it and destroyed before it.
  ComponentDownloadSetup setup;
  std::vector<nlohmann::json> events;
};

testing::TempDir* ComponentDownloadTest::dir_ = nullptr;
testing::DevService* ComponentDownloadTest::service_ = nullptr;

TEST_F(ComponentDownloadTest, DownloadsChecksAndKeepsAValidCopy) {
  const std::string body(300000, 'x');
  const Component c = publish("a/setup.exe", body);
  auto got = download(c);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, ComponentDownload::done);
  const fs::path dest = setup.downloads / "a" / "setup.exe";
  EXPECT_EQ(sha256_file_hex(dest).value(), c.sha256);
  // The bytes are gathered under the ".part" name, which must be gone once the file has its final
  // name.
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (nlohmann::json{{"phase", "downloading"},
                                           {"id", "comp"},
                                           {"name", "Component"},
                                           {"done", 300000},
                                           {"total", 300000},
                                           {"index", 1},
                                           {"count", 3}}));
  EXPECT_EQ(requests_of("/prereq/a/setup.exe"), 1u);

  // Present and valid: neither requested nor reported.
  events.clear();
  ASSERT_TRUE(download(c));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(requests_of("/prereq/a/setup.exe"), 1u);
}

TEST_F(ComponentDownloadTest, RefusedAddressesAndPathsAndMismatches) {
  // This component is valid as it stands; each copy below spoils one field, so each error has one
  // cause.
  Component c = publish("b.exe", "bytes");
  Component http = c;
  http.url = "http://127.0.0.1:1/b.exe";
  EXPECT_EQ(download(http).error(),
            AppError::make("E-PRQ-001", "comp: http://127.0.0.1:1/b.exe is not a Microsoft https link"));
  Component unsafe = c;
  unsafe.file = "../b.exe";
  EXPECT_EQ(download(unsafe).error(), AppError::make("E-PRQ-001", "unsafe path in catalog: ../b.exe"));

  Component wrong = c;
  wrong.sha256 = sha256_hex("other");
  EXPECT_EQ(download(wrong).error(),
            AppError::make("E-UPD-021", "comp: the download does not match the catalog (sha256)"));
  // After a mismatch neither the partial file nor its ".meta" companion may stay behind.
  EXPECT_FALSE(fs::exists(setup.downloads / "b.exe.part"));
  EXPECT_FALSE(fs::exists(setup.downloads / "b.exe.part.meta"));

  Component signed_one = c;
  // The digest still matches, yet the download is refused and gets no final name: the digest does
  // not stand in for the signature.
  signed_one.verify = "signature";
  EXPECT_EQ(download(signed_one).error(),
            AppError::make("E-UPD-021", "comp: the download does not match the catalog (signature)"));
  EXPECT_FALSE(fs::exists(setup.downloads / "b.exe"));
}

TEST_F(ComponentDownloadTest, SignatureDownloadsAreCappedAndACancelStopsTheDownload) {
  // A signed component's size is not exact, but a body far beyond it is refused.
  Component c = publish("big.exe", std::string(200, 'y'));
  c.verify = "signature";
  c.size = 1;
  // The body grows to 200 + 67,108,864 + 10 bytes, while a size of 1 allows 67,108,865, so it is
  // 209 bytes too long.
  service_->fault({{"path", "/prereq/big.exe"}, {"appendBytes", (64 << 20) + 10}});
  auto got = download(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "E-UPD-021");

  // Cancelled before the first attempt.
  control->cancel = true;
  Component d = publish("c.exe", "z");
  // A cancel is an ordinary outcome, not an error, so the result holds a value.
  EXPECT_EQ(download(d).value(), ComponentDownload::cancelled);
}

TEST_F(ComponentDownloadTest, RedirectsAreFollowedOnlyToVendorHostsAndAtMostSeven) {
  // The short-link host "localhost" sends to the domain "127.0.0.1" through a chain of hops.
  const Component target = publish("r.exe", "redirected");
  const std::string base = service_->base();
  const std::string short_base = "https://localhost:" + base.substr(base.rfind(':') + 1);
  // Builds `hops` redirects and downloads from the first. With 2, /hop1 leads to /hop2 on the
  // service, and /hop2 leads to the file on `last_host`.
  auto chain = [&](int hops, const std::string& last_host) {
    service_->reset();
    publish("r.exe", "redirected");
    for (int i = 1; i <= hops; ++i) {
      const std::string next = i == hops ? last_host + "/prereq/r.exe" : base + "/hop" + std::to_string(i + 1);
      service_->fault({{"path", "/hop" + std::to_string(i)}, {"redirectTo", next}});
    }
    Component c = target;
    c.url = short_base + "/hop1";
    // A valid copy left by an earlier chain would be accepted without a request, and the redirects
    // would go untested.
    fs::remove_all(setup.downloads);
    return download(c);
  };
  setup.delays = {};
  auto seven = chain(7, base);
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(sha256_file_hex(setup.downloads / "r.exe").value(), target.sha256);
  EXPECT_EQ(chain(8, base).error().code, "E-UPD-001");                   // the eighth redirect is refused
  EXPECT_EQ(chain(1, "https://127.0.0.2:1").error().code, "E-UPD-001");  // not a vendor host
  EXPECT_EQ(chain(1, "http://127.0.0.1:1").error().code, "E-UPD-001");   // not https
  // Each chain starts with a reset, so this count covers the last one only: its refused redirect
  // never reached the file.
  EXPECT_EQ(requests_of("/prereq/r.exe"), 0u);
}

TEST_F(ComponentDownloadTest, GivesUpAfterTheRetries) {
  Component c = publish("d.exe", "body");
  // Two delays allow the first attempt and two retries, and each of the three is answered with
  // 503.
  service_->fault({{"path", "/prereq/d.exe"}, {"statuses", {503, 503, 503}}});
  setup.delays = {1ms, 1ms};
  EXPECT_EQ(download(c).error(), AppError::make("E-UPD-001", "cannot reach " + c.url));
}

}  // namespace
}  // namespace orvane::prereq
