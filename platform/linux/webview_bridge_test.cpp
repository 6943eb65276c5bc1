/*
 * Pins down the text that passes between the shell and a page: scripts built around a page key,
 * messages parsed from the page, JSON envelopes sent back, and the rule for which keys are
 * accepted at a given moment. The script tests search the generated JavaScript as text and do not
 * run it, so a change of spacing or wording in the script can fail them. The last test drives one
 * PageKeys object through a series of loads, and each of its steps builds on the state the earlier
 * ones left.
 */
#include "platform/linux/webview_bridge.h"

#include <gtest/gtest.h>

#include <set>

namespace orvane::platform::gtk {
namespace {

// Moves on by one character after a hit, not by the length of the match, so overlapping hits count
// too: "aa" in "aaa" gives 2.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(WebviewBridge, ScriptCarriesTheKeyOnceAndChecksFrameAndScheme) {
  const std::string key = new_page_key();
  const std::string script = bridge_script(key, "https://127.0.0.1:8765");
  // The first count finds the key as a complete quoted literal. The bare count below is also 1, so
  // no second copy can sit inside a longer string or a comment.
  EXPECT_EQ(count(script, "\"" + key + "\""), 1u);
  EXPECT_NE(script.find("serviceBase: \"https://127.0.0.1:8765\""), std::string::npos);
  EXPECT_EQ(count(script, key), 1u);
  EXPECT_NE(script.find("window.top !== window"), std::string::npos);
  EXPECT_NE(script.find("window.location.protocol !== \"orvane-ui:\""), std::string::npos);
  EXPECT_NE(script.find("handlers[\"orvane\"]"), std::string::npos);
  EXPECT_NE(script.find("defineProperty(window, \"__orvane\", { value: bridge, writable: false, enumerable: false, "
                        "configurable: false })"),
            std::string::npos);
  // The base here is itself text in placeholder form and must arrive as given. This would fail if
  // values already inserted were searched again for placeholders, since the key "k" would then
  // replace it.
  EXPECT_NE(bridge_script("k", "@KEY@").find(R"(serviceBase: "@KEY@")"), std::string::npos);
  // Works as a check because neither a hexadecimal key nor this base contains an '@', so one found
  // here can only come from the script's own template.
  EXPECT_EQ(script.find('@'), std::string::npos) << "a placeholder was left in the script";
}

TEST(WebviewBridge, TextPlacedIntoScriptsStaysAStringLiteral) {
  // Whatever the key, event name or payload holds, it reaches the page as one string literal.
  EXPECT_NE(bridge_script("k\"; stolen = key; \"", "").find(R"("k\"; stolen = key; \"")"), std::string::npos);
  // This base tries to close both the string and the object around it. The backslash before each
  // inner quote is what keeps `steal()` inside the literal.
  EXPECT_NE(bridge_script("k", "https://x\"}); steal(); ({\"").find(R"(serviceBase: "https://x\"}); steal(); ({\"")"),
            std::string::npos);
  // The payload is JSON text and is encoded once more as a string, so the page receives text to
  // parse and not an object. The `\"` already inside it becomes `\\\"`, because its backslash and
  // its quote are each escaped.
  EXPECT_EQ(deliver_script("platform://job-progress", R"({"id":"a\"b","n":1})"),
            R"JS((() => { const b = window["__orvane"]; if (b && typeof b.deliver === "function") )JS"
            R"JS(b.deliver("platform://job-progress", "{\"id\":\"a\\\"b\",\"n\":1}"); })();)JS");
  EXPECT_EQ(deliver_script("x\"); alert(1); (\"", "1"),
            R"JS((() => { const b = window["__orvane"]; if (b && typeof b.deliver === "function") )JS"
            R"JS(b.deliver("x\"); alert(1); (\"", "1"); })();)JS");

