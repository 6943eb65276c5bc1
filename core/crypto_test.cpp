/*
 * Tests the signature checks, key parsing and digests, largely against results made outside the
 * code under test. A signer helper in a temporary folder supplies keys, signatures and a second
 * canonical writer, and Python's hashlib supplies the digest of a large file. The signature tests
 * share one folder, one signer and one signed document, which they copy before changing it. Many
 * tests are tables of cases, with the case's description or input shown on failure.
 */
#include "core/crypto.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/test_files.h"
#include "core/text.h"
#include "tests/support/independent_signer.h"

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A unique folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string;
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "orvane-crypto-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Wraps a path for the shell. Inside single quotes nothing can be escaped, so a quote in the path
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shell_quote(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A fatal assertion returns only from this helper, so after a failed command the calling test
// carries on with the failure recorded.
void run(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

using testing::IndependentSigner;

// A document with everything the canonical form has rules for, members deliberately unsorted.
constexpr std::string_view kTrickyDocument = R"JSON({
  "keyId": "prod-1",
  "zeta": {"b": [3, 1, 2], "a": {"y": null, "x": true, "": false}},
  "app": "suite.editor",
  "line\nbreak": "first\nsecond\ttab \"quoted\" back\\slash",
  "control": "\u0001\u0008\u000c\u000d\u001f\u007f",
  "path": "https://example.test/a/b",
  "é": "naïve – ✓ 😀",
  "ab": 1, "a": 2, "z": 3,
  "numbers": [0, -7, 18446744073709551615, -9223372036854775808, 0.1, 1.5e-7, 1e100, 2.50, -0.0],
  "releases": [{"version": "1.2.0", "channel": "beta"}, {"version": "1.1.0"}]
})JSON";

// The folder, signer and signed document are static and made once for the whole suite, so the
// tests must leave them unchanged. Key "a" signs the documents; "b" serves as a key that does not
// fit.
class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    signer_ = new IndependentSigner(dir_->path());
    signer_->new_key("a");
    signer_->new_key("b");
  }
  static void TearDownTestSuite() {
    delete signed_tricky_;
    signed_tricky_ = nullptr;
    // The signer was given the folder's path, so it is deleted before the folder goes away.
    delete signer_;
    delete dir_;
  }

  static SigningKey key(const std::string& signer_key, const std::string& id) {
    auto k = parse_signing_key(id, signer_->public_base64(signer_key));
    // Fatal assertions work only in functions returning void, so a broken setup is reported by an
    // exception.
    if (!k) throw std::runtime_error(k.error().display());
    return *k;
  }
  // The tricky document signed with key a under keyId "prod-1", made when first needed.
  static const std::string& signed_tricky() {
    if (signed_tricky_ == nullptr) signed_tricky_ = new std::string(signer_->sign_document("a", kTrickyDocument));
    return *signed_tricky_;
  }
  static std::vector<std::uint8_t> signature_bytes(const Json& doc) {
    // Expects a valid signature text: the result is dereferenced without a check, so this is for
    // documents straight from the signer.
    return *base64_decode(doc["signature"].get<std::string>());
  }

  static TempDir* dir_;
  static IndependentSigner* signer_;
  static std::string* signed_tricky_;
};

TempDir* SignatureTest::dir_ = nullptr;
IndependentSigner* SignatureTest::signer_ = nullptr;
std::string* SignatureTest::signed_tricky_ = nullptr;

// Both sides start from the same source text, so a difference in parsing, sorting, escaping or
// number printing shows up here.
TEST_F(SignatureTest, CanonicalFormMatchesAnIndependentWriter) {
  std::string ours;
  write_canonical_json(Json::parse(kTrickyDocument), ours);
  EXPECT_EQ(ours, signer_->canonical(kTrickyDocument));
}

TEST_F(SignatureTest, CanonicalFormFollowsTheEscapingAndOrderRules) {
  const auto value = Json::parse(R"({"b": {"d": 1, "c": [2, 1]}, "a": "x/\u00e9\u0007\u007f\n",
                                    "ab": 0, "\u00e9": 0, "z": 0, "k\ny": [true, false, null]})");
  // The prefix shows that the writer appends and does not clear what is already there.
  std::string out = "prefix:";
  write_canonical_json(value, out);
  // Members sort by bytes: "a" comes before "ab", and "é" follows "z" because its first byte 0xC3
  // is greater than 0x7A. The line break in a key is escaped just as in a value.
  EXPECT_EQ(out,
            "prefix:{\"a\":\"x/\xc3\xa9\\u0007\x7f\\n\",\"ab\":0,\"b\":{\"c\":[2,1],\"d\":1},"
            "\"k\\ny\":[true,false,null],\"z\":0,\"\xc3\xa9\":0}");
}

