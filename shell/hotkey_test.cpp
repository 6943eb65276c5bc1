/*
 * Checks how hotkey text becomes a GTK accelerator, and how registration and a key press change
 * the shell, the settings and the state. The fixture's shell records its calls as text and lets a
 * test choose the outcome of a registration or press the key, so no real key grab takes place. The
 * registration test is one sequence: each step starts from the combination and setting the step
 * before it left behind.
 */
#include "shell/hotkey.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/test_log_capture.h"
#include "platform/hotkey_text.h"
#include "shell/test_tray.h"

namespace orvane::shell {
namespace {

using nlohmann::json;
using orvane::testing::TrayTest;

// A table of inputs with the accelerator expected for each, std::nullopt standing for text that
// must be refused.
TEST(HotkeyText, EveryKeyWordOfTheVocabularyAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<std::string> accelerator;
  };
  // Modifiers keep the order they were written in, so "Option+CommandOrControl+KeyZ" gives Alt
  // before Control, and synonyms merge, so four names for Super give one <Super>. Refused are text
  // without a key, with two keys, with an empty part as in "Ctrl++A", and text already in
  // accelerator form.
  const Case cases[] = {
      {"Ctrl+Alt+Space", "<Control><Alt>space"},
      {" ctrl + ALT +  space ", "<Control><Alt>space"},
      {"Option+CommandOrControl+KeyZ", "<Alt><Control>z"},
      {"CmdOrCtrl+Shift+Digit0", "<Control><Shift>0"},
      {"CmdOrControl+CommandOrCtrl+x", "<Control>x"},
      {"Super+Cmd+Command+Meta+F1", "<Super>F1"},
      {"Ctrl+F24", "<Control>F24"},
      {"Ctrl+Enter", "<Control>Return"},
      {"Ctrl+Tab", "<Control>Tab"},
      {"Ctrl+Escape", "<Control>Escape"},
      {"Ctrl+Backspace", "<Control>BackSpace"},
      {"Ctrl+Delete", "<Control>Delete"},
      {"Ctrl+Insert", "<Control>Insert"},
      {"Ctrl+Home", "<Control>Home"},
      {"Ctrl+End", "<Control>End"},
      {"Ctrl+PageUp", "<Control>Page_Up"},
      {"Ctrl+Up", "<Control>Up"},
      {"Ctrl+ArrowDown", "<Control>Down"},
      {"Ctrl+Right", "<Control>Right"},
      {"Ctrl+BracketLeft", "<Control>bracketleft"},
      {"Ctrl+BracketRight", "<Control>bracketright"},
      {"Ctrl+Backslash", "<Control>backslash"},
      {"Ctrl+Comma", "<Control>comma"},
      {"Ctrl+Equal", "<Control>equal"},
      {"Ctrl+Minus", "<Control>minus"},
      {"Ctrl+Period", "<Control>period"},
      {"Ctrl+Semicolon", "<Control>semicolon"},
      {"Ctrl+Slash", "<Control>slash"},
      {"Ctrl+Numpad9", "<Control>KP_9"},
      {"Ctrl+Num0", "<Control>KP_0"},
      {"Ctrl+Alt", std::nullopt},
      {"Ctrl+Banana", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"Ctrl++A", std::nullopt},
      {"", std::nullopt},
      {"F25", std::nullopt},
      {"<Control>space", std::nullopt},
  };
  // The input is streamed into the failure message, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(platform::hotkey_accelerator(c.text), c.accelerator) << c.text;
}

// Log lines are captured for the whole test, so matching(...).back() picks the newest line that
// contains the text.
struct HotkeyTest : ::testing::Test {
  TrayTest t;
  orvane::testing::LogCapture logs;
};

// Accepted, repeated, malformed and refused combinations, in that order.
TEST_F(HotkeyTest, RegistersReplacesAndStoresOnlyWhatTheSystemAccepted) {
  auto answer = t.state.run(platform_register_hotkey(*t.state, " ctrl + alt + space "));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"registered":true,"conflict":false})");
  // Shell and setting both hold the text exactly as typed, spaces and lower case included, not a
  // tidied form.
  EXPECT_EQ(t.shell->hotkey(), " ctrl + alt + space ");
  EXPECT_EQ(get_setting(t.state->store, "quick.hotkey"), " ctrl + alt + space ");

  // The same combination again: unregistered and registered anew.
  t.shell->clear_calls();
  EXPECT_EQ(register_quick_hotkey(*t.state, " ctrl + alt + space "), (HotkeyResult{true, false}));
  // The order matters: the old grab is released before the new one is asked for. The two spaces
  // after "hotkey" are the recorder's separator and the combination's own leading space.
  EXPECT_EQ(t.shell->calls(), (std::vector<std::string>{"unhotkey", "hotkey  ctrl + alt + space "}));

  // Not a combination: nothing unregistered, nothing stored.
  t.shell->clear_calls();
  answer = t.state.run(platform_register_hotkey(*t.state, "Ctrl+Banana"));
  EXPECT_EQ(answer->dump(), R"({"registered":false,"conflict":false})");
  EXPECT_TRUE(t.shell->calls().empty());
  EXPECT_EQ(get_setting(t.state->store, "quick.hotkey"), " ctrl + alt + space ");
  EXPECT_EQ(logs.matching("not a valid").back(), "[warn] core: hotkey \"Ctrl+Banana\" is not a valid combination");

  // Taken by another program: a conflict, the old one is gone and the setting stays.
  t.shell->set_hotkey_outcome({false, true, "the key combination is taken by another program"});
  // "Alt+F1" parses, so this attempt gets past the check that stopped "Ctrl+Banana" and releases
  // the old combination before the shell refuses the new one.
  answer = t.state.run(platform_register_hotkey(*t.state, "Alt+F1"));
  EXPECT_EQ(answer->dump(), R"({"registered":false,"conflict":true})");
  EXPECT_EQ(t.shell->hotkey(), std::nullopt);
  EXPECT_EQ(get_setting(t.state->store, "quick.hotkey"), " ctrl + alt + space ");
  EXPECT_EQ(logs.matching("E-MAIN-005").back(),
            "[warn] core: E-MAIN-005: hotkey Alt+F1 not registered: the key combination is taken by another program");
  // The state still names the last accepted combination although the shell now has none.
  EXPECT_EQ(t.state->hotkey_combo.load(), std::optional<std::string>(" ctrl + alt + space "));
}

TEST_F(HotkeyTest, APressOpensThePaletteAndNamesTheRegisteredCombination) {
  // Nothing is registered yet, so the press finds no handler and answers false.
  EXPECT_FALSE(t.shell->press_hotkey());
  ASSERT_EQ(register_quick_hotkey(*t.state, "Shift+Super+K"), (HotkeyResult{true, false}));
  ASSERT_TRUE(t.shell->press_hotkey());
  // The path "/palette" reaches the page as the hash "#/palette".
  EXPECT_EQ(t.shell->window("main")->hash, "#/palette");
  EXPECT_TRUE(t.shell->window("main")->visible);
  EXPECT_EQ(t.state.emitter->payloads("platform://hotkey-triggered"),
            (std::vector<json>{{{"combo", "Shift+Super+K"}}}));

  // Without a registered text the default is named.
  orvane::testing::TestState other;
  // Called directly, since this second state never registered a combination whose press could lead
  // here.
  handle_quick_hotkey(*other);
  EXPECT_EQ(other.emitter->payloads("platform://hotkey-triggered"), (std::vector<json>{{{"combo", "Ctrl+Alt+Space"}}}));
}

}  // namespace
}  // namespace orvane::shell
