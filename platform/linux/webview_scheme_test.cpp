/*
 * Checks the address rules with tables of cases, then sends whole requests through answer_request,
 * first against a table of one file and then against the embedded interface. OneFileTable
 * compresses its content with Brotli, so a body that equals the original text shows that the
 * lookup also decompresses. The misses check the body and content type as well as the status,
 * because each kind of failure must look the same.
 */
#include "platform/linux/webview_scheme.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace orvane::platform::gtk {
namespace {

// A table of one file: with one entry every path hashes to it, so the lookup is decided by
// the path comparison alone.
struct OneFileTable {
  explicit OneFileTable(std::string path, std::string content, std::string content_type)
      : path_(std::move(path)), type_(std::move(content_type)) {
    // `size` is first the room available and then, after the call below, the compressed length,
    // which is why the body is resized twice.
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
    body_.resize(size);
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                      content.size(), reinterpret_cast<const uint8_t*>(content.data()), &size,
                                      reinterpret_cast<uint8_t*>(body_.data())));
    body_.resize(size);
    // Filled in after the last resize; an entry made earlier would describe the body at its old
    // length.
    entries_[0] = config::AssetEntry{path_, type_, body_};
  }

  config::AssetTable table() const { return config::AssetTable{1, displacements_, entries_, {}}; }

 private:
  std::string path_;
  std::string type_;
  std::string body_;
  std::array<config::AssetDisplacement, 1> displacements_{{{0, 0}}};
  std::array<config::AssetEntry, 1> entries_{};
};

std::string text_of(const SchemeAnswer& a) { return std::string(a.body.begin(), a.body.end()); }

TEST(WebviewScheme, FixedAddresses) {
  EXPECT_EQ(start_address(), "orvane-ui://app/index.html");
  EXPECT_EQ(quick_panel_address(), "orvane-ui://app/index.html#/tray-panel");
  // The fixed addresses must pass the navigation rule themselves, or a web view could not show its
  // own start page.
  EXPECT_TRUE(is_interface_address(start_address()));
  EXPECT_TRUE(is_interface_address(quick_panel_address()));
}

TEST(WebviewScheme, OnlyTheInterfaceHostOfTheInterfaceSchemeIsAnInterfaceAddress) {
  struct Case {
    const char* uri;
    bool ours;
  };
  const Case cases[] = {
      {"orvane-ui://app/index.html", true},
      {"ORVANE-UI://APP/index.html?x=1#/y", true},
      {"orvane-ui://app", true},
      {"orvane-ui://app?q", true},
      {"orvane-ui://other/index.html", false},
      {"orvane-ui://app.evil/index.html", false},
      {"orvane-ui://user@app/index.html", false},
      {"orvane-ui://app:80/index.html", false},
      {"orvane-ui:app/index.html", false},
      {"orvane://app/index.html", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_interface_address(c.uri), c.ours) << c.uri;
}

TEST(WebviewScheme, RequestPathsArePercentDecodedWithoutQueryOrFragment) {
  struct Case {
    const char* path;
    std::optional<std::string> decoded;
  };
  // Whichever of '?' and '#' comes first ends the path, as "/a#b?c" shows. Hexadecimal digits work
  // in either case, and an escaped slash becomes a real one. "?only=query" is empty after the cut
  // and is refused like "".
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/index.html?v=3#top", "/index.html"},
      {"/a#b?c", "/a"},
      {"/assets/%E1%BA%A3nh%20m%E1%BA%ABu.js", "/assets/ảnh mẫu.js"},
      {"/x%2fy%2F", "/x/y/"},
      {"/100%25", "/100%"},
      {"/bad%zz", std::nullopt},
      {"/cut%4", std::nullopt},
      {"/cut%", std::nullopt},
      {"/nul%00.js", std::nullopt},
      {"index.html", std::nullopt},
      {"", std::nullopt},
      {"?only=query", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_request_path(c.path), c.decoded) << c.path;
}

TEST(WebviewScheme, ServesTableFilesAndAnswers404ForEverythingElse) {
  const OneFileTable files("/assets/ảnh mẫu.js", "export const x = 1;\n", "text/javascript");
  const auto table = files.table();

  // The escapes %E1%BA%A3 become the three UTF-8 bytes of "ả" and %20 a blank, and "?v=1#frag" is
  // dropped, which leaves the path stored above.
  const auto hit = answer_request(table, "orvane-ui://app/assets/%E1%BA%A3nh%20m%E1%BA%ABu.js?v=1#frag");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.content_type, "text/javascript");
  EXPECT_EQ(text_of(hit), "export const x = 1;\n");

  // The first miss differs from the stored path only in the case of its extension: paths are
  // compared exactly, unlike scheme and host. The others fail on a malformed escape, the host, the
  // scheme, a missing path and text that is no address.
  for (const char* miss : {"orvane-ui://app/assets/ảnh mẫu.JS", "orvane-ui://app/assets/%E1%BA%A3nh%zz.js",
                           "orvane-ui://other/assets/%E1%BA%A3nh%20m%E1%BA%ABu.js",
                           "https://app/assets/%E1%BA%A3nh%20m%E1%BA%ABu.js", "orvane-ui://app", "not a uri"}) {
    const auto answer = answer_request(table, miss);
    EXPECT_EQ(answer.status, 404) << miss;
    EXPECT_EQ(answer.content_type, "text/plain") << miss;
    EXPECT_EQ(text_of(answer), "not found") << miss;
  }
}

TEST(WebviewScheme, EmbeddedInterfaceServesItsStartPage) {
  const auto page = answer_request(config::embedded_assets(), start_address());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  // The first-draw script looks this element up by its id; without it, that script would skip its
  // wait for content.
  EXPECT_NE(text_of(page).find("id=\"root\""), std::string::npos);
}

}  // namespace
}  // namespace orvane::platform::gtk
