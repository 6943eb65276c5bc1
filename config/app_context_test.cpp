/*
 * Pins the launcher's built-in configuration to literal values, so a changed setting has to be
 * matched here. Several cases build the complete context and inspect its fields or the plug-in
 * JSON made from it. Others feed parse_version and icon_to_rgba small tables of good and bad
 * input, or give build_app_context a lambda in place of the desktop's icon. The cases share no
 * state; each builds what it examines.
 */
#include "config/app_context.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace orvane::config {
// Declared outside the unnamed namespace because the generated source defines it in
// orvane::config; inside, it would name a different function and fail to link.
AssetTable fixture_assets();  // generated from testdata/dist

namespace {

// EVP_DecodeBlock writes whole groups of three bytes and counts padding as zero bytes, so one byte
// per "=" is cut off afterwards. "QUI=" gives n = 3, less 1, leaving "AB". Input it rejects yields
// an empty string, which the callers' size and newline checks then catch.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

TEST(AppContextTest, IdentityAndMainWindowDeclaration) {
  const AppContext ctx = build_configuration();
  EXPECT_EQ(ctx.config.identifier, "app.orvane.launcher");
  EXPECT_EQ(ctx.config.version, ORVANE_PROJECT_VERSION);  // the build's version and the program's agree
  // A literal, unlike the text compared above, so a version bump in the build must be followed
  // here.
  EXPECT_EQ(ctx.package.version, (Version{0, 1, 9}));
  EXPECT_EQ(ctx.package.package_name, "orvane-launcher");
  EXPECT_FALSE(ctx.config.content_security_policy);

  // The quick panel is created in code, so it must not show up among the declared windows.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);  // shown by set-up unless started in the background
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "orvane");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280.0, 800.0));
  EXPECT_EQ(w.min_width, 960.0);
  EXPECT_EQ(w.min_height, 600.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.resizable && w.maximizable && w.decorations && w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled);

  // The interface it serves is the one compiled in, and its calls are checked against the table.
  EXPECT_TRUE(ctx.assets.get("/" + w.url));
  // Counts the whole table: adding or dropping an entry changes this number.
  EXPECT_EQ(ctx.permissions.size(), 92u);
  EXPECT_TRUE(check_command(ctx.permissions, "plugin:event|listen", w.label, PageOrigin::Own));
}

TEST(AppContextTest, PluginConfiguration) {
  const AppContext ctx = build_configuration();
  const auto plugins = plugin_config(ctx.config);
  EXPECT_EQ(plugins.size(), 2u);
  // Comparing the compact dump, not single fields, also rules out extra keys.
  EXPECT_EQ(plugins["deep-link"].dump(), R"({"desktop":{"schemes":["orvane"]}})");
  // Deep links are recognised by this prefix among the start's arguments.
  EXPECT_EQ(plugins["deep-link"]["desktop"]["schemes"][0].get<std::string>() + "://", "orvane://");

  const auto& updater = plugins["updater"];
  EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
  // Must hold before the indexing below, since operator[] on a const JSON array does no range
  // check.
  ASSERT_EQ(updater["endpoints"].size(), 2u);
  // Position matters: endpoints are tried in order, so the templated address has to come before
  // the fixed file.
  const auto first = updater["endpoints"][0].get<std::string>();
  const auto second = updater["endpoints"][1].get<std::string>();
  EXPECT_TRUE(first.starts_with("https://")) << first;
  EXPECT_TRUE(first.ends_with("/api/launcher/{{target}}/{{arch}}/{{current_version}}")) << first;
  EXPECT_TRUE(second.starts_with("https://")) << second;
  EXPECT_TRUE(second.ends_with("/releases/launcher/latest.json")) << second;
  EXPECT_EQ(updater["pubkey"], ctx.config.updater.pubkey);
}

TEST(AppContextTest, UpdateKeyIsAWellFormedMinisignPublicKey) {
  // Binding the reference to a member of the temporary keeps the whole context alive until the
  // test ends.
  const std::string& pubkey = build_configuration().config.updater.pubkey;
  // The length follows from the decoded file: a 39-character prefix, 16 hex digits, a newline, 56
  // characters of Base64 for the 42 key bytes and a final newline make 113 bytes, or 38 groups of
  // four characters, 152 in all.
  ASSERT_EQ(pubkey.size(), 152u);
  const std::string file = base64_decode(pubkey);
  const auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file.substr(0, newline);
  const std::string key_line = file.substr(newline + 1);
  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix)) << comment;
  ASSERT_TRUE(key_line.ends_with("\n"));

  const std::string key = base64_decode(key_line.substr(0, key_line.size() - 1));
  ASSERT_EQ(key.size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::uint64_t id = 0;
  // The id is stored least significant byte first, so the loop runs from key[9] down to key[2].
  // Bytes 01 00 00 00 00 00 00 00 give 1, printed as 0000000000000001.
  for (int i = 7; i >= 0; --i) id = id << 8 | static_cast<unsigned char>(key[2 + static_cast<std::size_t>(i)]);
  // Sixteen digits and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  EXPECT_EQ(comment.substr(prefix.size()), hex);
}