TEST_F(SignatureTest, CanonicalFormOfDeepNestingNeedsNoDeepStack) {
  // A writer that called itself for each level would need 200000 nested calls here, enough to
  // exhaust a usual thread stack.
  constexpr int kDepth = 200000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string out;
  write_canonical_json(Json::parse(text), out);
  EXPECT_EQ(out, text);
}

TEST_F(SignatureTest, IndependentlySignedDocumentVerifiesAsReceived) {
  // Indented, members in the sender's order, "signature" last: only the parsed value counts.
  const Json doc = Json::parse(signed_tricky());
  const std::vector<SigningKey> keys{key("a", "prod-1")};
  EXPECT_TRUE(verify_signed_json(keys, doc));
  // Dumping and parsing again changes white space and member order in the text but no value, so
  // the signature must still hold.
  EXPECT_TRUE(verify_signed_json(keys, Json::parse(doc.dump())));
  EXPECT_TRUE(verify_signed_json(keys, Json::parse(doc.dump(7))));
}

TEST_F(SignatureTest, TamperedOrMalformedDocumentsAreRefused) {
  const Json original = Json::parse(signed_tricky());
  const auto sig = signature_bytes(original);
  auto with_signature = [&](std::vector<std::uint8_t> bytes) { return base64_encode(bytes); };
  // S + L: the same signature in a second form that only a lax verifier accepts.
  auto s_plus_order = [&] {
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    auto out = sig;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = out[32 + i] + kOrder[i] + carry;
      out[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    return out;
  };
  // 64 bytes are 21 groups of three and one byte more, so the character at index 85 holds two bits
  // of data and four zero bits. Setting its lowest bit, as in "A" to "B", changes no decoded byte;
  // only a strict decoder notices.
  auto stray_bits = [&] {
    std::string text = original["signature"].get<std::string>();  // 86 characters and "=="
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text[85] = alphabet[alphabet.find(text[85]) | 1];
    return text;
  };

  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    bool valid;
  };
  // Trimmed white space is the only accepted change. Removing keyId makes every key eligible, the
  // right one included, and still fails because keyId was among the signed bytes.
  const Case cases[] = {
      {"unchanged", [](Json&) {}, true},
      {"blank before, line break after the signature",
       [](Json& d) { d["signature"] = " " + d["signature"].get<std::string>() + "\r\n"; }, true},
      {"ideographic spaces around the signature",
       [](Json& d) { d["signature"] = "\xe3\x80\x80" + d["signature"].get<std::string>() + "\xe3\x80\x80"; }, true},
      {"content changed", [](Json& d) { d["app"] = "suite.viewer"; }, false},
      {"array reordered",
       [](Json& d) {
         d["zeta"]["b"] = Json::array({1, 2, 3});
       },
       false},
      {"member added", [](Json& d) { d["extra"] = nullptr; }, false},
      {"keyId changed to another known key", [](Json& d) { d["keyId"] = "prod-2"; }, false},
      {"keyId removed", [](Json& d) { d.erase("keyId"); }, false},
      {"signature removed", [](Json& d) { d.erase("signature"); }, false},
      {"signature not a string", [](Json& d) { d["signature"] = Json::array(); }, false},
      {"signature without padding",
       [](Json& d) {
         auto s = d["signature"].get<std::string>();
         d["signature"] = s.substr(0, s.find('='));
       },
       false},
      {"stray bits in the last character", [&](Json& d) { d["signature"] = stray_bits(); }, false},
      {"63 bytes",
       [&](Json& d) {
         // Re-encoded properly, the shortened signature is valid base64 again, so the case reaches
         // the check for 64 bytes and not just the decoder's refusals.
         d["signature"] = with_signature({sig.begin(), sig.end() - 1});
       },
       false},
      {"65 bytes",
       [&](Json& d) {
         auto longer = sig;
         longer.push_back(0);
         d["signature"] = with_signature(longer);
       },
       false},
      {"S above the group order", [&](Json& d) { d["signature"] = with_signature(s_plus_order()); }, false},
      {"document is an array", [](Json& d) { d = Json::array({d}); }, false},
  };
  // The same public key under two ids: a changed keyId finds a key and still fails.
  const std::vector<SigningKey> keys{key("a", "prod-1"), key("a", "prod-2")};
  for (const auto& c : cases) {
    // Each case changes its own copy, so no change carries over to the next one.
    Json doc = original;
    c.change(doc);
    EXPECT_EQ(verify_signed_json(keys, doc), c.valid) << c.what;
  }
}

