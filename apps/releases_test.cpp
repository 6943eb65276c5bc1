/*
 * Exercises release catalogues in three stages: reading and writing the records, choosing a
 * release from a list, and fetching a signed catalogue over HTTP. The first two build their input
 * in memory with small helpers and run tables of cases, where a null message or an index of -1
 * marks the special outcome. The fetch tests go through a fixture whose static helpers keep the
 * request path, the expected address and the application id in step. A test that needs its own
 * body publishes it at that path before calling fetch, since the request reads whatever the
 * service answers at that moment.
 */
#include "apps/releases.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/test_service_fixture.h"
#include "core/base64.h"

namespace orvane {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// The readers take this as plain text and do not check its length: other cases here read "ab",
// "cd" and even an empty digest.
constexpr const char* kSha = "5e44d0b8aaf495a2363b2d35b61129fbbb7fbffe852148710be395dde731215d";

// Only the address varies between callers. The size matters in one place: the tampering case
// changes 4164 to 4165 and relies on the two being different.
Json installer_json(const std::string& url = "https://cdn.example/app-setup.sh") {
  return {{"url", url}, {"sha256", kSha}, {"size", 4164}};
}

// `update` replaces whole top-level values and does not merge nested objects. Passing
// {"installer": {...}} in `extra` therefore drops the default installer entirely, so such a case
// must supply url, sha256 and size itself.
Json release_json(const std::string& version, Json extra = Json::object()) {
  Json r{{"version", version}, {"installer", installer_json()}};
  r.update(extra);
  return r;
}

// Builds the record directly, without a reader, so versions such as "latest" can be put in a list.
// The digest stays empty and the size 0, which the written-form test then expects in its output.
Release release(const std::string& version, std::optional<std::string> channel = std::nullopt,
                std::optional<bool> revoked = std::nullopt) {
  Release r;
  r.version = version;
  r.channel = std::move(channel);
  r.revoked = revoked;
  r.installer.url = "https://cdn.example/" + version;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(ReleaseRecords, ReadEveryFieldInObjectAndArrayForm) {
  // The size is 2^64 - 1, the largest value the field holds; a reader that went through a double
  // or a signed integer would change it. The "future" keys, one in each object, must be skipped at
  // both levels.
  const Json full = Json::parse(R"({
    "version": "1.1.0", "date": "2025-03-10", "channel": "beta", "notes": "Faster start.",
    "installer": {"url": "https://cdn.example/s.sh", "sha256": "ab", "size": 18446744073709551615,
                  "installedSize": 5334, "silentArgs": "--silent", "repairArgs": "--silent --repair",
                  "future": {"nested": true}},
    "requiresClose": false, "minLauncher": "0.1.0", "revoked": false, "securityFix": true, "future": 1})");
  Release expected;
  expected.version = "1.1.0";
  expected.date = "2025-03-10";
  expected.channel = "beta";
  expected.notes = "Faster start.";
  // Values are matched to the members of Installer by position, the same order the array form
  // below uses. Swapping two string members in the struct would still compile but would break this
  // comparison.
  expected.installer = {"https://cdn.example/s.sh", "ab", 18446744073709551615ull, 5334, "--silent",
                        "--silent --repair"};
  expected.requiresClose = false;
  expected.minLauncher = "0.1.0";
  expected.revoked = false;
  expected.securityFix = true;
  EXPECT_EQ(read_release(full), expected);

  // The same as arrays of values in field order.
  const Json as_array = Json::parse(R"(["1.1.0", "2025-03-10", "beta", "Faster start.",
    ["https://cdn.example/s.sh", "ab", 18446744073709551615, 5334, "--silent", "--silent --repair"],
    false, "0.1.0", false, true])");
  EXPECT_EQ(read_release(as_array), expected);

