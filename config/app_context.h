// AppContext: the launcher's built-in configuration (identity, window declaration, deep-link
// and self-update settings, package information, window icon, embedded interface files and
// interface permissions) as one immutable value; built once at start-up, then read from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/assets.h"
#include "config/permissions.h"
#include "core/error.h"

namespace orvane::config {

inline constexpr std::string_view kProductName = "orvane";
inline constexpr std::string_view kVersion = ORVANE_VERSION;  // the project version in CMakeLists.txt
inline constexpr std::string_view kIdentifier = "app.orvane.launcher";
inline constexpr std::string_view kPackageName = "orvane-launcher";
inline constexpr std::string_view kDeepLinkScheme = "orvane";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kMainWindowLabel = "main";
// Not declared in the configuration (the shell creates it in code), but named by the
// permission table.
inline constexpr std::string_view kQuickPanelLabel = "quick-panel";

// A version of the form MAJOR.MINOR.PATCH.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "0.1.9" -> {0, 1, 9}; nothing for any other form (missing parts, leading zeros, signs,
// pre-release or build suffixes).
constexpr std::optional<Version> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (parts[i] > (UINT64_MAX - 9) / 10) return std::nullopt;
      parts[i] = parts[i] * 10 + static_cast<std::uint64_t>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || (pos - start > 1 && text[start] == '0')) return std::nullopt;
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

// The shell's declaration of one window. Defaults are the shell's own; sizes and positions
// are logical pixels.
struct WindowConfig {
  std::string label;
  bool create = true;  // created while the shell starts
  std::string url;     // page of the embedded interface
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool focus = true;  // takes the focus when shown
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  std::optional<std::string> theme;  // none: follows the desktop's light or dark setting
  std::optional<std::string> background_color;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> parent;
  std::optional<std::string> window_classname;
  std::optional<std::string> additional_browser_args;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;  // none: the build's default
};

// URL schemes registered for the current user whose links reach the launcher.
struct DeepLinkConfig {
  std::vector<std::string> desktop_schemes;
};

// The launcher's own update feed. Endpoints are tried in order; the updater fills in
// "{{target}}", "{{arch}}" and "{{current_version}}".
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Base64 of a two-line minisign public key file; every update package must verify against it.
  std::string pubkey;
  std::string install_mode;  // how the downloaded installer runs: "passive"
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // where the build takes the interface files from
  std::vector<std::string> bundle_icons;
  std::optional<std::string> content_security_policy;  // none: pages are served without one
  std::vector<WindowConfig> windows;
  DeepLinkConfig deep_link;
  UpdaterConfig updater;
};

// The plug-in configuration as the shell reads it:
// {"deep-link": {"desktop": {"schemes": [...]}},
//  "updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}}.
nlohmann::json plugin_config(const AppConfig& config);

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An image of `width` x `height` pixels, 4 bytes each in red, green, blue, alpha order, top
// row first.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

// The program icon as the desktop hands it over: colour and mask bitmaps of 32-bit pixels
// in blue, green, red, alpha order, top row first. A bitmap that could not be read in full
// holds only the rows that were read; an icon without colour has an empty `color`.
struct IconBitmaps {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> color;
  std::vector<std::uint8_t> mask;
};

// The icon as an RGBA image. When every colour pixel has alpha 0 the mask gives the
// transparency (opaque where the mask pixel's first byte is 0). Errors ("E-SYS-003"):
// no colour bitmap ("monochrome icons are not supported"), a colour bitmap, or a needed
// mask, with fewer rows than the icon.
Result<RgbaImage> icon_to_rgba(const IconBitmaps& icon);

// Where the default window icon comes from; nothing when there is none.
using IconSource = std::function<std::optional<IconBitmaps>()>;

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::optional<RgbaImage> default_window_icon;  // none: windows open without an icon
  AssetTable assets;
  PermissionCatalogue permission_catalogue;
  PermissionTable permissions;

  // The declared window labelled "main".
  const WindowConfig& main_window() const;
};

// Assembles the context around an embedded file table. The icon, when a source is given and
// its bitmaps convert, becomes the default window icon; otherwise there is none. Cannot fail
// with the built-in values; an exhausted machine surfaces as an exception.
AppContext build_app_context(AssetTable assets, const IconSource& icon = {});

// The context with the interface compiled into this program.
AppContext build_configuration();

// build_configuration on a thread of its own with an 8 MiB stack, waited for. Errors as
// run_on_own_thread (config/own_thread.h): start-up ends the process with code 101 on either.
Result<AppContext> build_configuration_on_own_thread();

}  // namespace orvane::config