TEST_F(SignatureTest, KeyIdSelectsTheKey) {
  const Json named = Json::parse(signed_tricky());  // keyId "prod-1", signed with a
  const Json unnamed = Json::parse(signer_->sign_document("a", R"({"app": "x", "releases": []})"));
  // The number is part of the signed bytes but selects no key.
  const Json numeric = Json::parse(signer_->sign_document("a", R"({"app": "x", "keyId": 7})"));

  struct Case {
    const char* what;
    const Json& doc;
    std::vector<SigningKey> keys;
    bool valid;
  };
  // The key lists separate two questions: which keys are eligible, and whether one of them fits. A
  // named id that finds no key fails even if the right key is present under another id, and an id
  // of "7" gains nothing from a keyId of 7.
  const Case cases[] = {
      {"named key among others", named, {key("b", "dev"), key("a", "prod-1")}, true},
      {"named id held by the wrong key", named, {key("b", "prod-1")}, false},
      {"named id differs in case", named, {key("a", "Prod-1")}, false},
      {"named id unknown although a key fits", named, {key("a", "prod-9")}, false},
      {"no keyId: every key is tried", unnamed, {key("b", "prod-1"), key("a", "other")}, true},
      {"no keyId, no fitting key", unnamed, {key("b", "prod-1")}, false},
      {"numeric keyId: every key is tried", numeric, {key("b", "7"), key("a", "prod-1")}, true},
      {"numeric keyId, no fitting key", numeric, {key("b", "7")}, false},
      {"empty key list", named, {}, false},
      {"empty key list, no keyId", unnamed, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_signed_json(c.keys, c.doc), c.valid) << c.what;
}

TEST_F(SignatureTest, VerifiesRawMessages) {
  // The explicit length is needed because the text contains a NUL; without it the string would end
  // after 10 of the 19 bytes.
  const std::string message("any bytes \x00\xff at all", 19);
  const std::string sig = signer_->sign_bytes("a", message);
  const std::vector<SigningKey> keys{key("b", "b"), key("a", "a")};
  EXPECT_TRUE(verify_ed25519(keys, message, sig));
  EXPECT_TRUE(verify_ed25519(keys, message, sig, "a"));
  EXPECT_FALSE(verify_ed25519(keys, message, sig, "b"));
  EXPECT_FALSE(verify_ed25519(keys, message.substr(1), sig));
  // The empty text decodes without error to zero bytes and is refused for its size, whereas the 17
  // characters in the next check fail in the decoder.
  EXPECT_FALSE(verify_ed25519(keys, message, ""));
  EXPECT_FALSE(verify_ed25519(keys, message, "not base64 at all"));
}

TEST_F(SignatureTest, SigningKeysMustBePointsOfTheCurve) {
  const std::string good_a = signer_->public_base64("a");
  const std::string good_b = signer_->public_base64("b");
  struct Case {
    std::string base64;
    const char* reason;  // nullptr: accepted
  };
  // Each refused entry stops at a different depth: decoding, byte count, then the curve. The bytes
  // are little-endian, so the leading "Aw" sets y to 3. Cutting the 44 characters to 43 breaks the
  // length rule, while a blank in front restores the length and moves the refusal to position 0.
  const Case cases[] = {
      {good_a, nullptr},
      {"AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", nullptr},  // y = 3
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", nullptr},  // y = 1, x = 0
      {"", "signing key k: 0 bytes instead of 32"},
      {good_a.substr(0, 43), "signing key k: invalid base64: length 43 is not a multiple of 4"},
      {" " + good_a.substr(0, 43), "signing key k: invalid base64: character at position 0 is outside the alphabet"},
      {base64_encode(std::string(31, 'x')), "signing key k: 31 bytes instead of 32"},
      {base64_encode(std::string(33, 'x')), "signing key k: 33 bytes instead of 32"},
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "signing key k: not a point of the Ed25519 curve"},  // y = 2
      {"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA=",
       "signing key k: not a point of the Ed25519 curve"},  // x = 0, odd
      {"7f///////////////////////////////////////38=", "signing key k: not a point of the Ed25519 curve"},  // y = p
      {"7v///////////////////////////////////////38=", "signing key k: not a point of the Ed25519 curve"},  // y = p + 1
  };
  for (const auto& c : cases) {
    auto key = parse_signing_key("k", c.base64);
    // The one table drives both outcomes, and for a refused key the full message is compared,
    // including the id "k".
    if (c.reason == nullptr) {
      ASSERT_TRUE(key) << c.base64 << ": " << key.error();
      EXPECT_EQ(key->id, "k");
      EXPECT_NE(key->key, nullptr);
    } else {
      ASSERT_FALSE(key) << c.base64;
      EXPECT_EQ(key.error().code, "E-SYS-002");
      EXPECT_EQ(key.error().message, c.reason);
    }
    // Alone in a list, a bad key leaves the list empty.
    const SigningKeyText one[] = {{"k", c.base64}};
    EXPECT_EQ(load_signing_keys_from(one).size(), c.reason == nullptr ? 1u : 0u) << c.base64;
  }

  // The bad entry stands in the middle to show that parsing goes on after it and that the
  // remaining keys keep their order.
  const SigningKeyText mixed[] = {
      {"first", good_b}, {"bad", "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, {"second", good_a}};
  const auto keys = load_signing_keys_from(mixed);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].id, "first");
  EXPECT_EQ(keys[1].id, "second");
}