  // Trailing optional values may be left out; nulls are absent.
  const auto short_array = read_release(Json::parse(R"(["2.0.0", null, null, null, ["https://x/", "cd"]])"));
  // Stops the test on an error, because the lines below dereference the result. The array gives 5
  // of the release's 9 values and its installer 2 of 6, so everything after those must come out as
  // absent, or 0 for the size.
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->version, "2.0.0");
  EXPECT_EQ(short_array->channel, std::nullopt);
  EXPECT_EQ(short_array->installer.size, 0u);
  EXPECT_EQ(short_array->requiresClose, std::nullopt);
}

TEST(ReleaseRecords, RefuseWrongShapesWithTheFieldNamed) {
  // `change` receives the whole record by reference, so a case can edit one field, erase it, or
  // replace the object with an array.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* message;  // nullptr: reads
  };
  // The messages begin with "Release" because read_release is called with its default record name;
  // the nested reader extends it to "Release.installer". A null counts as missing for a required
  // field, except for `size`, where null is a wrong type while leaving the key out gives 0.
  const Case cases[] = {
      {"size absent is 0", [](Json& r) { r["installer"].erase("size"); }, nullptr},
      {"installedSize null is absent", [](Json& r) { r["installer"]["installedSize"] = nullptr; }, nullptr},
      {"size with a fraction", [](Json& r) { r["installer"]["size"] = 1.5; },
       "invalid field \"size\" of Release.installer: expected a non-negative integer, found floating-point number"},
      {"negative size", [](Json& r) { r["installer"]["size"] = -1; },
       "invalid field \"size\" of Release.installer: expected a non-negative integer, found negative integer"},
      {"size null", [](Json& r) { r["installer"]["size"] = nullptr; },
       "invalid field \"size\" of Release.installer: expected a non-negative integer, found null"},
      {"size as text", [](Json& r) { r["installer"]["size"] = "1"; },
       "invalid field \"size\" of Release.installer: expected a non-negative integer, found string"},
      {"installer missing", [](Json& r) { r.erase("installer"); }, "missing field \"installer\" of Release"},
      {"installer null", [](Json& r) { r["installer"] = nullptr; }, "missing field \"installer\" of Release"},
      {"installer a text", [](Json& r) { r["installer"] = "x"; },
       "invalid Release.installer: expected an object or an array, found string"},
      {"url missing", [](Json& r) { r["installer"].erase("url"); }, "missing field \"url\" of Release.installer"},
      {"version null", [](Json& r) { r["version"] = nullptr; }, "missing field \"version\" of Release"},
      {"version a number", [](Json& r) { r["version"] = 1; },
       "invalid field \"version\" of Release: expected a string, found number"},
      {"flag as text", [](Json& r) { r["revoked"] = "true"; },
       "invalid field \"revoked\" of Release: expected a boolean, found string"},
      {"array too long",
       [](Json& r) {
         // Ten values against nine fields: version, three nulls, the installer in its proper fifth
         // place, four nulls and the extra one. The installer is valid so that the length is the
         // only thing wrong.
         r = Json::array(
             {"1.0.0", nullptr, nullptr, nullptr, installer_json(), nullptr, nullptr, nullptr, nullptr, "extra"});
       },
       "invalid Release: 10 values, expected at most 9"},
      {"array without its installer", [](Json& r) { r = Json::array({"1.0.0"}); },
       "missing field \"installer\" of Release"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one case's edit cannot reach the next.
    Json r = release_json("1.0.0");
    c.change(r);
    const auto got = read_release(r);
    if (c.message == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    } else {
      // An assertion rather than an expectation: reading error() from a successful result is
      // undefined, so the test ends here, and later cases do not run.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), AppError::make("E-SYS-001", c.message)) << c.what;
    }
  }

  EXPECT_EQ(read_releases_doc(Json{{"app", "a"}}).error().message, "missing field \"releases\" of ReleasesDoc");
  EXPECT_EQ(read_releases_doc(Json{{"app", "a"}, {"releases", Json::object()}}).error().message,
            "invalid field \"releases\" of ReleasesDoc: expected an array, found object");
  // Elements are named by their zero-based position, so the second entry, which has a version but
  // no installer, is reported as releases[1]. The inner braces make an array because their
  // elements are objects, not key and value pairs.
  EXPECT_EQ(read_releases_doc(Json{{"app", "a"}, {"releases", {release_json("1.0.0"), Json{{"version", "2"}}}}})
                .error()
                .message,
            "missing field \"installer\" of releases[1]");
}

TEST(ReleaseRecords, WrittenFormKeepsFieldOrderAndReadsBack) {
  Release r = release("1.2.0", "beta");
  r.installer.silentArgs = "--silent";
  r.securityFix = true;
  // ordered_json keeps insertion order; the plain Json type sorts its keys, which would hide a
  // change in the written field order.
  const nlohmann::ordered_json written = r;
  EXPECT_EQ(
      written.dump(),
      R"({"version":"1.2.0","date":null,"channel":"beta","notes":null,"installer":{"url":"https://cdn.example/1.2.0",)"
      R"("sha256":"","size":0,"installedSize":null,"silentArgs":"--silent","repairArgs":null},)"
      R"("requiresClose":null,"minLauncher":null,"revoked":null,"securityFix":true})");
  // Goes through text because the reader takes the plain Json type. The nulls must come back as
  // absent and the size as 0, or the record would differ from `r`.
  EXPECT_EQ(read_release(Json::parse(written.dump())), r);
}

// ---------------------------------------------------------------------------------------------
// Choosing a release

TEST(ReleaseChoice, LatestFollowsChannelRevocationAndVersionOrder) {
  struct Case {
    const char* what;
    std::vector<Release> list;
    std::string channel;
    int expected;  // index into list, -1 for none
  };
  // The tie cases separate two rules. "1.0.0" and "v1.0.0" are equal, so the later entry at index
  // 1 wins; "1.0.0+2" and "1.0.0+1" are not, because the build part is compared, so the earlier
  // entry at index 0 stays chosen.
  const Case cases[] = {
      {"empty list", {}, "stable", -1},
      {"highest stable", {release("1.0.0"), release("1.2.0", "stable"), release("1.1.0")}, "stable", 1},
      {"beta skipped on stable", {release("1.0.0"), release("2.0.0", "beta")}, "stable", 0},
      {"beta asked admits every channel", {release("1.0.0"), release("2.0.0", "nightly")}, "beta", 1},
      {"beta asked admits no channel", {release("3.0.0"), release("2.0.0", "beta")}, "beta", 0},
      {"unknown channel counts as stable", {release("1.0.0"), release("2.0.0", "beta")}, "canary", 0},
      {"Beta is not beta", {release("1.0.0"), release("2.0.0", "beta")}, "Beta", 0},
      {"Stable with a capital is not stable", {release("1.0.0"), release("2.0.0", "Stable")}, "stable", 0},
      {"revoked never chosen", {release("1.0.0"), release("9.0.0", std::nullopt, true)}, "stable", 0},
      {"revoked false is fine", {release("1.0.0"), release("9.0.0", std::nullopt, false)}, "stable", 1},
      {"unparsable skipped", {release("latest"), release("1.0.0"), release("v2.0.0")}, "stable", 2},
      {"only unparsable", {release("latest")}, "stable", -1},
      {"equal versions: later wins", {release("1.0.0"), release("v1.0.0"), release("0.9.0")}, "stable", 1},
      {"build part breaks the tie", {release("1.0.0+2"), release("1.0.0+1")}, "stable", 0},
      {"release above its pre-release", {release("1.0.0"), release("1.0.0-rc.1")}, "stable", 0},
      {"release above its pre-release, other order", {release("1.0.0-rc.1"), release("1.0.0")}, "stable", 1},
  };
  for (const auto& c : cases) {
    const Release* got = latest_release(c.list, c.channel);
    // Addresses are compared, not contents: the result must point into the list passed in, and
    // this shows which of two equal versions was picked.
    const Release* want = c.expected < 0 ? nullptr : &c.list[static_cast<std::size_t>(c.expected)];
    EXPECT_EQ(got, want) << c.what;
  }
}

TEST(ReleaseChoice, FindMatchesTheExactTextOfAReleaseNotRevoked) {
  // The first "1.0.0" is revoked and the second is not, so a search that stopped at the first
  // matching text would find nothing. "2.0.0" exists only as revoked.
  const std::vector<Release> list{release("1.0.0", std::nullopt, true), release("1.0.0"), release("latest"),
                                  release("2.0.0", std::nullopt, true)};
  EXPECT_EQ(find_release(list, "1.0.0"), &list[1]);
  EXPECT_EQ(find_release(list, "latest"), &list[2]);
  // latest_release treats "v1.0.0" and "1.0.0" as equal versions, but this lookup compares text
  // and parses nothing, which is also why "latest" is found above.
  EXPECT_EQ(find_release(list, "v1.0.0"), nullptr);
  EXPECT_EQ(find_release(list, " 1.0.0"), nullptr);
  EXPECT_EQ(find_release(list, "2.0.0"), nullptr);
  EXPECT_EQ(find_release({}, "1.0.0"), nullptr);
}

TEST(ReleaseChoice, InstallerAddressesAreHttpsOrTheLocalService) {
  for (const char* ok : {"https://cdn.example/a.sh", "http://127.0.0.1:8765/files/a.sh", "http://127.0.0.1/a"}) {
    EXPECT_TRUE(is_allowed_installer_url(ok)) << ok;
  }
  for (const char* bad : {"http://cdn.example/a.sh", "HTTPS://cdn.example/a.sh", "http://127.0.0.10/a",
                          "http://127.0.0.1.evil.example/a", "http://localhost/a", "ftp://x/a", "", "https:/x"}) {
    EXPECT_FALSE(is_allowed_installer_url(bad)) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Fetching and checking

class FetchReleasesTest : public orvane::testing::ServiceTest {
 protected:
  // Serves both as the id in the request path and as the catalogue's own "app" value.
  // fetch_releases compares the two, so they must change together unless a mismatch is what is
  // being tested.
  static constexpr const char* kApp = "suite.editor";
  static std::string path() { return std::string("/apps/") + kApp + "/releases.json"; }
  static std::string url() { return service_->base() + path(); }
  // Unsigned content; it has to be signed before fetch_releases will accept it.
  static Json catalogue() {
    return {{"app", kApp}, {"releases", {release_json("1.0.0"), release_json("1.1.0", {{"channel", "beta"}})}}};
  }
  static Result<ReleasesDoc> fetch(std::string_view app = kApp) {
    return fetch_releases(service_->base(), app, client(), keys());
  }
};

TEST_F(FetchReleasesTest, ReadsTheServiceCatalogue) {
  const auto doc = fetch_releases(service_->base(), "orvane-demo-sketch", client(), keys());
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->app, "orvane-demo-sketch");
  ASSERT_EQ(doc->releases.size(), 2u);
  const Release* latest = latest_release(doc->releases, "stable");
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->version, "1.1.0");
  EXPECT_EQ(latest->installer.silentArgs, "--silent");
  EXPECT_THAT(latest->installer.url, StartsWith(service_->base() + "/files/orvane-demo-sketch/1.1.0/"));

  // Only the built-in key: the development signature is not trusted.
  const auto builtin = load_signing_keys();
  // Same address, application and client as the successful fetch above; only the keys differ, so
  // the refusal can come from nothing but the signature.
  const auto refused = fetch_releases(service_->base(), "orvane-demo-sketch", client(), builtin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::make("E-UPD-002", "releases.json signature is not valid"));
}

TEST_F(FetchReleasesTest, StatusesBecomeTheirErrors) {
  struct Case {
    int status;
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {404, "E-UPD-050", "404 Not Found"},
      {410, "E-UPD-050", "410 Gone"},
      {302, "E-UPD-050", "302 Found"},
      {500, "E-UPD-003", "500 Internal Server Error"},
      {502, "E-UPD-003", "502 Bad Gateway"},
      {503, "E-UPD-003", "503 Service Unavailable"},
      {599, "E-UPD-003", "599 <unknown status code>"},
  };
  // A valid catalogue is in place first, so each failure below is due to the status alone and the
  // last fetch can succeed.
  publish_signed(path(), catalogue());
  for (const auto& c : cases) {
    answer_status(path(), c.status);
    const auto doc = fetch();
    ASSERT_FALSE(doc) << c.status;
    EXPECT_EQ(doc.error(), AppError::make(c.code, url() + ": HTTP " + c.text));
  }
  EXPECT_TRUE(fetch()) << "the faults are used up";

  // An application the service does not know.
  EXPECT_EQ(fetch("suite.unknown").error(),
            AppError::make("E-UPD-050", service_->base() + "/apps/suite.unknown/releases.json: HTTP 404 Not Found"));
}

TEST_F(FetchReleasesTest, ConnectionFailuresNameTheAddress) {
  // Port 1 on the local machine stands for an address that does not answer. The client's own
  // wording is left open, so just the code and the address prefix are compared.
  const auto doc = fetch_releases("https://127.0.0.1:1", kApp, client(), keys());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().code, "E-UPD-001");
  EXPECT_THAT(doc.error().message, StartsWith(std::string("https://127.0.0.1:1/apps/") + kApp + "/releases.json: "));
}

