// Minisign keys and signatures, made by the minisign program itself: both signature forms verify,
// and a changed file, another key, another key id or a changed trusted comment are refused.
#include "core/minisign.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"

namespace orvane {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test two real key pairs, a and b, and one package in a temporary directory, and
// drives the minisign program to sign it. The helpers pass the program's output through the
// parsers, so a test sees one result for parsing and verification together.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test meets missing keys.
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    make_key("a");
    make_key("b");
    std::ofstream(dir_ / "package.tar.gz", std::ios::binary) << std::string(300000, 'p') << "end";
  }
  void make_key(const std::string& name) {
    // -W makes the secret key without a password, so neither this nor the later signing stops to
    // ask for one.
    const std::string cmd = "minisign -G -W -f -p '" + (dir_ / (name + ".pub")).string() + "' -s '" +
                            (dir_ / (name + ".sec")).string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Signs the package with key `name`; `legacy` makes the "Ed" form.
  std::string sign(const std::string& name, const std::string& comment, bool legacy = false) {
    // Each call writes over the same file, so the text is returned and earlier signatures stay
    // usable.
    const fs::path sig = dir_ / "package.sig";
    const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                            (dir_ / (name + ".sec")).string() + "' -m '" + (dir_ / "package.tar.gz").string() +
                            "' -x '" + sig.string() + "' -t '" + comment + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(sig);
  }
  MinisignPublicKey key(const std::string& name) {
    auto k = parse_minisign_public_key(base64_encode(slurp(dir_ / (name + ".pub"))));
    EXPECT_TRUE(k) << k.error();
    return *k;
  }
  Result<std::string> check(const std::vector<MinisignPublicKey>& keys, const std::string& sig_text) {
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return fail(sig.error());
    return verify_minisign_file(keys, dir_ / "package.tar.gz", *sig);
  }

  orvane::testing::TempDir dir_;
};

TEST_F(MinisignTest, PublicKeysAreReadInEveryFormAndTheBuiltInOneParses) {
  const std::string file = slurp(dir_ / "a.pub");
  const std::string line = file.substr(file.find('\n') + 1);
  auto from_file = parse_minisign_public_key(file);
  auto from_base64 = parse_minisign_public_key(base64_encode(file));
  auto from_line = parse_minisign_public_key(line);
  ASSERT_TRUE(from_file && from_base64 && from_line);
  EXPECT_EQ(from_file->key_id, from_base64->key_id);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  // The id as minisign prints it in the comment line: upper-case hex without leading zeros.
  std::string printed_id = from_file->key.id;
  // The min keeps one digit when the id is all zeros; an id such as "00A0" would become "A0".
  printed_id.erase(0, std::min(printed_id.find_first_not_of('0'), printed_id.size() - 1));
  EXPECT_THAT(file, HasSubstr("minisign public key " + printed_id + "\n"));

  auto built_in = parse_minisign_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUU2RjY3NjZGNjQ1RUJFQgpSV1RyNjBYMlptZHZYa3d1"
      "NUN4cmZ1R2pvWUFtVDIvUENaU3FWcUZIMDZXeVh1MytmTnVXV0d1WQo=");
  ASSERT_TRUE(built_in) << built_in.error();
  EXPECT_EQ(built_in->key.id, "5E6F6766F645EBEB");

  // The third has a comment but no key: its final newline adds no line, so one line is found where
  // two are needed.
  for (std::string bad : {"", "RWQ", "untrusted comment: x\n", "bm90IGEga2V5"}) {
    auto k = parse_minisign_public_key(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().code, "E-SYS-002");
  }
}

TEST_F(MinisignTest, BothFormsVerifyAndEveryChangeIsRefused) {
  const std::vector<MinisignPublicKey> trusted{key("a")};
  // The prehashed form (minisign's default) and the legacy form; also given as base64.
  for (bool legacy : {false, true}) {
    const std::string sig = sign("a", "version:0.2.0 file:package.tar.gz", legacy);
    auto comment = check(trusted, sig);
    ASSERT_TRUE(comment) << comment.error();
    EXPECT_EQ(*comment, "version:0.2.0 file:package.tar.gz");
    EXPECT_TRUE(check(trusted, base64_encode(sig)));
  }

  // Signed while the package is intact; the cases that alter the file, the key id or the comment
  // start from this text.
  const std::string good = sign("a", "version:0.2.0");
  struct Case {
    std::string name;
    std::function<std::string()> signature;
    std::function<void()> change_file;
    std::string message;
  };
  const std::vector<Case> cases{
      {"another key", [&] { return sign("b", "version:0.2.0"); }, {}, "which is not trusted"},
      {"another key id",
       [&] {
         auto lines = good;
         auto start = lines.find('\n') + 1;
         // 74 bytes take 25 groups of up to three, so the base64 line is exactly 100 characters
         // and the changed one fits the same place.
         auto bytes = *base64_decode(lines.substr(start, 100));
         // Index 2 is the first id byte, after the two algorithm bytes; flipping one bit leaves an
         // id that the trusted key does not have.
         bytes[2] ^= 0x01;
         return lines.replace(start, 100, base64_encode(bytes));
       },
       {},
       "which is not trusted"},
      {"a flipped byte", [&] { return good; },
       [&] {
         std::fstream f(dir_ / "package.tar.gz", std::ios::in | std::ios::out | std::ios::binary);
         // Overwrites one 'p' in place, so the length stays 300003 and only the content differs.
         f.seekp(1000);
         f.put('q');
       },
       "the signature does not verify"},
      {"a truncated file", [&] { return good; }, [&] { fs::resize_file(dir_ / "package.tar.gz", 4096); },
       "the signature does not verify"},
      {"a changed trusted comment",
       [&] {
         std::string s = good;
         // 13 is the length of "version:0.2.0". The signature over the file still holds, so the
         // failure comes from the second check.
         s.replace(s.find("version:0.2.0"), 13, "version:0.1.0");
         return s;
       },
       {},
       "the trusted comment's signature does not verify"},
      {"not a signature", [] { return std::string("hello"); }, {}, "not a signature file"},
  };
  for (const auto& c : cases) {
    // The signature is made before the file changes, since signing afterwards would cover the
    // altered bytes.
    const std::string sig = c.signature();
    if (c.change_file) c.change_file();
    auto result = check(trusted, sig);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, "E-UPD-002") << c.name;
    EXPECT_THAT(result.error().message, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(result.error().message, HasSubstr("signature")) << c.name;
    // Opening for writing truncates first, so after a flipped byte or a shortened file the next
    // case starts from the signed content again.
    std::ofstream(dir_ / "package.tar.gz", std::ios::binary) << std::string(300000, 'p') << "end";
  }
}

}  // namespace
}  // namespace orvane
