// The launcher's updater against the stand-in service: feed addresses and documents, the package
// download with its progress, and every check of the package (signature, key, trusted comment,
// length) before anything is installed.
#include "jobs/launcher_updater.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/test_service_fixture.h"
#include "core/base64.h"
#include "core/test_state.h"
#include "core/trust.h"
#include "jobs/job_service.h"
#include "platform/fake/fakes.h"
#include "platform/self_exe.h"

namespace orvane::jobs {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::TestState;
using ::testing::HasSubstr;

// Runs the same configuration with development off and on, with both variables set each time, so
// that the flag alone makes the difference.
TEST(LauncherFeedTest, AddressesAreFilledAndMovedOnlyInDevelopmentBuilds) {
  const std::vector<std::string> configured{"https://api.example/api/launcher/{{target}}/{{arch}}/{{current_version}}",
                                            "https://dl.example/releases/launcher/latest.json"};
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUU2RjY3NjZGNjQ1RUJFQgpSV1RyNjBYMlptZHZYa3d1"
      "NUN4cmZ1R2pvWUFtVDIvUENaU3FWcUZIMDZXeVh1MytmTnVXV0d1WQo=";
  platform::fake::FakeEnvironment env;
  // The trailing "/" is deliberate: the addresses expected below have a single slash after the
  // port.
  env.set(std::string(kDevUpdateBaseVariable), "https://127.0.0.1:9/");
  env.set(std::string(kDevUpdateKeyVariable), "not a key");

  // With the flag off, neither variable has an effect: the hosts stay as configured and the
  // malformed key is not even read.
  auto release = updater_settings(configured, key, "0.1.9", env, false);
  ASSERT_TRUE(release);
  const std::string arch = platform::os_arch().arch;
  EXPECT_EQ(release->endpoints, (std::vector<std::string>{"https://api.example/api/launcher/linux/" + arch + "/0.1.9",
                                                          "https://dl.example/releases/launcher/latest.json"}));
  EXPECT_EQ(release->keys.size(), 1u);

  auto dev = updater_settings(configured, key, "0.1.9", env, true);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->endpoints, (std::vector<std::string>{"https://127.0.0.1:9/api/launcher/linux/" + arch + "/0.1.9",
                                                      "https://127.0.0.1:9/releases/launcher/latest.json"}));
  EXPECT_EQ(dev->keys.size(), 1u);  // the malformed extra key is left out

  // An empty key does not parse and the flag keeps the environment out, so no key is left and the
  // settings fail.
  EXPECT_FALSE(updater_settings(configured, "", "0.1.9", env, false));
}

// Starts from one complete feed and changes a single thing at a time, so that a refusal can be put
// down to that change.
TEST(LauncherFeedTest, OnlyAWholeFeedOfANewerVersionIsAnUpdate) {
  const std::string sig =
      "untrusted comment: "
      "x\nRUQ9OXe5Qvqws0o147Pgnm06eHL1HMMDvp0yfHQ3DmFFuJf8hGLQ53Ki8JqaBNMZbqxk9c14ytN0jqP5uuy5tyXLGIxN8TivZgo=\n"
      "trusted comment: "
      "version:0.2.0\npRgZ5uvFxYrYRL3hIIrjgfJQICOVj02NSeRaHXWndDNMnfmcaTtEhBuQ9xDqa+alwsCWZDd8t8ieIqvjUYJKAQ==\n";
  const json good{{"version", "0.2.0"}, {"url", "https://dl.example/o.tar.gz"}, {"signature", sig}, {"size", 12}};
  auto found = read_launcher_feed(good, "0.1.9");
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->size, 12u);
  // The trusted comment is taken out of the signature text while the feed is read, before there is
  // any package to verify.
  EXPECT_EQ((*found)->signature.trusted_comment, "version:0.2.0");

  // An equal and a newer running version both give a success without an update; an error here
  // would make a launcher that is up to date report a failure.
  for (const std::string current : {"0.2.0", "0.3.0"}) {
    auto same = read_launcher_feed(good, current);
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same) << current;
  }
  // Returns a copy of the good feed with one member replaced, or removed when the value is null.
  auto with = [&](const char* key, json value) {
    json j = good;
    if (value.is_null())
      j.erase(key);
    else
      j[key] = value;
    return j;
  };
  const std::vector<std::pair<std::string, json>> bad{
      {"no version", with("version", nullptr)},
      {"a version that is a path", with("version", "../0.2.0")},
      {"not a version", with("version", "latest")},
      {"plain http", with("url", "http://dl.example/o.tar.gz")},
      {"no signature", with("signature", nullptr)},
      {"a broken signature", with("signature", "untrusted comment: x\nAAAA\n")},
      {"a negative size", with("size", -1)},
      {"not an object", json::array()},
  };
  for (const auto& [name, doc] : bad) {
    auto r = read_launcher_feed(doc, "0.1.9");
    ASSERT_FALSE(r) << name;
    // The code is the same for each of them, also for the broken signature, whose error comes from
    // the signature parser and not from `feed_error`.
    EXPECT_EQ(r.error().code, "E-UPD-002") << name;
  }
  EXPECT_EQ(trusted_comment_version("timestamp:1 version:0.2.0 file:x"), "0.2.0");
  // An empty version and a missing one are told apart: the first is an empty string, the second no
  // value.
  EXPECT_EQ(trusted_comment_version("version:"), "");
  EXPECT_EQ(trusted_comment_version("myversion:0.2.0"), std::nullopt);
}