TEST(AppContextTest, VersionTexts) {
  struct Case {
    std::string_view text;
    std::optional<Version> version;
  };
  for (const auto& c : {Case{"0.1.9", Version{0, 1, 9}}, Case{"10.20.30", Version{10, 20, 30}},
                        Case{"0.1", std::nullopt}, Case{"0.1.9.1", std::nullopt}, Case{"01.1.9", std::nullopt},
                        Case{"0.1.9-beta", std::nullopt}, Case{"0..9", std::nullopt}, Case{"", std::nullopt},
                        Case{"v0.1.9", std::nullopt}, Case{"0.1.99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_version(c.text), c.version) << c.text;
  }
}

TEST(AppContextTest, IconBitmapsBecomeRgba) {
  // 2 x 1 pixels, blue-green-red-alpha.
  const std::vector<std::uint8_t> opaque = {1, 2, 3, 255, 4, 5, 6, 128};
  // Alpha 0 in both pixels is what makes the conversion turn to the mask.
  const std::vector<std::uint8_t> no_alpha = {1, 2, 3, 0, 4, 5, 6, 0};
  const std::vector<std::uint8_t> mask = {0, 9, 9, 9, 255, 9, 9, 9};  // first pixel opaque

  // An empty mask is accepted here because the colour bitmap has non-zero alpha. Red and blue
  // change places and alpha is kept, even the partial 128.
  auto plain = icon_to_rgba({2, 1, opaque, {}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 128}));

  auto masked = icon_to_rgba({2, 1, no_alpha, mask});
  ASSERT_TRUE(masked) << masked.error();
  // Mask bytes 0 and 255 at the start of each pixel become alpha 255 and 0; the 9s are ignored.
  EXPECT_EQ(masked->rgba, (std::vector<std::uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));

  struct Bad {
    IconBitmaps icon;
    std::string message;
  };
  // A row is 2 x 4 = 8 bytes, so the 8 bytes of `opaque` fill just one of two rows in the second
  // case. The third fails only because its all-zero alpha makes the mask necessary.
  for (const auto& b : {Bad{{2, 1, {}, mask}, "monochrome icons are not supported"},
                        Bad{{2, 2, opaque, {}}, "icon colour bitmap: 1 of 2 rows read"},
                        Bad{{2, 1, no_alpha, {}}, "icon mask bitmap: 0 of 1 rows read"}}) {
    auto r = icon_to_rgba(b.icon);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message, b.message);
  }
}

TEST(AppContextTest, DefaultIconOnlyWhenTheSourceGivesAUsableOne) {
  const AssetTable assets = fixture_assets();
  EXPECT_FALSE(build_app_context(assets).default_window_icon);
  EXPECT_FALSE(build_app_context(assets, [] { return std::optional<IconBitmaps>(); }).default_window_icon);
  // An empty colour bitmap fails to convert; the context is still built, just without an icon.
  EXPECT_FALSE(build_app_context(assets, [] { return std::optional(IconBitmaps{1, 1, {}, {}}); }).default_window_icon);
  auto ctx = build_app_context(assets, [] { return std::optional(IconBitmaps{1, 1, {10, 20, 30, 255}, {}}); });
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(*ctx.default_window_icon, (RgbaImage{1, 1, {30, 20, 10, 255}}));
  // The table handed in is the one served.
  EXPECT_TRUE(ctx.assets.get("/assets/index-Ab3_x-9Z.js"));
}

TEST(AppContextTest, BuildsOnItsOwnThread) {
  auto ctx = build_configuration_on_own_thread();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->config.identifier, "app.orvane.launcher");
  // Read after the building thread has ended, which works because the table's views refer to data
  // that lives for the whole process.
  EXPECT_TRUE(ctx->assets.get("/index.html"));
}

}  // namespace
}  // namespace orvane::config
