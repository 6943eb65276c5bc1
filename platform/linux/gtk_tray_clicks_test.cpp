/*
 * Checks TrayClickReader by feeding it sequences of button events and comparing a written trace of
 * events and clicks with the expected one. The trace shows not only which clicks came out but at
 * which event, which is the point of the rules for press and release. Needs no display or GTK main
 * loop.
 */
#include "platform/linux/gtk_tray_clicks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::platform::gtk {
namespace {

using E = ButtonEvent;

// One button event, in the form that read() takes it.
struct Step {
  E event;
  unsigned button;
};

// Each step as "v" (press), "2" (double press), "3" (triple press) or "^" (release), followed
// by the click it completed in brackets.
std::string clicks_of(const std::vector<Step>& steps) {
  constexpr const char* kEvents[] = {"v", "2", "3", "^"};                           // in the order of ButtonEvent
  constexpr const char* kClicks[] = {"[left]", "[right]", "[middle]", "[double]"};  // of TrayClick
  // A new reader for each sequence, so no button state leaks from one case into the next.
  TrayClickReader reader;
  std::string out;
  for (const auto& step : steps) {
    out += kEvents[static_cast<int>(step.event)];
    // The enum values index the tables, so a new or reordered enumerator needs the same change
    // there.
    if (auto click = reader.read(step.event, step.button)) out += kClicks[static_cast<int>(*click)];
  }
  return out;
}

TEST(TrayClickReader, LeftActsOnReleaseOthersOnPress) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string clicks;
  };
  // In the double-click case the second plain press still comes before the double press, as GDK
  // sends both. The double press moves the reader out of its pressed state, so the last release
  // adds only "^".
  const Case cases[] = {
      {"a press alone is no click", {{E::press, 1}}, "v"},
      {"a left click on its release", {{E::press, 1}, {E::release, 1}}, "v^[left]"},
      {"a double-click: its second press is the double, its last release nothing",
       {{E::press, 1}, {E::release, 1}, {E::press, 1}, {E::double_press, 1}, {E::release, 1}},
       "v^[left]v2[double]^"},
      {"a triple press adds nothing",
       {{E::press, 1},
        {E::release, 1},
        {E::press, 1},
        {E::double_press, 1},
        {E::release, 1},
        {E::press, 1},
        {E::triple_press, 1},
        {E::release, 1}},
       "v^[left]v2[double]^v3^"},
      {"a click after a double-click clicks again",
       {{E::press, 1}, {E::double_press, 1}, {E::release, 1}, {E::press, 1}, {E::release, 1}},
       "v2[double]^v^[left]"},
      {"a release of a press made elsewhere", {{E::release, 1}}, "^"},
      {"right and middle on their press",
       {{E::press, 3}, {E::release, 3}, {E::press, 2}, {E::release, 2}},
       "v[right]^v[middle]^"},
      {"other buttons", {{E::press, 8}, {E::release, 8}}, "v^"},
  };
  // The description is printed on a failure to tell which case broke, and the remaining cases
  // still run.
  for (const auto& c : cases) EXPECT_EQ(clicks_of(c.steps), c.clicks) << c.what;
}

}  // namespace
}  // namespace orvane::platform::gtk
