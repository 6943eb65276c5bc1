/*
 * Turns a typed hotkey into an accelerator string in one pass. The text is split at each "+",
 * every word is trimmed and upper-cased, and then looked up first as a modifier and then as a key.
 * Modifiers gather in the order they were typed and the single key is put last, wherever it stood.
 * One bad word rejects the whole text.
 */
#include "platform/hotkey_text.h"

#include <array>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

std::string upper_trimmed(std::string_view word) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!word.empty() && is_blank(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_blank(word.back())) word.remove_suffix(1);
  std::string out(word);
  // Only ASCII letters change, independent of the locale; the tables below hold upper-case names,
  // so matching relies on this.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string_view> modifier(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kModifiers{{
      {"ALT", "<Alt>"},
      {"OPTION", "<Alt>"},
      {"CONTROL", "<Control>"},
      {"CTRL", "<Control>"},
      {"COMMANDORCONTROL", "<Control>"},
      {"COMMANDORCTRL", "<Control>"},
      {"CMDORCTRL", "<Control>"},
      {"CMDORCONTROL", "<Control>"},
      {"SHIFT", "<Shift>"},
      {"SUPER", "<Super>"},
      {"CMD", "<Super>"},
      {"COMMAND", "<Super>"},
      {"META", "<Super>"},
  }};
  for (const auto& [name, gtk] : kModifiers) {
    if (word == name) return gtk;
  }
  return std::nullopt;
}

// Tries the named keys first, then letters, digits, numeric pad digits and function keys. The word
// must already be trimmed and upper-cased.
std::optional<std::string> key(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kKeys{{
      {"SPACE", "space"},
      {"ENTER", "Return"},
      {"TAB", "Tab"},
      {"ESCAPE", "Escape"},
      {"ESC", "Escape"},
      {"BACKSPACE", "BackSpace"},
      {"DELETE", "Delete"},
      {"INSERT", "Insert"},
      {"HOME", "Home"},
      {"END", "End"},
      {"PAGEUP", "Page_Up"},
      {"PAGEDOWN", "Page_Down"},
      {"ARROWUP", "Up"},
      {"UP", "Up"},
      {"ARROWDOWN", "Down"},
      {"DOWN", "Down"},
      {"ARROWLEFT", "Left"},
      {"LEFT", "Left"},
      {"ARROWRIGHT", "Right"},
      {"RIGHT", "Right"},
      {"BACKQUOTE", "grave"},
      {"BACKSLASH", "backslash"},
      {"BRACKETLEFT", "bracketleft"},
      {"BRACKETRIGHT", "bracketright"},
      {"COMMA", "comma"},
      {"EQUAL", "equal"},
      {"MINUS", "minus"},
      {"PERIOD", "period"},
      {"QUOTE", "apostrophe"},
      {"SEMICOLON", "semicolon"},
      {"SLASH", "slash"},
      {"NUMPADADD", "KP_Add"},
      {"NUMADD", "KP_Add"},
      {"NUMPADSUBTRACT", "KP_Subtract"},
      {"NUMSUBTRACT", "KP_Subtract"},
      {"NUMPADMULTIPLY", "KP_Multiply"},
      {"NUMMULTIPLY", "KP_Multiply"},
      {"NUMPADDIVIDE", "KP_Divide"},
      {"NUMDIVIDE", "KP_Divide"},
      {"NUMPADDECIMAL", "KP_Decimal"},
      {"NUMDECIMAL", "KP_Decimal"},
      {"NUMPADENTER", "KP_Enter"},
      {"NUMENTER", "KP_Enter"},
      {"NUMPADEQUAL", "KP_Equal"},
      {"NUMEQUAL", "KP_Equal"},
  }};
  for (const auto& [name, gtk] : kKeys) {
    if (word == name) return std::string(gtk);
  }
  std::string_view w = word;
  // "KEYA" is cut to "A" and yields "a"; a plain "A" takes the same path.
  if (w.size() == 4 && w.starts_with("KEY")) w.remove_prefix(3);
  if (w.size() == 1 && w[0] >= 'A' && w[0] <= 'Z') return std::string(1, static_cast<char>(w[0] - 'A' + 'a'));
  // Starts again from the full word; otherwise "KEY5", cut to "5" above, would pass as a digit.
  w = word;
  if (w.size() == 6 && w.starts_with("DIGIT")) w.remove_prefix(5);
  if (w.size() == 1 && w[0] >= '0' && w[0] <= '9') return std::string(w);
  // The length test allows exactly one character after the prefix: "NUMPAD7" and "NUM7" both give
  // "KP_7", while "NUM77" matches neither.
  for (const std::string_view prefix : {std::string_view("NUMPAD"), std::string_view("NUM")}) {
    if (word.size() == prefix.size() + 1 && word.starts_with(prefix)) {
      const char d = word.back();
      if (d >= '0' && d <= '9') return "KP_" + std::string(1, d);
    }
  }
  // Two or three characters cover F1 to F24; a lone "F" was already taken as a letter.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (word[i] < '0' || word[i] > '9') return std::nullopt;
      n = n * 10 + (word[i] - '0');
    }
    // The leading-zero test refuses "F05", which would otherwise read as 5; "F25" fails the range.
    if (word[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hotkey_accelerator(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  // "Ctrl+Alt+Space" is cut at 4 and 8 into CTRL, ALT and SPACE. The last word is pushed before
  // the break, so even an empty text yields one (empty) word.
  for (;;) {
    const std::size_t plus = text.find('+', start);
    words.push_back(
        upper_trimmed(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  std::string modifiers;
  std::optional<std::string> key_name;
  for (const auto& word : words) {
    // Refuses empty text and stray separators, such as "Ctrl++A" or "Ctrl+".
    if (word.empty()) return std::nullopt;
    if (const auto m = modifier(word)) {
      // Aliases and repeats collapse: "Ctrl+Control+A" gives "<Control>a". The angle brackets keep
      // one name from matching inside another.
      if (modifiers.find(*m) == std::string::npos) modifiers += *m;
      continue;
    }
    auto k = key(word);
    if (!k || key_name) return std::nullopt;  // an unknown word, or a second key
    key_name = std::move(k);
  }
  // Modifiers alone are no hotkey.
  if (!key_name) return std::nullopt;
  return modifiers + *key_name;
}

}  // namespace orvane::platform
