/*
 * Checks the hotkey text conversion from two sides: the exact accelerator string for chosen
 * inputs, and whether GTK itself can parse the result. Refusals are checked separately as an empty
 * optional. The last test feeds in a captured list, one combination per line, from the path in
 * ORVANE_CAPTURED_COMBOS, so that macro must be defined at build time.
 */
#include "platform/linux/gtk_accelerator.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <string>

namespace orvane::platform::gtk {
namespace {

TEST(GtkAccelerator, CombinationTextBecomesAcceleratorGtkParses) {
  struct Case {
    const char* text;
    const char* gtk;
  };
  // Spelling, case, blanks and a repeated modifier all collapse to one form: "Ctrl+Ctrl+A" gives
  // "<Control>a". The last entry contains "<", so it takes the unchanged path.
  const Case cases[] = {
      {"Ctrl+Alt+Space", "<Control><Alt>space"},
      {" ctrl + alt + space ", "<Control><Alt>space"},
      {"CONTROL+OPTION+keyq", "<Control><Alt>q"},
      {"Shift+Super+Digit7", "<Shift><Super>7"},
      {"CmdOrCtrl+Meta+F12", "<Control><Super>F12"},
      {"Command+F24", "<Super>F24"},
      {"Alt+Enter", "<Alt>Return"},
      {"Ctrl+Esc", "<Control>Escape"},
      {"Ctrl+PageDown", "<Control>Page_Down"},
      {"Alt+ArrowLeft", "<Alt>Left"},
      {"Alt+Quote", "<Alt>apostrophe"},
      {"Ctrl+Backquote", "<Control>grave"},
      {"Ctrl+Num5", "<Control>KP_5"},
      {"Ctrl+NumpadAdd", "<Control>KP_Add"},
      {"Ctrl+Ctrl+A", "<Control>a"},
      {"F5", "F5"},
      {"<Control><Alt>space", "<Control><Alt>space"},
  };
  for (const auto& c : cases) {
    const auto gtk = to_gtk_accelerator(c.text);
    // Stops the test here, since the lines below dereference the optional.
    ASSERT_TRUE(gtk) << c.text;
    EXPECT_EQ(*gtk, c.gtk) << c.text;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk->c_str(), &key, &mods);
    // GTK reports text it cannot parse by setting the key to zero.
    EXPECT_NE(key, 0u) << *gtk;
  }
}

TEST(GtkAccelerator, TextThatNamesNoSingleKeyIsRefused) {
  // F25 and F0 lie just outside the accepted F1 to F24.
  for (const char* text : {"", "Ctrl+Alt", "Ctrl+", "+A", "Ctrl++A", "Ctrl+Hyper+A", "Ctrl+A+B", "F0", "F25", "F01",
                           "Ctrl+KeyAB", "Ctrl+Digit10", "Ctrl+Numpad", "Ctrl+Ä"}) {
    EXPECT_EQ(to_gtk_accelerator(text), std::nullopt) << text;
  }
}

// Every combination the interface's hotkey dialog can capture is one this parser reads, so the
// dialog never offers a combination that the registration would call invalid.
TEST(GtkAccelerator, ReadsEveryCombinationTheHotkeyDialogProduces) {
  std::ifstream in(ORVANE_CAPTURED_COMBOS);
  ASSERT_TRUE(in) << ORVANE_CAPTURED_COMBOS;
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    ++count;
    const auto gtk = to_gtk_accelerator(line);
    ASSERT_TRUE(gtk) << line;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk->c_str(), &key, &mods);
    EXPECT_NE(key, 0u) << line << " -> " << *gtk;
    // Every captured line must carry all four modifiers; other bits are masked out.
    EXPECT_EQ(mods & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK),
              GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SHIFT_MASK | GDK_SUPER_MASK)
        << line;
  }
  // Without this, an empty or truncated list would pass.
  EXPECT_GT(count, 90);
}

}  // namespace
}  // namespace orvane::platform::gtk
