// The tray icon's picture: the built-in logo with a paused sign and a state badge, drawn as
// anti-aliased shapes in 32-bit floating point. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orvane::shell {

inline constexpr int kTrayIconSize = 32;
inline constexpr std::size_t kTrayIconBytes = kTrayIconSize * kTrayIconSize * 4;

// The badge, most urgent state first in the order the tray picks it (attention, updates,
// offline, unread).
enum class TrayIconKind : int { none = 0, unread = 1, updates = 2, offline = 3, attention = 4 };

struct Rgb {
  std::uint8_t r, g, b;
};

inline constexpr Rgb kPausedBoxColour{15, 23, 42};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kUnreadColour{14, 165, 233};
inline constexpr Rgb kUpdatesColour{249, 115, 22};
inline constexpr Rgb kOfflineColour{100, 116, 139};
inline constexpr Rgb kAttentionColour{220, 38, 38};

// Glyph indices into kGlyphs: the digits 0-9, then "+" and "!".
inline constexpr int kGlyphPlus = 10;
inline constexpr int kGlyphBang = 11;
// 3 x 5 glyphs, one byte a row from the top; bit 2 is the left column, bit 0 the right.
inline constexpr std::array<std::array<std::uint8_t, 5>, 12> kGlyphs{{
    {7, 5, 5, 5, 7},
    {2, 6, 2, 2, 7},
    {7, 1, 7, 4, 7},
    {7, 1, 7, 1, 7},
    {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7},
    {7, 4, 7, 5, 7},
    {7, 1, 2, 2, 2},
    {7, 5, 7, 5, 7},
    {7, 5, 7, 1, 7},
    {0, 2, 7, 2, 0},
    {2, 2, 2, 0, 2},
}};

using TrayImage = std::vector<std::uint8_t>;  // kTrayIconBytes, RGBA, rows top to bottom

// The built-in logo (4,096 bytes).
const TrayImage& tray_base_image();

// Blends `colour` with coverage `coverage` into pixel (x, y) with straight alpha; nothing for
// coverage <= 0 or a pixel outside the image.
void blend_pixel(TrayImage& image, int x, int y, Rgb colour, float coverage);

// Draws glyph `glyph` in white with its top-left corner at (x, y), each set bit as a
// scale x scale block.
void draw_glyph(TrayImage& image, int glyph, int x, int y, int scale);

// A fresh picture: the logo, the paused sign when `paused`, and the badge of `kind` (an unknown
// kind is drawn as unread). `unread` is the count the unread badge shows.
TrayImage draw_tray_icon(int kind, std::uint32_t unread, bool paused);

}  // namespace orvane::shell
