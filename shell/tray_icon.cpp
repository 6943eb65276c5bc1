/*
 * Paints the picture in layers over a copy of the logo: the paused sign, a white disc, a smaller
 * coloured disc that leaves a ring, then the symbol or glyph. The shape helpers return distances
 * that are negative inside, and coverage is 0.5 minus the distance, so an edge through a pixel's
 * centre covers half of it. Layers blend over earlier ones through blend_pixel, so the call order
 * decides what shows.
 */
#include "shell/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace orvane::shell {
namespace {

constexpr std::array<std::uint8_t, kTrayIconBytes> kLogo{
#include "shell/tray_logo.inc"
};

struct Vec {
  float x, y;
};

float length(float x, float y) { return std::sqrt(x * x + y * y); }

float rounded_box(Vec p, Vec c, Vec h, float r) {
  const float qx = std::fabs(p.x - c.x) - (h.x - r);
  const float qy = std::fabs(p.y - c.y) - (h.y - r);
  return length(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

float capsule(Vec p, Vec a, Vec b, float w) {
  const float bax = b.x - a.x;
  const float bay = b.y - a.y;
  // Clamping t to the segment gives the round ends. a and b must differ, as their squared distance
  // is the divisor.
  const float t = std::clamp(((p.x - a.x) * bax + (p.y - a.y) * bay) / (bax * bax + bay * bay), 0.0f, 1.0f);
  return length(p.x - (a.x + t * bax), p.y - (a.y + t * bay)) - w;
}

// The coverage of the badge disc of `radius` around (24, 24).
float disc_coverage(Vec p, float radius) { return radius - length(p.x - 24.0f, p.y - 24.0f) + 0.5f; }

// One pass over every pixel, blending `colour` with the coverage at the pixel's centre.
void fill(TrayImage& image, Rgb colour, const std::function<float(Vec)>& coverage) {
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      const Vec p{static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f};
      blend_pixel(image, x, y, colour, coverage(p));
    }
  }
}

std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

Rgb badge_colour(TrayIconKind kind) {
  switch (kind) {
    case TrayIconKind::updates:
      return kUpdatesColour;
    case TrayIconKind::offline:
      return kOfflineColour;
    case TrayIconKind::attention:
      return kAttentionColour;
    default:
      return kUnreadColour;
  }
}

}  // namespace

const TrayImage& tray_base_image() {
  static const TrayImage base(kLogo.begin(), kLogo.end());
  return base;
}

void blend_pixel(TrayImage& image, int x, int y, Rgb colour, float coverage) {
  // The negated test turns away a NaN coverage too.
  if (!(coverage > 0.0f) || x < 0 || y < 0 || x >= kTrayIconSize || y >= kTrayIconSize) return;
  const float c = std::min(coverage, 1.0f);
  std::uint8_t* px = image.data() + 128 * y + 4 * x;
  const float a = static_cast<float>(px[3]) / 255.0f;
  const float alpha = (1.0f - c) * a + c;
  const std::uint8_t channels[3] = {colour.r, colour.g, colour.b};
  for (int i = 0; i < 3; ++i) {
    if (alpha > 0.0f) {
      const float old = static_cast<float>(px[i]) / 255.0f;
      const float add = static_cast<float>(channels[i]) / 255.0f;
      // Dividing by alpha keeps the stored colour unweighted: 220 at half coverage over a clear
      // pixel gives 110 / 0.5 = 220, with alpha 128.
      px[i] = to_byte((old * a * (1.0f - c) + add * c) / alpha * 255.0f);
    } else {
      px[i] = 0;
    }
  }
  px[3] = to_byte(alpha * 255.0f);
}

void draw_glyph(TrayImage& image, int glyph, int x, int y, int scale) {
  // at() throws for an index outside the table, including a negative one, which the cast makes
  // huge.
  const auto& rows = kGlyphs.at(static_cast<std::size_t>(glyph));
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 3; ++j) {
      if ((rows[static_cast<std::size_t>(i)] & (4 >> j)) == 0) continue;
      for (int k = 0; k < scale; ++k) {
        for (int l = 0; l < scale; ++l) blend_pixel(image, x + j * scale + l, y + i * scale + k, kWhite, 1.0f);
      }
    }
  }
}

TrayImage draw_tray_icon(int kind_value, std::uint32_t unread, bool paused) {
  TrayImage image = tray_base_image();
  if (paused) {
    fill(image, kPausedBoxColour, [](Vec p) { return 0.5f - rounded_box(p, {6.5f, 6.5f}, {5.5f, 5.5f}, 2.0f); });
    fill(image, kWhite, [](Vec p) {
      // The smaller of two distances joins the shapes, so one pass draws both bars.
      return 0.5f - std::min(rounded_box(p, {4.8f, 6.5f}, {1.0f, 3.5f}, 0.5f),
                             rounded_box(p, {8.2f, 6.5f}, {1.0f, 3.5f}, 0.5f));
    });
  }
  if (kind_value == 0) return image;
  const TrayIconKind kind =
      (kind_value >= 1 && kind_value <= 4) ? static_cast<TrayIconKind>(kind_value) : TrayIconKind::unread;
  fill(image, kWhite, [](Vec p) { return disc_coverage(p, 8.0f); });
  fill(image, badge_colour(kind), [](Vec p) { return disc_coverage(p, 6.8f); });
  switch (kind) {
    case TrayIconKind::updates:
      fill(image, kWhite, [](Vec p) {
        const float shaft = capsule(p, {24.0f, 20.4f}, {24.0f, 27.6f}, 1.05f);
        const float right = capsule(p, {27.2f, 23.6f}, {24.0f, 20.4f}, 1.05f);
        const float left = capsule(p, {20.8f, 23.6f}, {24.0f, 20.4f}, 1.05f);
        return 0.5f - std::min({shaft, right, left});
      });
      break;
    case TrayIconKind::offline:
      fill(image, kWhite, [](Vec p) {
        const float dx = p.x - 24.0f;
        const float dy = p.y - 24.0f;
        // The larger of two distances keeps only the overlap: a band reaching 1.1 to each side of
        // the diagonal, cut off 5.2 from the centre. The factor 0.7071 turns |dx - dy| into the
        // distance from the diagonal.
        return 0.5f - std::max(length(dx, dy) - 5.2f, std::fabs(dx - dy) * 0.7071f - 1.1f);
      });
      break;
    case TrayIconKind::attention:
      draw_glyph(image, kGlyphBang, 21, 19, 2);
      break;
    default:
      if (unread >= 1 && unread <= 9) {
        draw_glyph(image, static_cast<int>(unread), 21, 19, 2);
      } else if (unread >= 10) {
        // Drawing each glyph twice, one pixel apart, thickens its strokes: the 9 fills x 19 to 22
        // and the plus 24 to 27.
        draw_glyph(image, 9, 19, 21, 1);
        draw_glyph(image, 9, 20, 21, 1);
        draw_glyph(image, kGlyphPlus, 24, 21, 1);
        draw_glyph(image, kGlyphPlus, 25, 21, 1);
      }
      break;
  }
  return image;
}

}  // namespace orvane::shell