  struct Case {
    std::string text;
    std::string literal;
  };
  // Control characters become escapes, while the slash and non-ASCII letters pass through
  // unchanged. The byte 0xFF is not valid UTF-8 and is replaced by the three bytes of U+FFFD, so
  // bad input still gives a literal instead of an error.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" back \\ slash", R"("quote \" back \\ slash")"},
      {"line\nfeed\ttab\x01", R"("line\nfeed\ttab\u0001")"},
      {"</script>", R"("</script>")"},
      {"Tiếng Việt", "\"Tiếng Việt\""},
      {std::string("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(js_string_literal(c.text), c.literal) << c.text;
}

TEST(WebviewBridge, ReadsPageMessages) {
  auto full = parse_bridge_message(R"({"key":"k1","command":"platform_start_job","args":{"targetId":"a"}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->key, "k1");
  EXPECT_EQ(full->command, "platform_start_job");
  EXPECT_EQ(full->args, nlohmann::json({{"targetId", "a"}}));

  auto bare = parse_bridge_message(R"({"key":"k1","command":"platform_list_jobs"})");
  ASSERT_TRUE(bare);
  // Missing arguments are not an error. They stay JSON null, which a caller can tell apart from an
  // empty object.
  EXPECT_TRUE(bare->args.is_null());

  // Arguments of the wrong shape are the shell's to refuse with the command named.
  auto odd = parse_bridge_message(R"({"key":"k1","command":"c","args":[1]})");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->args.is_array());

  struct Bad {
    const char* text;
    const char* reason;
  };
  // The cases follow the order of the checks: parsing, object, key, command. A repeated member is
  // refused as not JSON although plain nlohmann parsing accepts it, and a key or command of the
  // wrong type is reported as if it were missing.
  const Bad bad[] = {
      {"", "bridge message is not JSON"},
      {"not json", "bridge message is not JSON"},
      {R"({"key":"a","key":"b","command":"c"})", "bridge message is not JSON"},
      {"[1,2]", "bridge message is not a JSON object"},
      {R"("text")", "bridge message is not a JSON object"},
      {R"({"command":"c"})", "bridge message has no key"},
      {R"({"key":7,"command":"c"})", "bridge message has no key"},
      {R"({"key":"k"})", "bridge message has no command name"},
      {R"({"key":"k","command":null})", "bridge message has no command name"},
  };
  for (const auto& b : bad) {
    auto r = parse_bridge_message(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().code, "E-SYS-002") << b.text;
    // Only the start is compared, so the message may go on with details.
    EXPECT_TRUE(r.error().message.starts_with(b.reason)) << b.text << " -> " << r.error().message;
  }
}

TEST(WebviewBridge, EnvelopesAreTheJsonThePageReads) {
  // Both sides are parsed before comparing, so member order and spacing in the envelope do not
  // matter.
  const auto ok = nlohmann::json::parse(resolve_envelope(R"({"a":[1,null]})"));
  EXPECT_EQ(ok, nlohmann::json::parse(R"({"ok":true,"value":{"a":[1,null]}})"));
  EXPECT_EQ(nlohmann::json::parse(resolve_envelope("null")), nlohmann::json::parse(R"({"ok":true,"value":null})"));

  // reject_text_envelope takes plain words and must quote them itself, including the quotes around
  // Main. resolve_envelope and reject_envelope take text that is already JSON and place it as a
  // value.
  const std::string text = "E-SYS-002: unknown window \"Main\"";
  const auto rejected = nlohmann::json::parse(reject_text_envelope(text));
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_EQ(rejected["error"], text);
  EXPECT_EQ(nlohmann::json::parse(reject_envelope(R"({"code":1})"))["error"], nlohmann::json({{"code", 1}}));
}

TEST(WebviewBridge, KeysAreFreshHexAndCompareExactly) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    const auto key = new_page_key();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    seen.insert(key);
  }
  // The set drops repeats, so 16 entries after 16 draws mean that no key came twice.
  EXPECT_EQ(seen.size(), 16u);

  struct Case {
    std::string_view a, b;
    bool same;
  };
  // Two empty keys count as different, so a message with an empty key cannot match a key that was
  // not set. A prefix fails in either position.
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"ab", "abc", false},
      {"", "", false},      {"", "abc", false},    {"abc", "", false},   {"ABC", "abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_key(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(WebviewBridge, EachPageLoadGetsItsOwnKey) {
  PageKeys keys;
  EXPECT_FALSE(keys.accepts(""));
  EXPECT_FALSE(keys.accepts("first"));

  // The first page: its key counts from the start of its load.
  keys.start_load("first");
  EXPECT_TRUE(keys.accepts("first"));
  keys.load_committed();
  EXPECT_TRUE(keys.accepts("first"));

  // A reload: until the new page commits both pages may speak; after it only the new one.
  keys.start_load("second");
  EXPECT_TRUE(keys.accepts("first"));
  EXPECT_TRUE(keys.accepts("second"));
  keys.load_committed();
  EXPECT_FALSE(keys.accepts("first"));
  EXPECT_TRUE(keys.accepts("second"));

  // A load that fails before committing leaves the page that is still shown in charge.
  keys.start_load("third");
  keys.load_failed();
  EXPECT_FALSE(keys.accepts("third"));
  EXPECT_TRUE(keys.accepts("second"));

  // A failure after the commit changes nothing, and a later commit without a load neither.
  keys.start_load("fourth");
  keys.load_committed();
  keys.load_failed();
  // There is no pending key at this point. If this commit took over an empty one, "fourth" would
  // stop being accepted.
  keys.load_committed();
  EXPECT_TRUE(keys.accepts("fourth"));
  EXPECT_FALSE(keys.accepts("second"));
  EXPECT_FALSE(keys.accepts(""));
}

}  // namespace
}  // namespace orvane::platform::gtk