class LauncherUpdaterTest : public orvane::testing::ServiceTest {
 protected:
  void SetUp() override {
    // A skip returns from `SetUp` at once, so `state_` is still null when `TearDown` resets it,
    // which does no harm.
    if (!development_trust_enabled()) GTEST_SKIP() << orvane::testing::kNeedsDevelopmentTrust;
    if (service_->update_key().empty()) GTEST_SKIP() << "minisign is not installed";
    ServiceTest::SetUp();
    TestState::Options o;
    o.make_jobs = job_service_factory({});
    o.environment = {{"ORVANE_CA_FILE", service_->ca_file().string()}};
    state_ = std::make_unique<TestState>(std::move(o));
    auto service = job_service(**state_);
    auto timings = service->timings();
    // A single delay of one millisecond keeps the tests with cut downloads short.
    timings.retry_delays = {std::chrono::milliseconds(1)};
    service->set_timings(timings);
    // Makes 200011 bytes, so the offsets used by the faults below, 5, 1000 and 5000, all lie
    // inside the package.
    package_ = std::string(200000, 'z') + "package end";
  }
  void TearDown() override { state_.reset(); }

  // The updater with the stand-in's feed and key (or `key` in its place), running version 0.1.9.
  std::shared_ptr<LauncherUpdater> updater(std::optional<std::string> key = std::nullopt) {
    platform::fake::FakeEnvironment env;
    env.set(std::string(kDevUpdateBaseVariable), service_->base());
    auto settings = updater_settings(
        {"https://x/api/launcher/{{target}}/{{arch}}/{{current_version}}", "https://x/releases/launcher/latest.json"},
        key.value_or(service_->update_key()), "0.1.9", env, true);
    EXPECT_TRUE(settings);
    return *linux_launcher_updater_factory(*settings)(**state_);
  }
  json release(const std::string& version, json extra = json::object()) {
    json spec{{"op", "launcherRelease"}, {"version", version}, {"base64", base64_encode(package_)}};
    // Merged last, so a member of `extra` wins over the default of the same name.
    spec.update(extra);
    return service_->post("/__control", spec);
  }
  // Checks, then downloads what the check found, recording the chunks.
  Result<fs::path> fetch(LauncherUpdater& u) {
    auto found = u.check();
    if (!found) return fail(found.error());
    // "No update" becomes an error of its own, so a test that expects a package fails with a clear
    // reason and does not read an empty optional.
    if (!*found) return fail("TEST", "no update");
    // A second fetch in the same test must count only its own bytes.
    chunks_.clear();
    return state_->run(u.download(
        **found, [this](std::uint64_t n, std::optional<std::uint64_t> total) { chunks_.emplace_back(n, total); }));
  }

  std::unique_ptr<TestState> state_;
  std::string package_;
  // One entry for each report: the bytes that were new, and the whole length if the feed gave one.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks_;
};

// Covers the path without a refusal: first no release at all, then one found through the second
// address, then one whose feed leaves out the length.
TEST_F(LauncherUpdaterTest, ChecksTheFeedsInOrderAndDownloadsAVerifiedPackage) {
  auto u = updater();
  auto none = u->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  release("0.2.0");
  // The service's own address fails: the download host's feed answers.
  service_->fault({{"path", "/api/launcher/linux/" + platform::os_arch().arch + "/0.1.9"}, {"statuses", {503}}});
  auto package = fetch(*u);
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->parent_path(), job_service(**state_)->cache_dir / "launcher");
  std::ifstream in(*package, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package_);
  std::uint64_t sum = 0;
  for (const auto& [n, total] : chunks_) {
    sum += n;
    EXPECT_EQ(total, package_.size());
  }
  // The chunks are differences between running totals, so over a download that does not start
  // again they add up to exactly the package's length.
  EXPECT_EQ(sum, package_.size());

  // A feed without a length: chunks without a total, and the package all the same.
  release("0.2.1", {{"size", false}, {"legacy", true}});
  package = fetch(*u);
  ASSERT_TRUE(package) << package.error();
  ASSERT_FALSE(chunks_.empty());
  for (const auto& c : chunks_) EXPECT_EQ(c.second, std::nullopt);
}

