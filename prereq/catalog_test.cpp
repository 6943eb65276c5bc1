/*
 * Feeds JSON texts to the strict catalogue reader and checks what comes back, then pins chosen
 * facts of the built-in catalogue. The reader tests start from one valid component, change it or
 * the document around it, turn the result into text and parse that, so a failure points at the
 * change. Where reading must fail, the code and part of the message are compared, and the message
 * usually carries the path to the fault. Tests share no state: each builds its own JSON and parses
 * afresh.
 */
#include "prereq/catalog.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::prereq {
namespace {

using nlohmann::json;

// Leaves out verify, version, args, the exit lists and the other keys that have defaults, so a
// test sees those defaults unless it adds the key. It is returned by value, so each caller may
// edit its own copy.
json minimal_component() {
  // The library reads a braced list as an object when every element is a pair starting with a
  // string. That is why kind sits in doubled braces: with single ones, detect would become the
  // array ["kind", "launcher_marker"].
  return {{"id", "c1"},
          {"name", "Component"},
          {"file", "c/setup.exe"},
          {"url", "https://download.microsoft.com/c/setup.exe"},
          {"sha256", std::string(64, 'a')},
          {"size", 10},
          {"detect", {{"kind", "launcher_marker"}}}};
}

// The schema is a JSON value rather than an integer so that a test can also pass the text "2" and
// provoke a type error. The explicit array() keeps the single component wrapped in a list.
std::string doc_with(const json& component, json schema = 2) {
  return json{{"schema", schema}, {"components", json::array({component})}}.dump();
}

TEST(CatalogReader, DefaultsOfAMinimalComponent) {
  auto cat = parse_prereq_catalog(doc_with(minimal_component()));
  // The assertion leaves the test on a failed read, so the accesses below cannot touch a result
  // that holds an error.
  ASSERT_TRUE(cat) << cat.error();
  ASSERT_EQ(cat->components.size(), 1u);
  const Component& c = cat->components[0];
  EXPECT_EQ(c.verify, "sha256");
  EXPECT_FALSE(c.verified_by_signature());
  EXPECT_EQ(c.version, "");
  EXPECT_EQ(c.args, "");
  EXPECT_TRUE(c.ok_exit.empty());
  EXPECT_FALSE(c.optional);
  EXPECT_FALSE(c.extract);
  EXPECT_FALSE(c.min_os_build);
  // The default of a document-level key: doc_with writes schema and components and nothing else.
  EXPECT_EQ(cat->generated, "");
}

// Each row changes one key of a valid component (null value with `remove` deletes the key) and
// names what the reader must give: an error text fragment, or a check of the read component.
struct ComponentCase {
  const char* label;
  const char* key;
  // A null without `remove` is written as a JSON null, which is a different case from an absent
  // key: a null version is a wrong type, a removed id is a missing field.
  json value;
  const char* error;  // nullptr: must read
  // Called when the text reads. It may stay empty, as in the unknown-key row, where reading at all
  // is the whole check.
  std::function<void(const Component&)> check = {};
  // Being the last member, it makes rows that set it spell out an empty `check` first.
  bool remove = false;
};

TEST(CatalogReader, ComponentKeys) {
  // Several rows sit on the edge of a range: 4294967295 is the largest unsigned 32-bit value and
  // reads, 4294967296 is refused, and 3000000000 exceeds the signed limit of 2147483647 for exit
  // codes. A build of 19044.0 is refused although it is whole, because it is written as a
  // floating-point number. Null is accepted for extract and min_os_build, where it means absent,
  // but not for version, optional or ok_exit.
  const std::vector<ComponentCase> cases = {
      {"verify other case is digest", "verify", "Signature", nullptr,
       [](const Component& c) { EXPECT_FALSE(c.verified_by_signature()); }},
      {"verify signature", "verify", "signature", nullptr,
       [](const Component& c) { EXPECT_TRUE(c.verified_by_signature()); }},
      {"ok_exit one integer", "ok_exit", 0, nullptr,
       [](const Component& c) { EXPECT_EQ(c.ok_exit, std::vector<std::int32_t>{0}); }},
      {"ok_exit empty array", "ok_exit", json::array(), nullptr,
       [](const Component& c) { EXPECT_TRUE(c.ok_exit.empty()); }},
      {"ok_exit negative", "reboot_exit", json::array({-1, 3010}), nullptr,
       [](const Component& c) {
         // Exit codes are signed, so -1 reads here while the same number in ui_langids is refused.
         // The parentheses keep the comma inside the braces from splitting the macro's arguments.
         EXPECT_EQ(c.reboot_exit, (std::vector<std::int32_t>{-1, 3010}));
       }},
      {"ok_exit text", "ok_exit", "0", "data did not match any variant of untagged enum OneOrMany"},
      {"ok_exit text element", "ok_exit", json::array({0, "1"}),
       "data did not match any variant of untagged enum OneOrMany"},
      {"ok_exit object", "ok_exit", json::object(), "data did not match any variant of untagged enum OneOrMany"},
      {"ok_exit beyond i32", "ok_exit", json::array({3000000000LL}),
       "components[0].ok_exit: invalid value: integer `3000000000`"},
      {"ok_exit null", "ok_exit", nullptr, "data did not match any variant"},
      {"ui_langids one", "ui_langids", 2052, nullptr,
       [](const Component& c) { EXPECT_EQ(c.ui_langids, std::vector<std::uint32_t>{2052}); }},
      {"ui_langids negative", "ui_langids", json::array({-1}), "invalid value: integer `-1`"},
      {"unknown key skipped", "notes", json::object({{"deep", json::array({1, nullptr})}}), nullptr},
      {"extract null", "extract", nullptr, nullptr, [](const Component& c) { EXPECT_FALSE(c.extract); }},
      {"extract",
       "extract",
       {{"dir", "d"}, {"args", "/T:{dir}"}, {"run", "r.exe"}},
       nullptr,
       [](const Component& c) {
         // The placeholder {dir} comes through as written; the reader does not replace it with
         // "d".
         EXPECT_EQ(c.extract, (Extract{"d", "/T:{dir}", "r.exe"}));
       }},
      {"extract missing run", "extract", {{"dir", "d"}, {"args", ""}}, "components[0].extract: missing field `run`"},
      {"version null", "version", nullptr, "components[0].version: invalid type: null, expected a string"},
      {"optional null", "optional", nullptr, "components[0].optional: invalid type: null"},
      {"min_os_build null", "min_os_build", nullptr, nullptr, [](const Component& c) { EXPECT_FALSE(c.min_os_build); }},
      {"min_os_build float", "min_os_build", 19044.0, "invalid type: floating point"},
      {"max_os_build u32", "max_os_build", 4294967295LL, nullptr,
       [](const Component& c) { EXPECT_EQ(c.max_os_build, 4294967295u); }},
      {"max_os_build beyond u32", "max_os_build", 4294967296LL, "invalid value: integer `4294967296`, expected u32"},
      {"requires", "requires", "net481", nullptr, [](const Component& c) { EXPECT_EQ(c.requires_id, "net481"); }},
      {"size negative", "size", -1, "components[0].size: invalid value: integer `-1`, expected u64"},
      {"size text", "size", "10", "components[0].size: invalid type: string"},
      {"id missing", "id", nullptr, "components[0]: missing field `id`", {}, true},
      {"sha256 missing", "sha256", nullptr, "missing field `sha256`", {}, true},
      {"detect missing", "detect", nullptr, "missing field `detect`", {}, true},
      {"detect without kind", "detect", json::object(), "components[0].detect: missing field `kind`"},
      {"detect unknown kind",
       "detect",
       {{"kind", "registry_dword"}},
       "unknown variant `registry_dword`, expected one of `registry_dword_min`"},
      {"dword_min without require",
       "detect",
       {{"kind", "registry_dword_min"},
        {"hive", "HKLM"},
        {"view", 64},
        {"key", "K"},
        {"value", "V"},
        {"min", 5},
        {"x", 1}},
       nullptr,
       [](const Component& c) {
         // The row also carries the unknown key x, so it shows that unknown keys are skipped
         // inside detect as well. get_if gives null when another kind was read, and the assertion
         // then leaves this lambda before the pointer is used.
         auto* r = std::get_if<Detect::RegistryDwordMin>(&c.detect.rule);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->min, 5u);
         EXPECT_FALSE(r->require);
       }},
      {"dword_min without min",
       "detect",
       {{"kind", "registry_dword_min"}, {"hive", "HKLM"}, {"view", 64}, {"key", "K"}, {"value", "V"}},
       "components[0].detect: missing field `min`"},
      {"registry_string any not an array",
       "detect",
       {{"kind", "registry_string"}, {"any", json::object()}},
       "components[0].detect.any: invalid type: map, expected a sequence"},
      {"registry_string entry without view",
       "detect",
       {{"kind", "registry_string"}, {"any", json::array({{{"hive", "HKLM"}, {"key", "K"}, {"value", "pv"}}})}},
       "components[0].detect.any[0]: missing field `view`"},
      {"files_exist dirs text",
       "detect",
       {{"kind", "files_exist"}, {"dirs", "system32"}, {"files", json::array()}},
       "detect.dirs: invalid type: string, expected a sequence"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // A fresh component for each row, so that one row's change does not carry over into the next.
    json comp = minimal_component();
    if (tc.remove) {
      comp.erase(tc.key);
    } else {
      comp[tc.key] = tc.value;
    }
    auto cat = parse_prereq_catalog(doc_with(comp));
    if (tc.error == nullptr) {
      // A row that should read but does not ends the whole test here, so the rows after it are not
      // run; the trace label tells which row it was.
      ASSERT_TRUE(cat) << cat.error();
      if (tc.check) tc.check(cat->components.at(0));
    } else {
      ASSERT_FALSE(cat);
      EXPECT_EQ(cat.error().code, "E-PRQ-001");
      EXPECT_TRUE(cat.error().message.starts_with("prereq catalog: ")) << cat.error().message;
      // A search rather than an equality test, because many rows give just the middle of the
      // message and leave out the prefix or the path.
      EXPECT_NE(cat.error().message.find(tc.error), std::string::npos) << cat.error().message;
    }
  }
}

// Here the expected error is the start of the message, not a fragment from anywhere in it. Rows
// that give just "prereq catalog: ", such as trailing text or a repeated key, pin that the fault
// is a reading fault but leave its wording open. The schema 3 row has no colon after "catalog",
// which tells an unsupported schema from a document that could not be read.
TEST(CatalogReader, DocumentLevelRules) {
  const std::string good = doc_with(minimal_component());
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"\xEF\xBB\xBF" + good, ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  " + good + " \n", ""},
      {good + " x", "prereq catalog: "},
      {doc_with(minimal_component(), 3), "prereq catalog schema 3 is not supported"},
      {doc_with(minimal_component(), "2"), "prereq catalog: schema: invalid type: string"},
      {R"({"schema":2,"schema":2,"components":[]})", "prereq catalog: "},
      {R"({"schema":2})", "prereq catalog: missing field `components`"},
      {R"({"schema":2,"components":{}})", "prereq catalog: components: invalid type: map, expected a sequence"},
      {R"({"schema":2,"components":[],"generated":null})", "prereq catalog: generated: invalid type: null"},
      {R"([])", "prereq catalog: invalid type: sequence, expected a map"},
  };
  for (const auto& tc : cases) {
    // Sixty bytes are enough to recognise the row; substr simply stops at the end of a shorter
    // text.
    SCOPED_TRACE(tc.text.substr(0, 60));
    auto cat = parse_prereq_catalog(tc.text);
    if (tc.error.empty()) {
      EXPECT_TRUE(cat) << cat.error();
    } else {
      ASSERT_FALSE(cat);
      EXPECT_EQ(cat.error().code, "E-PRQ-001");
      EXPECT_TRUE(cat.error().message.starts_with(tc.error)) << cat.error().message;
    }
  }
  // A wrong schema with a malformed component reports the reading fault, not the schema.
  json bad = minimal_component();
  // Gives the document two faults at once, so the message shows which one is reported first.
  bad.erase("size");
  auto cat = parse_prereq_catalog(doc_with(bad, 3));
  ASSERT_FALSE(cat);
  EXPECT_NE(cat.error().message.find("missing field `size`"), std::string::npos);
}