TEST(BuiltInKeys, HoldTheProductionKey) {
  const auto keys = load_signing_keys();
  // An invalid build constant would give an empty list without any error, so this count is what
  // exposes a wrong build setting.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].id, "prod-1");
  EXPECT_NE(keys[0].key, nullptr);
}

// Unlike the signature suite, each test has its own folder here, so equal file names cannot
// collide.
class Sha256Test : public ::testing::Test {
 protected:
  TempDir dir_;
};

constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(Sha256Test, DigestsInOneGoAndInPieces) {
  EXPECT_EQ(sha256_hex("abc"), kAbcDigest);
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  Sha256 h;
  h.update(std::string_view("a"));
  // An empty piece must not disturb the running digest.
  h.update(std::string_view(""));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), kAbcDigest);
  h.update(std::string_view("abc"));  // starts again after finish
  EXPECT_EQ(h.finish_hex(), kAbcDigest);
}

TEST_F(Sha256Test, ChecksFilesAgainstTheExpectedDigest) {
  const auto abc = dir_.path() / "abc.bin";
  const auto empty = dir_.path() / "empty.bin";
  put(abc, "abc");
  put(empty, "");
  std::string upper(kAbcDigest);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string wrong(kAbcDigest);
  // The digest ends in "d", so only the last character differs; a comparison that stopped early
  // would miss it.
  wrong.back() = 'c';

  struct Case {
    fs::path file;
    std::string expected;
    bool matches;
  };
  // The entries with 63 and 65 characters make sure that a matching prefix is not enough, in
  // either direction.
  const Case cases[] = {
      {abc, std::string(kAbcDigest), true},
      {abc, upper, true},
      {abc, "  " + std::string(kAbcDigest) + "\n", true},
      {abc, "\t" + upper + " ", true},
      {empty, std::string(kEmptyDigest), true},
      {abc, wrong, false},
      {abc, std::string(kAbcDigest.substr(0, 63)), false},
      {abc, std::string(kAbcDigest) + "0", false},
      {abc, "", false},
      {empty, std::string(kAbcDigest), false},
  };
  for (const auto& c : cases) {
    const auto result = verify_sha256(c.file, c.expected);
    if (c.matches) {
      EXPECT_TRUE(result) << c.expected << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.expected;
      // The whole error is compared, so its code and the path in the message are both fixed.
      EXPECT_EQ(result.error(), AppError::make("E-UPD-021", "SHA-256 mismatch for " + c.file.string()));
    }
  }
}

TEST_F(Sha256Test, LargeFileMatchesAnIndependentDigest) {
  // Three block boundaries and a short tail.
  std::string content(3 * (1 << 20) + 7, '\0');
  // Fills the file with changing bytes: i = 1 gives 7919 >> 3 = 989, which is stored as 0xDD.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  const auto file = dir_.path() / "large.bin";
  put(file, content);
  const auto digest_file = dir_.path() / "large.sha256";
  // hashlib reads the file by itself, so the expected value shares no code with the block reader.
  // Both paths are quoted because the command passes through a shell.
  run("python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest())' " +
      shell_quote(file) + " > " + shell_quote(digest_file));
  const std::string expected = slurp(digest_file);
  // Python's print ends the line with a line break, which must go before this direct comparison;
  // verify_sha256 below trims the text itself.
  EXPECT_EQ(sha256_file_hex(file), std::string(trim_unicode(expected)));
  EXPECT_TRUE(verify_sha256(file, expected));
}

TEST_F(Sha256Test, ReportsFilesThatCannotBeRead) {
  const auto missing = dir_.path() / "missing.bin";
  auto result = verify_sha256(missing, kEmptyDigest);
  ASSERT_FALSE(result);
  // The wording and the number 2 are those of Linux for a missing file, as 21 is for a folder
  // below, so these expectations are tied to that platform.
  EXPECT_EQ(result.error(),
            AppError::make("E-SYS-001", "open " + missing.string() + ": No such file or directory (os error 2)"));

  // A folder opens but cannot be read; the read error names no path.
  result = verify_sha256(dir_.path(), kEmptyDigest);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::make("E-SYS-001", "read: Is a directory (os error 21)"));
}

}  // namespace
}  // namespace orvane
