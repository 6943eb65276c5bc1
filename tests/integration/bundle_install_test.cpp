// From the stand-in service to an installed folder: signed catalogue and bundle fetched over
// HTTPS with the service's certificate and development key (given the way a development build
// takes them, through the environment), the bundle staged beside a temporary install folder
// (reusing unchanged files) and swapped in, then updated and removed.

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/bundles.h"
#include "apps/releases.h"
#include "apps/staging.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/test_temp_dir.h"
#include "core/trust.h"
#include "platform/fake/fakes.h"
#include "tests/support/devservice.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr const char* kNotes = "orvane-demo-notes";
constexpr const char* kSketch = "orvane-demo-sketch";

// Each bundle file raises exactly one counter, so after a successful run the three add up to the
// number of files in the bundle. The tests fill it by position, as in StageCounts{0, 2, 3}, so the
// order of the members matters.
struct StageCounts {
  int resumed = 0;
  int unchanged = 0;
  int downloaded = 0;
  bool operator==(const StageCounts&) const = default;
};

// A plain whole-file stager (the resumable download engine is not part of these libraries):
// each file is taken from the stage, from the install folder when unchanged, or downloaded into
// a ".part" file, checked and renamed.
Result<StageCounts> stage_bundle(const HttpClient& client, const Bundle& bundle, const fs::path& install) {
  const fs::path stage = sibling_path(install, "stage");
  if (auto ok = create_stage(stage); !ok) return std::unexpected(ok.error());
  StageCounts counts;
  for (const auto& f : bundle.files) {
    if (auto ok = create_stage_parents(stage, f.path); !ok) return std::unexpected(ok.error());
    const fs::path dst = join_relative(stage, f.path);
    // The stage is looked at before the install folder, so a file already in place there costs
    // neither a copy nor a request.
    if (file_matches(dst, f)) {
      ++counts.resumed;
      continue;
    }
    // On a first install nothing matches here, and every file goes on to the download.
    if (const fs::path installed = join_relative(install, f.path); file_matches(installed, f)) {
      std::error_code ec;
      // A file with other content may already stand at dst, since the check above only passes over
      // a mismatch; without overwrite_existing the copy would then fail.
      fs::copy_file(installed, dst, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(sync_io_error("copy", dst, ec));
      ++counts.unchanged;
      continue;
    }
    auto response = client.get(f.url);
    // A request that got no answer and an answer other than 200 end in the same error; the status
    // is read only when there is a response.
    if (!response || response->status != 200) {
      return std::unexpected(AppError::make("E-UPD-020", f.path + ": download failed"));
    }
    // The check runs on the body in memory, before anything is written, so a mismatching download
    // never reaches the stage. Comparing the size first spares the hash when the length is already
    // wrong.
    if (response->body.size() != f.size || sha256_hex(response->body) != f.sha256) {
      return std::unexpected(
          AppError::make("E-UPD-021", f.path + ": size or SHA-256 does not match the signed bundle"));
    }
    // The suffix is added to the file name itself, so README.txt becomes README.txt.part in the
    // same folder and the rename stays within one file system.
    fs::path part = dst;
    part += ".part";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is renamed.
    std::ofstream(part, std::ios::binary) << response->body;
    std::error_code ec;
    fs::rename(part, dst, ec);
    if (ec) return std::unexpected(sync_io_error("rename", dst, ec));
    ++counts.downloaded;
  }
  // Reached only when every file is in place; any earlier error returns with the stage unfinished.
  if (auto ok = finish_stage(stage, bundle); !ok) return std::unexpected(ok.error());
  return counts;
}

// Keys are paths relative to root with forward slashes, the form the bundle uses, so the two maps
// compare directly: a missing, extra or changed file makes them differ. Folders are left out.
std::map<std::string, std::string> digests_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(root).generic_string()] = *sha256_file_hex(e.path());
  }
  return out;
}

std::map<std::string, std::string> digests_of(const Bundle& b) {
  std::map<std::string, std::string> out;
  for (const auto& f : b.files) out[f.path] = f.sha256;
  return out;
}

class BundleInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets the null service_
    // and client_.
    if (!development_trust_enabled()) {
      GTEST_SKIP() << "a release build trusts no development key, so it cannot talk to the stand-in service";
    }
    fs::create_directories(dir_ / "home");
    service_ = std::make_unique<orvane::testing::DevService>(dir_ / "service", false, ORVANE_DEMOAPP_DIR);
    env_.set("HOME", (dir_ / "home").string());
    // The key is passed as "<id>:<public key>". These variables must be set before the keys and
    // the client are made below, because both are built from env_.
    env_.set("ORVANE_DEV_SIGNING_KEY", service_->key_id() + ":" + service_->public_key());
    env_.set("ORVANE_CA_FILE", service_->ca_file().string());
    keys_ = trusted_signing_keys(env_);
    auto client = HttpClient::create(launcher_http_config(env_));
    ASSERT_TRUE(client) << client.error();
    client_ = *client;
  }

  // It throws because gtest's ASSERT macros work only in functions returning void; gtest reports
  // the exception as a failure. The outer value holds a fetch error, the inner one is empty when
  // no bundle is offered.
  Bundle fetch_checked_bundle() {
    auto bundle = fetch_bundle(service_->base(), kNotes, "stable", *client_, keys_);
    if (!bundle) throw std::runtime_error(bundle.error().display());
    if (!*bundle) throw std::runtime_error("no bundle offered");
    return std::move(**bundle);
  }

  // Keeps the order of the log but only paths under /files/, so catalogue, bundle and log requests
  // do not count as downloads.
  std::vector<std::string> file_requests() {
    const auto log = client_->get(service_->base() + "/__log");
    const Json answer = Json::parse(log.value().body);
    std::vector<std::string> out;
    for (const auto& r : answer["requests"]) {
      const std::string path = r["path"];
      if (path.starts_with("/files/")) out.push_back(path);
    }
    return out;
  }

  // Declared first and so destroyed last, after the service that works in a folder inside it.
  orvane::testing::TempDir dir_;
  platform::fake::FakeEnvironment env_;
  std::unique_ptr<orvane::testing::DevService> service_;
  std::vector<SigningKey> keys_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(BundleInstallTest, CatalogueIsSignedAndItsInstallerMatches) {
  const auto doc = fetch_releases(service_->base(), kSketch, *client_, keys_);
  ASSERT_TRUE(doc) << doc.error();
  const Release* latest = latest_release(doc->releases, "stable");
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->version, "1.1.0");
  EXPECT_TRUE(is_newer_version(latest->version, "1.0.0"));
  EXPECT_THAT(latest->installer.url, StartsWith("https://127.0.0.1:"));

  const auto installer = client_->get(latest->installer.url);
  ASSERT_TRUE(installer) << installer.error();
  EXPECT_EQ(installer->body.size(), latest->installer.size);
  const fs::path file = dir_ / "setup.sh";
  std::ofstream(file, std::ios::binary) << installer->body;
  EXPECT_TRUE(verify_sha256(file, latest->installer.sha256));

  // The same service is not trusted without the development key.
  const auto builtin_only = fetch_releases(service_->base(), kSketch, *client_, load_signing_keys());
  ASSERT_FALSE(builtin_only);
  // The message is compared to show that the signature was the reason, not the connection, which
  // uses the same client as above.
  EXPECT_EQ(builtin_only.error().message, "releases.json signature is not valid");
}

TEST_F(BundleInstallTest, InstallsUpdatesAndRemovesABundleApplication) {
  const fs::path root = dir_ / "opt";
  const fs::path install = root / kNotes;
  const DataDirs dirs{dir_ / "home/.local/share/orvane", dir_ / "var/lib/orvane"};
  const fs::path roots[] = {root};
  const auto protect = protected_folders(dirs, env_, roots);

  // First install: the older version, everything downloaded.
  service_->post("/__control", {{"op", "release"}, {"app", kNotes}, {"version", "1.0.0"}});
  const Bundle first = fetch_checked_bundle();
  EXPECT_EQ(first.version, "1.0.0");
  auto counts = stage_bundle(*client_, first, install);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (StageCounts{0, 0, 5}));
  ASSERT_TRUE(swap_in_stage(install, protect));
  EXPECT_EQ(digests_of(install), digests_of(first));
  struct stat st {};
  ASSERT_EQ(::stat(join_relative(install, first.exe).c_str(), &st), 0);
  // All three execute bits are required: mode 0744 would give 0100 here and fail. A file written
  // through ofstream gets none by itself.
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "the program is executable";

  // Update: the program and one language file are unchanged and copied, not downloaded.
  service_->post("/__control", {{"op", "release"}, {"app", kNotes}, {"version", nullptr}});
  // Without this, the five downloads of the first install would show up in file_requests() below.
  service_->post("/__control", {{"op", "clearLog"}});
  const Bundle second = fetch_checked_bundle();
  EXPECT_EQ(second.version, "1.1.0");
  EXPECT_TRUE(is_newer_version(second.version, first.version));
  counts = stage_bundle(*client_, second, install);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (StageCounts{0, 2, 3}));
  // ElementsAre also checks the order, which is that of bundle.files because stage_bundle fetches
  // one file at a time.
  EXPECT_THAT(file_requests(), ElementsAre("/files/orvane-demo-notes/1.1.0/share/notes/VERSION",
                                           "/files/orvane-demo-notes/1.1.0/share/notes/lang/de.json",
                                           "/files/orvane-demo-notes/1.1.0/README.txt"));
  // The old installation is untouched until the swap.
  EXPECT_EQ(digests_of(install), digests_of(first));
  ASSERT_TRUE(swap_in_stage(install, protect));
  EXPECT_EQ(digests_of(install), digests_of(second));
  EXPECT_FALSE(fs::exists(install / "share/notes/help.txt"));
  EXPECT_FALSE(fs::exists(sibling_path(install, "stage")));
  EXPECT_FALSE(fs::exists(sibling_path(install, "old")));

  // A repair of an intact folder downloads nothing.
  counts = stage_bundle(*client_, second, install);
  ASSERT_TRUE(counts) << counts.error();
  // All five files are still copied into a new stage, so the swap that follows replaces the whole
  // folder.
  EXPECT_EQ(*counts, (StageCounts{0, 5, 0}));
  ASSERT_TRUE(swap_in_stage(install, protect));

  // The root itself is never removed; the application's folder is.
  EXPECT_FALSE(remove_bundle_install(root, protect));
  ASSERT_TRUE(remove_bundle_install(install, protect));
  // An empty root also shows that no stage or old folder was left beside the application.
  EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace orvane