// Duplicate ids are not a reading error. The two components differ in name, which shows which one
// the lookup returns, and the "C1" lookup shows that ids are compared with case.
TEST(CatalogReader, RepeatedIdsBothLoadAndFindTakesTheFirst) {
  json a = minimal_component();
  json b = minimal_component();
  b["name"] = "Second";
  auto cat = parse_prereq_catalog(json{{"schema", 2}, {"components", {a, b}}}.dump());
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->components.size(), 2u);
  EXPECT_EQ(find_component(*cat, "c1")->name, "Component");
  EXPECT_EQ(find_component(*cat, "C1"), nullptr);
}

TEST(BuiltinCatalog, HoldsTheThirtySevenComponentsInOrder) {
  auto cat = load_prereq_catalog();
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->schema, 2u);
  // Compared exactly, as are the sizes below, so replacing the built-in text means updating these
  // values with it.
  EXPECT_EQ(cat->generated, "2026-11-12T18:29:50Z");
  const std::vector<std::string> packs = {"ara", "chs", "cht", "csy", "dan", "deu", "ell", "esn",
                                          "fin", "fra", "heb", "hun", "ita", "jpn", "kor", "nld",
                                          "nor", "plk", "ptb", "ptg", "rus", "sve", "trk"};
  // The expected order is 8 ids here, then 23 language packs, then 6 runtimes, which makes 37.
  std::vector<std::string> want = {"vc14-x64", "vc14-x86", "vc2012-x64", "vc2012-x86",
                                   "directx",  "webview2", "net481",     "net48"};
  for (const auto& p : packs) want.push_back("net481-lp-" + p);
  for (const char* id : {"dotnet10-desktop", "dotnet10-aspnet", "dotnet8-desktop", "dotnet8-aspnet",
                         "dotnetcore31-runtime", "dotnetcore31-aspnet"}) {
    want.emplace_back(id);
  }
  std::vector<std::string> ids;
  for (const auto& c : cat->components) ids.push_back(c.id);
  // Comparing whole lists catches a missing, added, repeated or moved component in one step.
  EXPECT_EQ(ids, want);

  const Component& vc = *find_component(*cat, "vc14-x64");
  EXPECT_EQ(vc.size, 18863624u);
  EXPECT_TRUE(vc.verified_by_signature());
  EXPECT_EQ(vc.ok_exit, (std::vector<std::int32_t>{0, 1638, 3010, 1641}));
  // Both restart codes also stand in ok_exit above: an installer that asks for a restart still
  // counts as having succeeded.
  EXPECT_EQ(vc.reboot_exit, (std::vector<std::int32_t>{3010, 1641}));
  // Building the full variant compares the kind of rule along with its fields. The decltype names
  // the member's declared type, without the const of `vc`.
  EXPECT_EQ(vc.detect.rule, (decltype(vc.detect.rule){Detect::RegistryDwordMin{
                                "HKLM", 64, "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Bld", 37029,
                                Require{"Installed", 1}}}));

  const Component& dx = *find_component(*cat, "directx");
  EXPECT_TRUE(dx.optional);
  EXPECT_EQ(dx.ok_exit, std::vector<std::int32_t>{0});
  EXPECT_TRUE(dx.reboot_exit.empty());
  EXPECT_EQ(dx.extract, (Extract{"directx", "/Q /T:{dir}", "DXSETUP.exe"}));
  auto* files = std::get_if<Detect::FilesExist>(&dx.detect.rule);
  // Stops the test if the rule is of another kind, since the next line goes through the pointer.
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->files.size(), 8u);

  // The two bounds meet without overlapping: build 19043 satisfies net48 alone and build 19044
  // satisfies net481 alone, so no build passes both limits.
  EXPECT_EQ(find_component(*cat, "net481")->min_os_build, 19044u);
  EXPECT_EQ(find_component(*cat, "net48")->max_os_build, 19043u);
  EXPECT_EQ(find_component(*cat, "webview2")->size, 214990032u);

  const Component& chs = *find_component(*cat, "net481-lp-chs");
  EXPECT_EQ(chs.name, ".NET Framework 4.8.1 language pack (chs)");
  EXPECT_EQ(chs.file, "dotnetfx481/lp/ndp481-allos-chs.exe");
  EXPECT_EQ(chs.ui_primary_lang, 4u);
  // Both ids must agree with the primary language above, since component_applies checks that
  // first: 2052 & 0x3FF and 4100 & 0x3FF are both 4.
  EXPECT_EQ(chs.ui_langids, (std::vector<std::uint32_t>{2052, 4100}));
  EXPECT_EQ(chs.requires_id, "net481");
  // component_applies refuses this pack on a system whose language id is exactly 2070, even when
  // the primary language matches.
  EXPECT_EQ(find_component(*cat, "net481-lp-ptb")->ui_langids_not, std::vector<std::uint32_t>{2070});
  EXPECT_EQ(find_component(*cat, "net481-lp-trk")->size, 4663704u);

  auto* prefix = std::get_if<Detect::RegistryNamePrefix>(&find_component(*cat, "dotnet8-aspnet")->detect.rule);
  ASSERT_NE(prefix, nullptr);
  // The closing dot matters: a name such as "8.0.4" matches, while "8.01" does not.
  EXPECT_EQ(prefix->prefix, "8.0.");

  // No component carries an invented address or digest: each fails closed.
  for (const auto& c : cat->components) {
    EXPECT_TRUE(c.url.starts_with("unpublished:")) << c.id;
    EXPECT_TRUE(c.sha256.starts_with("unpublished-")) << c.id;
  }
}

}  // namespace
}  // namespace orvane::prereq