// Each case publishes 0.2.0 with one thing wrong and expects the message of the check that should
// catch it.
TEST_F(LauncherUpdaterTest, RefusesEveryPackageThatDoesNotMatchItsSignedFeed) {
  const std::string path = "/releases/launcher/orvane-0.2.0-linux-x86_64.tar.gz";
  struct Case {
    std::string name;
    json release;
    json fault;
    std::optional<std::string> key;
    std::string message;
  };
  // A key the stand-in never signed with.
  const std::string other =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUU2RjY3NjZGNjQ1RUJFQgpSV1RyNjBYMlptZHZYa3d1"
      "NUN4cmZ1R2pvWUFtVDIvUENaU3FWcUZIMDZXeVh1MytmTnVXV0d1WQo=";
  // The cases aim at different checks. A flipped byte leaves the length at 200011, so only the
  // signature can notice it. The case with 0.1.5 in its comment has a valid signature and fails on
  // the version alone. Ten bytes more make 200021, which contradicts the feed's size.
  const std::vector<Case> cases{
      {"a flipped byte", json::object(), {{"path", path}, {"flipByteAt", 1000}}, {}, "the signature does not verify"},
      {"a flipped byte, no length",
       {{"size", false}},
       {{"path", path}, {"flipByteAt", 5}},
       {},
       "the signature does not verify"},
      {"another key", json::object(), nullptr, other, "which is not trusted"},
      {"another version in the trusted comment",
       {{"comment", "version:0.1.5 file:old.tar.gz"}},
       nullptr,
       {},
       "signed for version \"0.1.5\", the feed offers 0.2.0"},
      {"no version in the trusted comment", {{"comment", "timestamp:1"}}, nullptr, {}, "signed for version (none)"},
      {"a truncated download", json::object(), {{"path", path}, {"dropAfter", 5000}}, {}, "could not be downloaded"},
      {"a truncated download, no length",
       {{"size", false}},
       {{"path", path}, {"dropAfter", 5000}, {"times", 1}, {"ignoreRange", true}},
       {},
       ""},
      {"more bytes than the feed says", json::object(), {{"path", path}, {"appendBytes", 10}}, {}, "E-UPD-021"},
  };
  for (const auto& c : cases) {
    // Every case uses version 0.2.0 and so the same file names. Without the reset and the emptied
    // folder, a fault, part file or package of one case could decide the next.
    service_->reset();
    fs::remove_all(job_service(**state_)->cache_dir / "launcher");
    release("0.2.0", c.release);
    if (!c.fault.is_null()) service_->fault(c.fault);
    // The temporary updater lives until the end of the full expression, which covers the whole
    // download.
    auto package = fetch(*updater(c.key));
    if (c.message.empty()) {
      // A cut answer is taken up again; what arrives in the end is whole and verifies.
      EXPECT_TRUE(package) << c.name << ": " << package.error();
      continue;
    }
    ASSERT_FALSE(package) << c.name;
    // Compared with the displayed text, as one case looks for an error code and the others for
    // words of the message.
    EXPECT_THAT(package.error().display(), HasSubstr(c.message)) << c.name;
    // A refused package must not be left under the name a verified one would have.
    EXPECT_FALSE(fs::exists(job_service(**state_)->cache_dir / "launcher" / "orvane-0.2.0-linux-x86_64.tar.gz"))
        << c.name;
  }
}

TEST_F(LauncherUpdaterTest, ALauncherOutsideItsPerUserInstallRefusesBeforeTheDownload) {
  // The test program runs from the build folder, as a development run of the launcher does.
  ASSERT_FALSE(platform::installed_launcher());
  // With a release on offer, the refusal below cannot come from there being nothing to install.
  release("0.2.0");
  auto u = updater();
  // The factory is set for the whole process and hands out the same updater for both calls.
  set_launcher_updater_factory([u](AppState&) -> Result<std::shared_ptr<LauncherUpdater>> { return u; });
  auto checked = state_->run(platform_check_launcher_update(**state_));
  auto applied = state_->run(platform_apply_launcher_update(**state_));
  // Taken back before the first assertion, because a failing `ASSERT` leaves the test and later
  // ones would then get this updater.
  set_launcher_updater_factory({});
  ASSERT_TRUE(checked) << checked.error();
  // The check does not depend on the layout: the update is still announced, and only applying it
  // fails.
  EXPECT_EQ(*checked, (json{{"state", "available"}, {"version", "0.2.0"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "E-TRAY-002");
  EXPECT_THAT(applied.error().message, HasSubstr("not installed per user"));
  const fs::path folder = job_service(**state_)->cache_dir / "launcher";
  // The folder is made for the download, so its absence shows that the refusal came first.
  EXPECT_FALSE(fs::exists(folder)) << "something was downloaded";
  std::vector<std::string> states;
  for (const auto& e : state_->emitter->payloads("platform://launcher-update")) states.push_back(e["state"]);
  // The whole list is compared, so an extra state between the two, such as one for a started
  // download, would fail the test.
  EXPECT_EQ(states, (std::vector<std::string>{"available", "error"}));
}

}  // namespace
}  // namespace orvane::jobs
