/*
 * Tests the embedded file table against the folder it was generated from, and the generator itself
 * as a separate process. The table cases compare lookups with the files on disk, then try
 * near-miss paths and damaged bodies. The generator cases build an unacceptable folder in a
 * temporary directory, run the tool on it through the shell, and check its exit code, its message
 * and that no output is left.
 */
#include "config/assets.h"
#include "core/test_files.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace orvane::config {
AssetTable fixture_assets();  // generated from testdata/dist

namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;

std::string as_text(const Asset& a) { return {a.bytes.begin(), a.bytes.end()}; }

TEST(AssetTableTest, EveryFixtureFileRoundTripsByteForByte) {
  const AssetTable table = fixture_assets();
  const fs::path root = ORVANE_FIXTURE_DIST;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Builds the key as the generator does: a slash, then the relative path with forward slashes.
    const std::string path = "/" + e.path().lexically_relative(root).generic_string();
    auto asset = table.get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(as_text(*asset), slurp(e.path())) << path;
  }
  // With every file found above, equal counts rule out entries that have no file behind them.
  EXPECT_EQ(table.entries().size(), files);
  // Every entry is reachable through its own path (no two share a slot).
  for (const auto& entry : table.entries()) {
    EXPECT_TRUE(table.get(entry.path)) << entry.path;
  }
}

TEST(AssetTableTest, ContentTypesFollowExtensionOrFontSignature) {
  const AssetTable table = fixture_assets();
  // Fonts are recognised by their first four bytes, the others by extension. What matches neither,
  // such as .bin and .txt here, falls back to application/octet-stream.
  const std::map<std::string, std::string> expected = {
      {"/index.html", "text/html"},
      {"/assets/index-Ab3_x-9Z.js", "text/javascript"},
      {"/assets/nested/ảnh mẫu.js", "text/javascript"},
      {"/assets/index-Qw7Er_2T.css", "text/css"},
      {"/assets/logo-Zz81_aB0.svg", "image/svg+xml"},
      {"/assets/font-latin-400-Hh2k_9Lp.woff", "font/woff"},
      {"/assets/font-latin-400-Tt5m-3Qz.woff2", "font/woff2"},
      {"/assets/noise-Rr4n_d0m.bin", "application/octet-stream"},
      {"/assets/empty-0000aaaa.txt", "application/octet-stream"},
  };
  for (const auto& [path, type] : expected) {
    auto asset = table.get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->content_type, type) << path;
  }
  // An empty file still has a valid Brotli stream, so the result is an asset with no bytes, not a
  // missing one.
  EXPECT_TRUE(table.get("/assets/empty-0000aaaa.txt")->bytes.empty());
}

TEST(AssetTableTest, OnlyTheExactPathFindsAFile) {
  const AssetTable table = fixture_assets();
  // The last path is given its length, 12, to take in the null after the 11 characters of
  // "/index.html"; built from the literal alone, the view would stop before it and match.
  for (std::string_view path : std::initializer_list<std::string_view>{
           "/INDEX.HTML", "/Index.html", "index.html", "/index.html/", "//index.html", "/index.htm",
           "/assets/INDEX-Ab3_x-9Z.js", "/assets/", "/", "", "/missing.js", std::string_view("/index.html\0", 12)}) {
    EXPECT_FALSE(table.get(path)) << "'" << path << "'";
  }
  EXPECT_FALSE(AssetTable{}.get("/index.html"));
}