TEST_F(FetchReleasesTest, ChecksSignatureAndContentOfTheDocument) {
  const std::string independent = signer_->sign_document("trusted", catalogue().dump());
  Json reordered = Json::parse(independent);
  // Members in reverse byte order, written with other white space: the signed content is the same.
  std::string respaced = "{\n";
  std::vector<std::string> keys_in_order;
  // Iteration over a plain Json object follows sorted key order, so walking the collected keys
  // backwards gives the reverse. Only the top-level members are reordered; nested objects keep
  // their order and get new indentation.
  for (auto it = reordered.begin(); it != reordered.end(); ++it) keys_in_order.push_back(it.key());
  for (auto it = keys_in_order.rbegin(); it != keys_in_order.rend(); ++it) {
    respaced += "   " + Json(*it).dump() + " :\t" + reordered[*it].dump(3) +
                (std::next(it) == keys_in_order.rend() ? "\n" : ",\n");
  }
  respaced += "}\r\n";
  Json tampered = Json::parse(independent);
  // Still a well-formed catalogue, one byte larger in one size, so the signature check is the only
  // one that can refuse it.
  tampered["releases"][0]["installer"]["size"] = 4165;
  Json other_key_id = Json::parse(independent);
  other_key_id["keyId"] = "prod-1";

  struct Case {
    const char* what;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  const auto signed_by_service = [](const Json& doc) { return service_->sign(doc); };
  // The expected messages also fix the order of the checks. Text that is not JSON reports the
  // parse error, an unsigned or array document reports the signature before its shape is judged,
  // and the shape, application and address cases are signed so that they get that far. One
  // installer with a refused address rejects the whole catalogue, even when the other release is
  // fine.
  const Case cases[] = {
      {"signed by the service", signed_by_service(catalogue()), nullptr},
      {"signed independently, indented, own order", independent, nullptr},
      {"reordered and re-spaced", respaced, nullptr},
      {"tampered after signing", tampered.dump(), "releases.json signature is not valid"},
      {"signed by an unknown key", signer_->sign_document("rogue", catalogue().dump()),
       "releases.json signature is not valid"},
      {"keyId changed", other_key_id.dump(), "releases.json signature is not valid"},
      {"no signature", catalogue().dump(), "releases.json signature is not valid"},
      {"top level is an array", Json::array({Json::parse(independent)}).dump(), "releases.json signature is not valid"},
      {"not JSON", "<html>maintenance</html>",
       "releases.json: parse error at line 1, column 1: syntax error while "
       "parsing value - invalid literal; last read: '<'"},
      {"releases missing", signed_by_service({{"app", kApp}}),
       "releases.json: missing field \"releases\" of ReleasesDoc"},
      {"empty releases", signed_by_service({{"app", kApp}, {"releases", Json::array()}}), nullptr},
      {"installer size is a fraction",
       signed_by_service(
           {{"app", kApp},
            {"releases",
             {release_json("1.0.0", {{"installer", {{"url", "https://x/"}, {"sha256", kSha}, {"size", 1.5}}}})}}}),
       "releases.json: invalid field \"size\" of releases[0].installer: expected a non-negative integer, found "
       "floating-point number"},
      {"catalogue of another application", signed_by_service({{"app", "suite.viewer"}, {"releases", Json::array()}}),
       "releases.json: asked for suite.editor, the catalogue is for suite.viewer"},
      {"installer over plain http",
       signed_by_service(
           {{"app", kApp},
            {"releases",
             {release_json("1.0.0"), release_json("1.1.0", {{"installer", installer_json("http://cdn.example/a")}})}}}),
       "releases.json: installer of 1.1.0: only https addresses are installed from"},
      {"installer from the local service over http",
       signed_by_service(
           {{"app", kApp},
            {"releases", {release_json("1.0.0", {{"installer", installer_json("http://127.0.0.1:9/a")}})}}}),
       nullptr},
  };
  for (const auto& c : cases) {
    publish_text(path(), c.body);
    const auto doc = fetch();
    if (c.message == nullptr) {
      EXPECT_TRUE(doc) << c.what << ": " << doc.error();
    } else {
      ASSERT_FALSE(doc) << c.what;
      EXPECT_EQ(doc.error(), AppError::make("E-UPD-002", c.message)) << c.what;
    }
  }
}

TEST_F(FetchReleasesTest, ReadsBodiesThatAreNotUtf8AsReplacedText) {
  // The signature covers the text as read, with the bad byte replaced by U+FFFD.
  Json doc = catalogue();
  // These three bytes are U+FFFD in UTF-8. Signing the text with the replacement already in it
  // makes the signature match what the reader will produce from the bad byte.
  doc["releases"][0]["notes"] = "caf\xef\xbf\xbd";
  std::string body = service_->sign(doc);
  const auto at = body.find("caf\xef\xbf\xbd");
  ASSERT_NE(at, std::string::npos);
  // Skips the three letters of "caf" and puts one byte in place of three, after signing, so the
  // body sent is two bytes shorter than the signed one.
  body.replace(at + 3, 3, "\xe9");  // a Latin-1 byte where the replacement character was
  // Sent as base64 because a JSON string cannot carry a lone 0xE9 byte, which is not valid UTF-8.
  service_->publish({{"path", path()}, {"base64", base64_encode(body)}});
  const auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->releases[0].notes, "caf\xef\xbf\xbd");
}

}  // namespace
}  // namespace orvane
