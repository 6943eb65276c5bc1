#include "shell/tray_icon.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Pixel at(const TrayImage& image, int x, int y) {
  const std::uint8_t* p = image.data() + 128 * y + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// The blend written out once more by hand, for the expected values below.
Pixel blended(Pixel old, Rgb colour, float c) {
  if (c <= 0) return old;
  c = std::min(c, 1.0f);
  const float a = old.a / 255.0f;
  const float alpha = (1 - c) * a + c;
  auto channel = [&](int o, int n) {
    return int(std::lround(std::clamp((o / 255.0f * a * (1 - c) + n / 255.0f * c) / alpha * 255.0f, 0.0f, 255.0f)));
  };
  return {channel(old.r, colour.r), channel(old.g, colour.g), channel(old.b, colour.b),
          int(std::lround(alpha * 255.0f))};
}

float centre_distance(int x, int y) {
  const float dx = x + 0.5f - 24.0f;
  const float dy = y + 0.5f - 24.0f;
  return std::sqrt(dx * dx + dy * dy);
}

// A pixel of a badge of `colour` that no symbol touches: the white disc, then the coloured one.
Pixel badge_only(int x, int y, Rgb colour) {
  const Pixel base = at(tray_base_image(), x, y);
  const Pixel white = blended(base, kWhite, 8.0f - centre_distance(x, y) + 0.5f);
  return blended(white, colour, 6.8f - centre_distance(x, y) + 0.5f);
}

TEST(TrayIconBlend, CoverageZeroKeepsThePixelAndFullCoverageTakesTheColour) {
  TrayImage image(kTrayIconBytes, 0);
  image[0] = 10, image[1] = 20, image[2] = 30, image[3] = 40;
  blend_pixel(image, 0, 0, kUnreadColour, 0.0f);
  blend_pixel(image, 0, 0, kUnreadColour, -3.0f);
  EXPECT_EQ(at(image, 0, 0), (Pixel{10, 20, 30, 40}));

  for (int alpha : {0, 1, 128, 255}) {
    image[3] = static_cast<std::uint8_t>(alpha);
    blend_pixel(image, 0, 0, kUpdatesColour, 2.5f);
    EXPECT_EQ(at(image, 0, 0), (Pixel{249, 115, 22, 255})) << "alpha " << alpha;
  }

  // Half coverage over a transparent pixel: the colour at half alpha (straight alpha).
  TrayImage clear(kTrayIconBytes, 0);
  blend_pixel(clear, 5, 5, kAttentionColour, 0.5f);
  EXPECT_EQ(at(clear, 5, 5), (Pixel{220, 38, 38, 128}));
  // Half white over opaque black.
  TrayImage black(kTrayIconBytes, 0);
  black[128 * 2 + 4 * 3 + 3] = 255;
  blend_pixel(black, 3, 2, kWhite, 0.5f);
  EXPECT_EQ(at(black, 3, 2), (Pixel{128, 128, 128, 255}));

  // Outside the image: nothing is written anywhere.
  TrayImage untouched(kTrayIconBytes, 7);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {0, -1}, {32, 0}, {0, 32}}) {
    blend_pixel(untouched, x, y, kWhite, 1.0f);
  }
  EXPECT_EQ(untouched, TrayImage(kTrayIconBytes, 7));
}

TEST(TrayIcon, KindNoneWithoutPauseIsTheLogoByteForByte) {
  ASSERT_EQ(tray_base_image().size(), kTrayIconBytes);
  EXPECT_EQ(draw_tray_icon(0, 0, false), tray_base_image());
  EXPECT_EQ(draw_tray_icon(0, 12345, false), tray_base_image());
}

TEST(TrayIcon, BadgesHaveAWhiteRingAndTheKindsColour) {
  struct Case {
    int kind;
    Rgb colour;
  };
  for (const Case& c : {Case{1, kUnreadColour}, Case{2, kUpdatesColour}, Case{3, kOfflineColour},
                        Case{4, kAttentionColour}, Case{9, kUnreadColour}}) {
    const TrayImage image = draw_tray_icon(c.kind, 0, false);
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    // On the ring (distance 7.5 from the centre: only the white disc covers it fully).
    EXPECT_EQ(at(image, 31, 24), badge_only(31, 24, c.colour));
    EXPECT_EQ(at(image, 24, 16), badge_only(24, 16, c.colour));
    // The badge's edge, partly covered.
    EXPECT_EQ(at(image, 24, 31), badge_only(24, 31, c.colour));
    // Inside the badge, away from every symbol.
    EXPECT_EQ(at(image, 19, 24), badge_only(19, 24, c.colour));
    // Beyond the badge and outside the paused sign: the logo.
    EXPECT_EQ(at(image, 10, 20), at(tray_base_image(), 10, 20));
  }
}