TEST(AssetTableTest, DamagedBodiesGiveNothing) {
  const AssetTable good = fixture_assets();
  const std::string_view target = "/assets/noise-Rr4n_d0m.bin";  // spans several input steps
  std::string original;
  for (const auto& e : good.entries()) {
    if (e.path == target) original = std::string(e.body);
  }
  // More than two 4096-byte input steps, so the cut at 4096 below falls inside the stream and
  // exactly on a step boundary.
  ASSERT_GT(original.size(), 8192u);

  const std::string truncated = original.substr(0, original.size() - 1);
  // The decoder uses up one full step and asks for more when none is left, unlike `truncated`,
  // which loses just the final byte.
  const std::string cut_at_step = original.substr(0, 4096);
  const std::string trailing = original + "x";
  const std::string garbage(64, '\xff');
  for (const std::string* body : {&truncated, &cut_at_step, &trailing, &garbage}) {
    // The generated entries are constant, so the damage goes into a copy. The table keeps only
    // views, so this vector and the strings above must outlive the lookups. Paths and order stay
    // the same, so the original hash key and displacements still lead to the right slots.
    std::vector<AssetEntry> entries(good.entries().begin(), good.entries().end());
    for (auto& e : entries) {
      if (e.path == target) e.body = *body;
    }
    AssetTable damaged = good;
    damaged.entry_list = entries;
    EXPECT_FALSE(damaged.get(target)) << "body of " << body->size() << " bytes";
    EXPECT_TRUE(damaged.get("/index.html"));  // the other entries are unaffected
  }
}

TEST(AssetTableTest, ScriptHashesCoverEveryScriptModule) {
  const AssetTable table = fixture_assets();
  const auto hashes = table.script_hashes("/index.html");
  std::size_t scripts = 0;
  for (const auto& e : table.entries()) scripts += e.content_type == "text/javascript";
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_EQ(scripts, 4u);
  for (auto h : hashes) {
    // The opening quote and "sha256-" take 8 characters, the Base64 of a 32-byte digest 44, and
    // the closing quote 1.
    EXPECT_EQ(h.size(), 53u) << h;
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'")) << h;
  }
  // Digests of the decompressed files (made with `openssl dgst -sha256 -binary | base64`).
  for (auto want : {"'sha256-MONvcB3oBAllV9HNeCM0XPWlAWHDflfEv+fiTNbqeq8='",
                    "'sha256-kfxxv4zoH/PCKMIZvIyImWxtHxOi7XsZ/db5Hh2hjh8='"}) {
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), want), hashes.end()) << want;
  }
}

// The real interface changes from build to build, so this asks only for a non-empty page of the
// right type.
TEST(AssetTableTest, BuiltInInterfaceHasItsPage) {
  auto page = embedded_assets().get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_FALSE(page->bytes.empty());
}

// The generator refuses folders it cannot embed faithfully, and leaves no output behind.
class AssetGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-assetgen-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Copied only now, since mkdtemp replaces the X's in `tmpl` itself.
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the generator; returns its exit status and what it printed.
  std::pair<int, std::string> run(const fs::path& folder) {
    // The quotes keep paths with spaces as single arguments, and 2>&1 is needed because popen
    // reads standard output while the tool reports errors on standard error.
    const std::string cmd =
        std::string("'") + ORVANE_ASSETGEN + "' '" + folder.string() + "' '" + out().string() + "' table 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) text += buf;
    // pclose returns a wait status, not an exit code. A tool that could not be started or was
    // killed by a signal comes back as -1, which no case expects.
    const int status = p ? ::pclose(p) : -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }
  // Beside the case folders, not inside them, so output never becomes part of the input.
  fs::path out() const { return dir_ / "out.cpp"; }

  fs::path dir_;
};

TEST_F(AssetGeneratorTest, RefusesFoldersItCannotEmbed) {
  struct Case {
    std::string name;
    // Receives a path that does not exist yet; "missing" leaves it that way.
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "is not a folder"},
      {"no-page",
       [](const fs::path& d) {
         fs::create_directories(d / "assets");
         std::ofstream(d / "assets" / "a.js") << "x";
       },
       "has no index.html"},
      {"symlink",
       [](const fs::path& d) {
         fs::create_directories(d);
         // With a valid page present, the link is the only reason left to refuse the folder.
         std::ofstream(d / "index.html") << "<html>";
         fs::create_symlink("/etc/hostname", d / "linked.js");
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / c.name;
    c.make(folder);
    auto [code, text] = run(folder);
    // 1 is a failure the tool reported; wrong arguments would give 2.
    EXPECT_EQ(code, 1) << c.name << ": " << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // Matching by prefix also catches the temporary "out.cpp.tmp-<pid>" that the tool writes
      // before renaming.
      EXPECT_FALSE(e.path().filename().string().starts_with("out.cpp")) << c.name << ": " << e.path();
    }
  }
}

}  // namespace
}  // namespace orvane::config
