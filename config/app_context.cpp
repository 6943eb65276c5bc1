/*
 * Builds the launcher's start-up context from constants compiled into the program: configuration,
 * package data, window icon and resolved permissions. `build_app_context` does the assembly, and
 * the other two builders lead to it. A bad icon is tolerated and leaves the context without that
 * image, while built-in permissions that do not resolve end the build with an exception.
 * `plugin_config` turns the finished configuration into the JSON layout keyed by plugin name.
 */
#include "config/app_context.h"

#include <algorithm>
#include <stdexcept>

#include "config/own_thread.h"
#include "core/error_codes.h"

namespace orvane::config {

namespace {

constexpr auto kParsedVersion = parse_version(kVersion);
// Checked at compile time, so `build_app_context` can dereference the parsed version without a
// test.
static_assert(kParsedVersion.has_value(), "the built-in version must be MAJOR.MINOR.PATCH");

// The update feed: the web service first, then the download host.
constexpr std::string_view kUpdateEndpoints[] = {
    "https://api.orvane.app/api/launcher/{{target}}/{{arch}}/{{current_version}}",
    "https://dl.orvane.app/releases/launcher/latest.json",
};

// The release key's public half, as base64 of its two-line minisign key file.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUU2RjY3NjZGNjQ1RUJFQgpSV1RyNjBYMlptZHZYa3d1"
    "NUN4cmZ1R2pvWUFtVDIvUENaU3FWcUZIMDZXeVh1MytmTnVXV0d1WQo=";

constexpr std::string_view kDescription = "Installs, updates and starts the applications of the orvane suite";

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.url = std::string(kStartPage);
  w.title = std::string(kProductName);
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 600;
  w.center = true;
  w.visible = false;  // set-up shows it unless the launcher starts in the background
  return w;
}

AppConfig make_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.windows.push_back(main_window_config());
  c.deep_link.desktop_schemes = {std::string(kDeepLinkScheme)};
  c.updater.endpoints.assign(std::begin(kUpdateEndpoints), std::end(kUpdateEndpoints));
  c.updater.pubkey = std::string(kUpdatePublicKey);
  c.updater.install_mode = "passive";
  return c;
}

// `rows` counts complete rows, so a short bitmap reads like "icon mask bitmap: 31 of 32 rows
// read".
std::string rows_error(std::string_view which, std::size_t rows, std::uint32_t height) {
  return "icon " + std::string(which) + " bitmap: " + std::to_string(rows) + " of " + std::to_string(height) +
         " rows read";
}

}  // namespace

nlohmann::json plugin_config(const AppConfig& config) {
  return nlohmann::json{
      {"deep-link", {{"desktop", {{"schemes", config.deep_link.desktop_schemes}}}}},
      {"updater",
       {{"endpoints", config.updater.endpoints},
        {"pubkey", config.updater.pubkey},
        {"windows", {{"installMode", config.updater.install_mode}}}}},
  };
}

// Turns four-byte BGRA pixels into RGBA. Alpha comes from the colour bitmap unless it is zero
// throughout, in which case the mask supplies it.
Result<RgbaImage> icon_to_rgba(const IconBitmaps& icon) {
  if (icon.color.empty()) return fail(codes::kSystem, "monochrome icons are not supported");
  // Widened before multiplying, so a large width cannot wrap in 32 bits.
  const std::size_t row_bytes = std::size_t{icon.width} * 4;
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  if (row_bytes == 0 || icon.height == 0) return fail(codes::kSystem, "icon has no pixels");
  // Division drops an incomplete last row: at width 32 a row is 128 bytes, so 4000 bytes give 31
  // rows and a height of 32 is refused. Passing this check keeps the copy below inside the buffer;
  // surplus bytes are ignored.
  if (icon.color.size() / row_bytes < icon.height) {
    return fail(codes::kSystem, rows_error("colour", icon.color.size() / row_bytes, icon.height));
  }

  RgbaImage image{icon.width, icon.height, {icon.color.begin(), icon.color.begin() + pixels * 4}};
  auto& px = image.rgba;
  bool all_transparent = true;
  for (std::size_t i = 0; i < pixels && all_transparent; ++i) all_transparent = px[i * 4 + 3] == 0;
  if (all_transparent) {
    // Icons without an alpha channel keep their transparency in the mask.
    if (icon.mask.size() / row_bytes < icon.height) {
      return fail(codes::kSystem, rows_error("mask", icon.mask.size() / row_bytes, icon.height));
    }
    // The mask also has four bytes per pixel, of which the first decides: 0 makes the pixel
    // opaque, anything else transparent.
    for (std::size_t i = 0; i < pixels; ++i) px[i * 4 + 3] = icon.mask[i * 4] == 0 ? 255 : 0;
  }
  // Swaps blue and red; green and alpha already sit where RGBA wants them.
  for (std::size_t i = 0; i < pixels; ++i) std::swap(px[i * 4], px[i * 4 + 2]);
  return image;
}

// Requires a window labelled `kMainWindowLabel` in `config.windows`, since the search result is
// dereferenced unchecked. The reference points into this context and must not outlive it.
const WindowConfig& AppContext::main_window() const {
  auto it = std::find_if(config.windows.begin(), config.windows.end(),
                         [](const WindowConfig& w) { return w.label == kMainWindowLabel; });
  return *it;  // the built-in configuration always declares it
}

AppContext build_app_context(AssetTable assets, const IconSource& icon) {
  AppContext ctx;
  ctx.config = make_config();
  ctx.assets = assets;
  if (icon) {
    if (auto bitmaps = icon()) {
      if (auto image = icon_to_rgba(*bitmaps)) ctx.default_window_icon = std::move(*image);
    }
  }
  ctx.package =
      PackageInfo{std::string(kProductName), *kParsedVersion, "", std::string(kDescription), std::string(kPackageName)};
  ctx.permission_catalogue = permission_catalogue();
  const Capability capability = interface_capability();
  // Resolving reads the catalogue stored in `ctx`, so that must be filled first. The span views
  // the local `capability` without copying it.
  auto table = resolve_capabilities(ctx.permission_catalogue, std::span(&capability, 1));
  // Both inputs are built in, so a failure here is a programming error, not a condition callers
  // can recover from.
  if (!table) throw std::logic_error("built-in permissions: " + table.error().display());
  ctx.permissions = std::move(*table);
  return ctx;
}

AppContext build_configuration() { return build_app_context(embedded_assets()); }

Result<AppContext> build_configuration_on_own_thread() {
  return call_on_own_thread([] { return build_configuration(); });
}

}  // namespace orvane::config
