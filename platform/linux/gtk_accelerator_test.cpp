#include "platform/linux/gtk_accelerator.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

namespace orvane::platform::gtk {
namespace {

TEST(GtkAccelerator, CombinationTextBecomesAcceleratorGtkParses) {
  struct Case {
    const char* text;
    const char* gtk;
  };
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
    ASSERT_TRUE(gtk) << c.text;
    EXPECT_EQ(*gtk, c.gtk) << c.text;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk->c_str(), &key, &mods);
    EXPECT_NE(key, 0u) << *gtk;
  }
}

TEST(GtkAccelerator, TextThatNamesNoSingleKeyIsRefused) {
  for (const char* text : {"", "Ctrl+Alt", "Ctrl+", "+A", "Ctrl++A", "Ctrl+Hyper+A", "Ctrl+A+B", "F0", "F25",
                           "F01", "Ctrl+KeyAB", "Ctrl+Digit10", "Ctrl+Numpad", "Ctrl+Ä"}) {
    EXPECT_EQ(to_gtk_accelerator(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace orvane::platform::gtk
