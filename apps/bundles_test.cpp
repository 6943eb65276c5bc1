/*
 * Exercises the path rule, the record readers and writers, the bundle checks and the fetch, first
 * as plain function calls and then against a test service. Small builders supply a valid bundle as
 * a record or as JSON; the tables of cases alter a fresh copy and compare the exact error. The
 * fetch tests publish a body or set a status before they call fetch_bundle, because the answer
 * depends on what the service holds at that moment. Signing comes after the alteration, except
 * where a broken signature is the point.
 */
#include "apps/bundles.h"

#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/test_service_fixture.h"

namespace orvane {
namespace {

using ::testing::StartsWith;
using Json = nlohmann::json;

// Has the length and alphabet check_bundle asks for and equals the digests spelled out in the JSON
// below, so records from both sources compare equal. It is not the digest of real content.
const std::string kDigest(64, 'a');

// The address is derived from the path, so file("README.txt", 20) equals the second entry of
// bundle_json field by field.
BundleFile file(const std::string& path, std::uint64_t size = 10) {
  return {path, size, kDigest, "https://cdn.example/" + path};
}

// Gives a bundle that passes check_bundle as long as the files are valid and exe is among them.
// published and notes stay empty.
Bundle bundle_of(std::vector<BundleFile> files, std::string exe = "bin/App") {
  Bundle b{"suite.notes", "stable", "linux", "x86_64", "1.1.0", "", "", std::move(exe), 0, std::move(files)};
  // Summed once, here: two files of 10 and 20 give 30. A test that changes sizes or files
  // afterwards has to set the total again if it should still match.
  for (const auto& f : b.files) b.totalSize += f.size;
  return b;
}

// The same two files as a manifest, with a total of 10 + 20 = 30. It carries no signature, so
// read_bundle takes it directly, while the fetch tests sign it first.
Json bundle_json() {
  return Json::parse(R"({
    "product": "suite.notes", "channel": "stable", "os": "linux", "arch": "x86_64", "version": "1.1.0",
    "published": "2025-03-02T10:00:00Z", "notes": "German texts.", "exe": "bin/App", "totalSize": 30,
    "files": [
      {"path": "bin/App", "size": 10, "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "url": "https://cdn.example/bin/App"},
      {"path": "README.txt", "size": 20, "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "url": "https://cdn.example/README.txt"}]})");
}

// ---------------------------------------------------------------------------------------------
// Paths

TEST(BundlePaths, SafeRelativePathRule) {
  const std::string at_limit = std::string(236, 'a') + "/b.c";  // 240 bytes
  // Covers each reason for refusal: bad shape, dot parts, forbidden and control characters, a bad
  // last character, and device names in mixed case, in subfolders and with extensions. "C:/x"
  // falls to the colon rule; nothing looks for drive letters.
  const char* refused[] = {"",     "/a",    "a\\b",       "a//b", "a/",   "./a",     "a/./b",         "a/../b",
                           "..",   "C:/x",  "a/b?",       "a*",   "a\"b", "a<b",     "a>b",           "a|b",
                           "a\tb", "a\x01", "a.txt ",     "a.",   "nul",  "Nul.txt", "docs/com1.log", "lpt9",
                           "com0", "CON",   "aux.tar.gz", "x/prn"};
  for (const char* p : refused) EXPECT_FALSE(is_safe_relative_path(p)) << '"' << p << '"';
  // 236 letters and the four characters of "/b.c" make 240; one more gives 241, the first length
  // refused.
  EXPECT_FALSE(is_safe_relative_path(at_limit + "x"));

  // Near misses of the refused list. The stem of "com10" is too long, "lpt" has no digit and
  // "comx" has a letter in its place. A blank counts only at the end of a part, dots inside "a..b"
  // are allowed, and bytes above 0x7f are not control characters.
  const char* accepted[] = {"a",     "bin/app.exe", ".config/x",
                            "com10", "console.txt", "lpt",
                            " lead", "a b/c d",     "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt",
                            "comx",  "nul_",        "a..b"};
  for (const char* p : accepted) EXPECT_TRUE(is_safe_relative_path(p)) << '"' << p << '"';
  EXPECT_TRUE(is_safe_relative_path(at_limit));
}

// The accented Latin and Greek capitals would stay as they are under an ASCII-only mapping. The
// last case makes the key longer than its source, from two bytes to three, so no code may assume
// equal lengths.
TEST(BundlePaths, CaseInsensitiveKeyUsesTheFullUnicodeMapping) {
  EXPECT_EQ(bundle_path_key("App/Main.DLL"), "app/main.dll");
  EXPECT_EQ(bundle_path_key("\xc3\x84rger/\xce\xa3\xce\x9f\xce\xa6"), "\xc3\xa4rger/\xcf\x83\xce\xbf\xcf\x86");
  // Capital I with dot above lower-cases to i and a combining dot.
  EXPECT_EQ(bundle_path_key("\xc4\xb0"), "i\xcc\x87");
}

TEST(BundlePaths, QueryEncodesTheChannel) {
  const platform::OsArch target{"linux", "x86_64"};
  EXPECT_EQ(bundle_address("https://api.example/api", "suite.notes", "stable", target),
            "https://api.example/api/apps/suite.notes/bundle?channel=stable&os=linux&arch=x86_64");
  // Every character with a meaning in a query is escaped: & as %26, = as %3D, the blank as %20 and
  // # as %23. The address therefore keeps exactly three parameters and no fragment.
  EXPECT_EQ(bundle_address("https://a", "x", "beta&os=windows #1", target),
            "https://a/apps/x/bundle?channel=beta%26os%3Dwindows%20%231&os=linux&arch=x86_64");
}

// ---------------------------------------------------------------------------------------------
// Records

TEST(BundleRecords, ReadInEveryFormAndWriteInFieldOrder) {
  const auto read = read_bundle(bundle_json());
  ASSERT_TRUE(read) << read.error();
  // The sizes add up to the 30 of the JSON. Only published and notes remain to be filled in before
  // the whole records can be compared with one equality.
  Bundle expected = bundle_of({file("bin/App", 10), file("README.txt", 20)});
  expected.published = "2025-03-02T10:00:00Z";
  expected.notes = "German texts.";
  EXPECT_EQ(*read, expected);

  // The conversion runs through the to_json overloads, which are found by the argument's
  // namespace.
  const nlohmann::ordered_json written = expected;
  // A text comparison, because comparing parsed values could miss a change in key order. The
  // prefix reaches the first file's digest key, so the order inside a file entry is covered up to
  // there.
  EXPECT_THAT(written.dump(),
              StartsWith(R"({"product":"suite.notes","channel":"stable","os":"linux","arch":"x86_64",)"
                         R"("version":"1.1.0","published":"2025-03-02T10:00:00Z","notes":"German texts.",)"
                         R"("exe":"bin/App","totalSize":30,"files":[{"path":"bin/App","size":10,"sha256":)"));
  EXPECT_EQ(read_bundle(Json::parse(written.dump())), expected);

  // The outer record and the first file are arrays and the second file is an object, which shows
  // that the form is chosen for each record separately.
  const Json as_arrays = Json::parse(R"(["suite.notes", "stable", "linux", "x86_64", "1.1.0",
    "2025-03-02T10:00:00Z", "German texts.", "bin/App", 30,
    [["bin/App", 10, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "https://cdn.example/bin/App"],
     {"path": "README.txt", "size": 20, "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "url": "https://cdn.example/README.txt"}]])");
  EXPECT_EQ(read_bundle(as_arrays), expected);
}

TEST(BundleRecords, OptionalTextsMayBeAbsentButNotNull) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // nullptr means that the read must succeed.
    const char* message;
  };
  // A null exe is reported as missing, since only the two optional texts tell null from absent.
  // Errors inside a file name its index, as in files[1]. The last number is 2^64, one more than 64
  // bits can hold; it is written as a floating-point value and refused for its type.
  const Case cases[] = {
      {"notes absent", [](Json& b) { b.erase("notes"); }, nullptr},
      {"published absent", [](Json& b) { b.erase("published"); }, nullptr},
      {"notes null", [](Json& b) { b["notes"] = nullptr; },
       "invalid field \"notes\" of Bundle: expected a string, found null"},
      {"published null", [](Json& b) { b["published"] = nullptr; },
       "invalid field \"published\" of Bundle: expected a string, found null"},
      {"exe null", [](Json& b) { b["exe"] = nullptr; }, "missing field \"exe\" of Bundle"},
      {"files missing", [](Json& b) { b.erase("files"); }, "missing field \"files\" of Bundle"},
      {"files an object", [](Json& b) { b["files"] = Json::object(); },
       "invalid field \"files\" of Bundle: expected an array, found object"},
      {"file size negative", [](Json& b) { b["files"][1]["size"] = -1; },
       "invalid field \"size\" of files[1]: expected a non-negative integer, found negative integer"},
      {"file url missing", [](Json& b) { b["files"][0].erase("url"); }, "missing field \"url\" of files[0]"},
      {"totalSize beyond 64 bits", [](Json& b) { b["totalSize"] = 18446744073709551616.0; },
       "invalid field \"totalSize\" of Bundle: expected a non-negative integer, found floating-point number"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one change cannot leak into the next.
    Json b = bundle_json();
    c.change(b);
    const auto got = read_bundle(b);
    if (c.message == nullptr) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      // The label decides which field was erased. Wrapping the literal in std::string compares the
      // text; two plain literals would be compared by address.
      EXPECT_EQ(c.what == std::string("notes absent") ? got->notes : got->published, "") << c.what;
    } else {
      // The assertion ends the test when the read succeeds, because error() below needs a failed
      // result.
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), AppError::make("E-SYS-001", c.message)) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Checks

TEST(BundleChecks, RulesInOrderWithTheirMessages) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::function<void(Bundle&)> change;
    std::string message;  // empty: passes
  };
  // Each case starts from the same valid two-file bundle. Where a case breaks two rules, the
  // expected message shows which one is tested first.
  const Case cases[] = {
      {"as built", [](Bundle&) {}, ""},
      {"unsafe path", [](Bundle& b) { b.files[1].path = "../evil"; }, "unsafe path in bundle: \"../evil\""},
      {"unsafe path quoted", [](Bundle& b) { b.files[1].path = "a\nb\"c"; }, "unsafe path in bundle: \"a\\nb\\\"c\""},
      {"same path in another case",
       [](Bundle& b) {
         b.files = {file("bin/App"), file("App/Main.dll"), file("app/main.DLL")};
         // Three files of 10 each. With the total kept right, the repeated path is the only thing
         // out of place.
         b.totalSize = 30;
       },
       "app/main.DLL is listed twice"},
      {"same non-ASCII path in another case",
       [](Bundle& b) {
         // The same letter as capital and small, in two bytes each. The pair is found only if the
         // key lowers more than ASCII, and the message names the later entry.
         b.files = {file("bin/App"), file("\xc3\x84.txt"), file("\xc3\xa4.txt")};
         b.totalSize = 30;
       },
       "\xc3\xa4.txt is listed twice"},
      {"upper-case digest", [](Bundle& b) { b.files[1].sha256 = std::string(64, 'A'); },
       "README.txt: sha256 must be 64 lowercase hex characters"},
      {"short digest", [](Bundle& b) { b.files[1].sha256 = std::string(63, 'a'); },
       "README.txt: sha256 must be 64 lowercase hex characters"},
      {"digest not hex", [](Bundle& b) { b.files[1].sha256 = std::string(63, 'a') + "g"; },
       "README.txt: sha256 must be 64 lowercase hex characters"},
      {"plain http", [](Bundle& b) { b.files[1].url = "http://cdn.example/README.txt"; },
       "README.txt: only https addresses are installed from"},
      {"plain http to this machine", [](Bundle& b) { b.files[1].url = "http://127.0.0.1:8765/README.txt"; },
       "README.txt: only https addresses are installed from"},
      {"HTTPS in capitals", [](Bundle& b) { b.files[1].url = "HTTPS://cdn.example/README.txt"; },
       "README.txt: only https addresses are installed from"},
      {"first failing file wins",
       [](Bundle& b) {
         b.files.push_back(file("x.bin"));
         // The second file has a bad digest and the added third an unsafe path. Although the path
         // rule comes first within a file, the second file is reported, because all rules run on
         // one file before the next is looked at.
         b.files[1].sha256 = "AB";
         b.files[2].path = "/abs";
       },
       "README.txt: sha256 must be 64 lowercase hex characters"},
      {"program listed nowhere", [](Bundle& b) { b.exe = "bin/other"; },
       "the bundle does not contain its program \"bin/other\""},
      {"program path unsafe", [](Bundle& b) { b.exe = "bin/../bin/App"; },
       "the bundle does not contain its program \"bin/../bin/App\""},
      {"no files at all",
       [](Bundle& b) {
         b.files.clear();
         // An empty list sums to 0, so the total agrees and the absent program is the only reason
         // to fail.
         b.totalSize = 0;
       },
       "the bundle does not contain its program \"bin/App\""},
      {"total too small", [](Bundle& b) { b.totalSize -= 1; }, "the bundle's total size does not add up"},
      {"total too large", [](Bundle& b) { b.totalSize += 1; }, "the bundle's total size does not add up"},
      {"sizes overflow: only the saturated total passes",
       [kMax](Bundle& b) {
         // Plain 64-bit addition would wrap here: 2^64-1 plus 2 gives 1, the total claimed below.
         // The saturated sum stays at 2^64-1, so the claim is refused.
         b.files[0].size = kMax;
         b.files[1].size = 2;
         b.totalSize = 1;
       },
       "the bundle's total size does not add up"},
      {"sizes overflow to the saturated total",
       [kMax](Bundle& b) {
         b.files[0].size = kMax;
         b.files[1].size = 2;
         // The same sizes with the total at the saturation value. This pins down that the sum
         // stops there and is not an error in itself.
         b.totalSize = kMax;
       },
       ""},
      {"product in another case", [](Bundle& b) { b.product = "Suite.Notes"; },
       "asked for suite.notes, the bundle is Suite.Notes"},
      {"channel, os and arch are not compared",
       [](Bundle& b) {
         // check_bundle looks at none of these three; product is the only identity field it
         // compares.
         b.channel = "beta";
         b.os = "windows";
         b.arch = "arm64";
       },
       ""},
  };
  for (const auto& c : cases) {
    // The changes rely on these positions: files[0] is the program, files[1] the text file of 20
    // bytes.
    Bundle b = bundle_of({file("bin/App", 10), file("README.txt", 20)});
    c.change(b);
    const auto ok = check_bundle(b, "suite.notes");
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << c.what << ": " << ok.error();
    } else {
      ASSERT_FALSE(ok) << c.what;
      EXPECT_EQ(ok.error(), AppError::make("E-UPD-002", c.message)) << c.what;
    }
  }
}

// The program is found through the case-folded key, but the text kept is that of the file entry,
// as a case-sensitive file system needs it.
TEST(BundleChecks, ProgramTakesTheSpellingOfItsFile) {
  Bundle b = bundle_of({file("Bin/App.exe"), file("README.txt")}, "BIN/APP.EXE");
  ASSERT_TRUE(check_bundle(b, "suite.notes"));
  EXPECT_EQ(b.exe, "Bin/App.exe");
}

// ---------------------------------------------------------------------------------------------
// Fetching

class FetchBundleTest : public orvane::testing::ServiceTest {
 protected:
  // Equals the product in bundle_json; any other id would make check_bundle refuse the manifest.
  static constexpr const char* kApp = "suite.notes";
  static std::string path() { return std::string("/apps/") + kApp + "/bundle"; }
  // The target is fixed instead of taken from the machine, so queries and results are the same
  // wherever the test runs.
  static Result<std::optional<Bundle>> fetch(std::string_view app = kApp, std::string_view channel = "stable") {
    return fetch_bundle(service_->base(), app, channel, client(), keys(), {"linux", "x86_64"});
  }
  // exe differs in case from its file entry. A fetched bundle that says "bin/App" therefore shows
  // that check_bundle ran and that its correction reached the caller.
  static Json manifest() {
    Json b = bundle_json();
    b["exe"] = "BIN/app";
    return b;
  }
  // Reads the query from the service's request log, as it was received and still encoded. Call it
  // before the next fetch of the same path, since it takes the last entry; with no entry it gives
  // a null value.
  static Json last_query() {
    const auto log = client().get(service_->base() + "/__log?path=" + path());
    const Json requests = Json::parse(log.value().body)["requests"];
    return requests.empty() ? Json() : requests.back()["query"];
  }
};

TEST_F(FetchBundleTest, ReadsTheServiceBundleForThisMachine) {
  // The one fetch here that relies on the default target, so the os expected below holds only on a
  // Linux machine.
  const auto got = fetch_bundle(service_->base(), "orvane-demo-notes", "stable", client(), keys());
  ASSERT_TRUE(got) << got.error();
  // The outer result says the fetch worked, the inner optional that a bundle exists. Both must
  // hold before the double dereference below.
  ASSERT_TRUE(*got) << "the service has a bundle for this machine";
  const Bundle& b = **got;
  EXPECT_EQ(b.product, "orvane-demo-notes");
  EXPECT_EQ(b.exe, "bin/orvane-demo-notes");
  EXPECT_EQ(b.os, "linux");
  ASSERT_EQ(b.files.size(), 5u);
  EXPECT_THAT(b.files[0].url, StartsWith(service_->base() + "/files/orvane-demo-notes/"));

  // An installer application has no bundle.
  const auto none = fetch_bundle(service_->base(), "orvane-demo-sketch", "stable", client(), keys());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
}

TEST_F(FetchBundleTest, SendsTheChannelEncoded) {
  // Published for this channel value alone. It contains & and =, so the bundle is found only if
  // the whole text arrives as one parameter.
  publish_signed(path(), manifest(), {{"channel", "beta&os=windows"}});
  const auto got = fetch(kApp, "beta&os=windows");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ(last_query(), "channel=beta%26os%3Dwindows&os=linux&arch=x86_64");
  EXPECT_EQ((*got)->exe, "bin/App");

  // Another channel is another query: nothing published there.
  const auto other = fetch(kApp, "beta");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(*other);
}

TEST_F(FetchBundleTest, StatusesOtherThan404AreErrors) {
  // A good bundle is in place first, so the failures below come from the status and not from the
  // content.
  publish_signed(path(), manifest());
  struct Case {
    int status;
    const char* text;
  };
  // 410 is included to show that only 404 means "no bundle"; other client errors are reported like
  // server errors.
  const Case cases[] = {{410, "410 Gone"},
                        {503, "503 Service Unavailable"},
                        {400, "400 Bad Request"},
                        {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    answer_status(path(), c.status);
    const auto got = fetch();
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error(),
              AppError::make("E-UPD-003", std::string("bundle suite.notes: the server answered ") + c.text));
  }
  answer_status(path(), 404);
  const auto none = fetch();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // Nothing is expected to listen on port 1, so the request ends without any status. Only the
  // start of the message is compared, as the rest is the client's own text.
  const auto down = fetch_bundle("https://127.0.0.1:1", kApp, "stable", client(), keys(), {"linux", "x86_64"});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, "E-UPD-001");
  EXPECT_THAT(down.error().message, StartsWith("bundle suite.notes: "));
}

TEST_F(FetchBundleTest, ChecksSignatureThenRecordThenRules) {
  const std::string independent = signer_->sign_document("trusted", manifest().dump());
  // One address is changed after signing while the signature stays attached, so the content no
  // longer matches it.
  Json tampered = Json::parse(independent);
  tampered["files"][1]["url"] = "https://elsewhere.example/README.txt";
  // Parsing and writing again with an indent of 8 changes the bytes but no value, so the signature
  // must still hold.
  Json respaced = Json::parse(independent);
  const auto signed_by_service = [](Json doc) { return service_->sign(doc); };
  // Sets one top-level field before signing. The signature is then valid and the case reaches the
  // reader or the rules.
  const auto with = [](const char* key, Json value) {
    Json b = manifest();
    b[key] = std::move(value);
    return b;
  };

  struct Case {
    const char* what;
    std::string body;
    const char* message;  // nullptr: accepted
  };
  // Grouped by the stage that stops them: signature, parser, reader, rules. The parser columns can
  // be counted: the cut-off text has 11 characters, so the input ends at column 12, and the second
  // "a" closes at column 10. Reader errors carry the prefix "bundle: ", while those of
  // check_bundle arrive unchanged.
  const Case cases[] = {
      {"signed by the service", signed_by_service(manifest()), nullptr},
      {"signed independently", independent, nullptr},
      {"re-spaced", respaced.dump(8), nullptr},
      {"tampered", tampered.dump(), "the bundle's signature is not valid"},
      {"unknown key", signer_->sign_document("rogue", manifest().dump()), "the bundle's signature is not valid"},
      {"unsigned", manifest().dump(), "the bundle's signature is not valid"},
      {"not JSON", "{\"product\":",
       "bundle is not JSON: parse error at line 1, column 12: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"duplicate key", "{\"a\":1,\"a\":2}",
       "bundle is not JSON: parse error at line 1, column 10: duplicate key \"a\""},
      {"notes null", signed_by_service(with("notes", nullptr)),
       "bundle: invalid field \"notes\" of Bundle: expected a string, found null"},
      {"file over plain http", signed_by_service([] {
         // Built by hand because the helper above replaces only top-level keys and this address
         // lies inside a file entry.
         Json b = manifest();
         b["files"][0]["url"] = "http://127.0.0.1:1/bin/App";
         return b;
       }()),
       "bin/App: only https addresses are installed from"},
      {"another product", signed_by_service(with("product", "suite.viewer")),
       "asked for suite.notes, the bundle is suite.viewer"},
  };
  for (const auto& c : cases) {
    // Publishes the body exactly as given; signing it again would hide the tampered and unsigned
    // cases.
    publish_text(path(), c.body);
    const auto got = fetch();
    if (c.message == nullptr) {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_TRUE(*got) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), AppError::make("E-UPD-002", c.message)) << c.what;
    }
  }
}

}  // namespace
}  // namespace orvane