TEST(TrayIcon, UnreadDigitsAndNinePlus) {
  // Count 7: a 6 x 10 digit at (21, 19); its set pixels are white, the others badge colour.
  const TrayImage seven = draw_tray_icon(1, 7, false);
  const auto& glyph = kGlyphs[7];
  for (int y = 19; y < 29; ++y) {
    for (int x = 21; x < 27; ++x) {
      const bool set = glyph[(y - 19) / 2] & (4 >> ((x - 21) / 2));
      const Pixel expected =
          set ? blended(badge_only(x, y, kUnreadColour), kWhite, 1.0f) : badge_only(x, y, kUnreadColour);
      ASSERT_EQ(at(seven, x, y), expected) << x << "," << y;
    }
  }
  EXPECT_EQ(at(seven, 21, 19), (Pixel{255, 255, 255, 255}));        // top-left pixel of the 7
  EXPECT_EQ(at(seven, 21, 21), badge_only(21, 21, kUnreadColour));  // ..# : left column clear

  // Every single digit differs from every other.
  for (std::uint32_t a = 1; a <= 9; ++a) {
    for (std::uint32_t b = a + 1; b <= 9; ++b) EXPECT_NE(draw_tray_icon(1, a, false), draw_tray_icon(1, b, false));
  }

  // 10 and above: 9 at x 19 and 20, + at x 24 and 25, scale 1, row 21.
  const TrayImage many = draw_tray_icon(1, 10, false);
  EXPECT_EQ(many, draw_tray_icon(1, 4000000, false));
  EXPECT_NE(many, draw_tray_icon(1, 9, false));
  auto white = [&](int x, int y) { return at(many, x, y) == Pixel{255, 255, 255, 255}; };
  // Row 0 of "9" (###) drawn at 19 and 20 covers x 19..22.
  for (int x = 19; x <= 22; ++x) EXPECT_TRUE(white(x, 21)) << x;
  // Row 1 of "9" (#.#): columns 0 and 2 at both offsets: 19, 21, 20, 22 -> all white.
  // Row 3 (..#): only x 21 and 22.
  EXPECT_FALSE(white(19, 24));
  EXPECT_FALSE(white(20, 24));
  EXPECT_TRUE(white(21, 24));
  EXPECT_TRUE(white(22, 24));
  // "+": row 2 (###) at 24 and 25 covers 24..27; row 0 is empty.
  for (int x = 24; x <= 27; ++x) EXPECT_TRUE(white(x, 23)) << x;
  EXPECT_FALSE(white(24, 21));
  EXPECT_TRUE(white(25, 22));
  EXPECT_TRUE(white(26, 22));
  EXPECT_FALSE(white(27, 22));

  // Count 0: the badge without a glyph.
  const TrayImage none = draw_tray_icon(1, 0, false);
  EXPECT_EQ(at(none, 24, 24), badge_only(24, 24, kUnreadColour));
  EXPECT_EQ(at(none, 21, 19), badge_only(21, 19, kUnreadColour));
}

TEST(TrayIcon, SymbolsOfUpdatesOfflineAndAttention) {
  // The arrow's shaft runs along x = 24 from y 20.4 to 27.6 with half width 1.05.
  const TrayImage updates = draw_tray_icon(2, 0, false);
  const Pixel shaft_edge = blended(badge_only(22, 25, kUpdatesColour), kWhite, 0.5f - (1.5f - 1.05f));
  EXPECT_EQ(at(updates, 22, 25), shaft_edge);
  EXPECT_NE(shaft_edge, badge_only(22, 25, kUpdatesColour));
  EXPECT_EQ(at(updates, 24, 25), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(updates, 20, 27), badge_only(20, 27, kUpdatesColour));

  // The slash: on the diagonal, inside the disc of 5.2, it is white; across it, the badge.
  const TrayImage offline = draw_tray_icon(3, 0, false);
  EXPECT_EQ(at(offline, 21, 21), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(offline, 26, 26), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(offline, 21, 26), badge_only(21, 26, kOfflineColour));
  // Near 5.2 on the diagonal the disc cuts the slash's end: partly covered.
  const float d = centre_distance(27, 27) - 5.2f;
  EXPECT_EQ(at(offline, 27, 27), blended(badge_only(27, 27, kOfflineColour), kWhite, 0.5f - d));
  EXPECT_EQ(at(offline, 28, 28), badge_only(28, 28, kOfflineColour));

  // "!": column 1 of rows 0-2 and 4, scale 2, from (21, 19).
  const TrayImage bang = draw_tray_icon(4, 0, false);
  EXPECT_EQ(at(bang, 23, 19), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(bang, 24, 24), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(bang, 23, 25), badge_only(23, 25, kAttentionColour));  // row 3 is empty
  EXPECT_EQ(at(bang, 23, 27), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(at(bang, 21, 19), badge_only(21, 19, kAttentionColour));
}

TEST(TrayIcon, PausedSignTopLeftNeverMeetsTheBadge) {
  const TrayImage paused = draw_tray_icon(0, 0, true);
  const TrayImage& base = tray_base_image();
  // The box's centre region between the bars: the box colour, fully covered.
  EXPECT_EQ(at(paused, 6, 3), blended(at(base, 6, 3), kPausedBoxColour, 1.0f));
  // A bar pixel: box colour, then white.
  EXPECT_EQ(at(paused, 4, 6), blended(blended(at(base, 4, 6), kPausedBoxColour, 1.0f), kWhite, 1.0f));
  // The box's rounded corner at (1, 1): distance from the corner circle.
  {
    const float qx = std::fabs(1.5f - 6.5f) - 3.5f;
    const float qy = qx;
    const float dist = std::sqrt(qx * qx + qy * qy) - 2.0f;
    EXPECT_EQ(at(paused, 1, 1), blended(at(base, 1, 1), kPausedBoxColour, 0.5f - dist));
  }
  // Outside the box the logo stays.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{13, 6}, {6, 13}, {20, 20}, {31, 31}}) {
    EXPECT_EQ(at(paused, x, y), at(base, x, y)) << x << "," << y;
  }

  // Paused and updates: each pixel carries only one of the two.
  const TrayImage both = draw_tray_icon(2, 0, true);
  const TrayImage updates = draw_tray_icon(2, 0, false);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const bool in_pause = at(paused, x, y) != at(base, x, y);
      const bool in_badge = at(updates, x, y) != at(base, x, y);
      ASSERT_FALSE(in_pause && in_badge) << x << "," << y;
      ASSERT_EQ(at(both, x, y), in_pause ? at(paused, x, y) : at(updates, x, y)) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace orvane::shell
