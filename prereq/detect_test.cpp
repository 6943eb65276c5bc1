/*
 * Checks the probe, the detection rules, the markers file and the final plan against an in-memory
 * registry, a fake environment and a temporary folder. A test first writes registry values, locale
 * variables or files through the fixture, then takes a probe over them and compares what it reads,
 * or what evaluate_detect and component_applies make of it. Several tests use the built-in
 * catalogue, so their expected ids, order and texts must change together with it. State builds up
 * within a test, so the order of the steps matters wherever nothing is cleared in between.
 */
#include "prereq/detect.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/test_files.h"
#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "core/time_text.h"
#include "platform/fake/fakes.h"
#include "platform/fake/memory_registry.h"

namespace orvane::prereq {
namespace {

using platform::RegHive;
using platform::RegType;
using platform::RegValue;
using platform::RegView;
namespace fs = std::filesystem;

// Given without a hive, since set_build passes the hive as a separate argument.
constexpr const char* kCurrentVersion = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The probes share the registry and environment objects with the fixture, while the temporary
// folder is declared first and so is destroyed last.
class Detection : public ::testing::Test {
 protected:
  // These paths are merely named here; write_markers creates the "prereq" folder, which lets
  // MarkersFile begin without one.
  Detection() {
    dirs.local = dir.path() / "local";
    dirs.programData = dir.path() / "machine";
  }

  // Makes a new probe at each call, so a test that changes the state and asks again does not
  // depend on whether a probe keeps what it has read.
  std::shared_ptr<const SystemProbe> probe() const { return make_system_probe(dirs, ProbeSources{registry, env}); }
  void set_build(const std::string& text) {
    registry->set_string(RegHive::local_machine, RegView::bits64, kCurrentVersion, "CurrentBuildNumber", text);
  }
  // The temporary stream closes at the end of its statement, so the text is on disk on return; a
  // second call replaces the earlier text.
  void write_markers(const std::string& text) {
    fs::create_directories(dirs.local / "prereq");
    std::ofstream(dirs.local / "prereq" / "markers.json") << text;
  }
  // Throws because a gtest ASSERT cannot be used in a function that returns a value. Callers keep
  // the catalogue in a local, as they hold references to components found in it.
  static Catalog builtin() {
    auto cat = load_prereq_catalog();
    if (!cat) throw std::runtime_error(cat.error().display());
    return *cat;
  }
  static Component with_rule(Detect::RegistryDwordMin r) {
    Component c;
    c.id = "x";
    c.detect.rule = std::move(r);
    return c;
  }

  testing::TempDir dir;
  DataDirs dirs;
  std::shared_ptr<platform::fake::MemoryRegistry> registry = std::make_shared<platform::fake::MemoryRegistry>();
  std::shared_ptr<platform::fake::FakeEnvironment> env = std::make_shared<platform::fake::FakeEnvironment>();
};

// The same value name holds 7, 32 and 99 in three hive and view pairs, so reading the wrong place
// shows up as a wrong number.
TEST_F(Detection, ProbeReadsValuesByHiveViewAndType) {
  const std::string key = "SOFTWARE\\K";
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "d", 7);
  // The length is explicit because the bytes start with NUL, where a plain C string would end.
  // Read big-endian, 00 00 01 02 is 0x0102.
  registry->set(RegHive::local_machine, RegView::bits64, key, "be",
                RegValue{RegType::dword_big_endian, std::string("\0\0\1\2", 4)});
  // Two ways to be no dword: the wrong type with eight bytes, and the right type with eight bytes
  // instead of four. Both must read as nothing, not as a truncated number.
  registry->set(RegHive::local_machine, RegView::bits64, key, "q", RegValue{RegType::qword, std::string(8, '\1')});
  registry->set(RegHive::local_machine, RegView::bits64, key, "d8", RegValue{RegType::dword, std::string(8, '\1')});
  registry->set(RegHive::local_machine, RegView::bits64, key, "bin", RegValue{RegType::binary, "a\0b\0"});
  // A multi-string comes back as one text: the NUL between "a" and "b" turns into a line break and
  // the closing one is dropped.
  registry->set_string(RegHive::local_machine, RegView::bits64, key, "multi", std::string("a\0b\0", 4),
                       RegType::multi_sz);
  registry->set_string(RegHive::local_machine, RegView::bits64, key, "exp", "%X%", RegType::expand_sz);
  // UTF-16LE bytes: "a", then the high surrogate D800 without its partner, then the terminator.
  // The unpaired half must become U+FFFD, which is EF BF BD in UTF-8.
  registry->set(RegHive::local_machine, RegView::bits64, key, "lone",
                RegValue{RegType::sz, std::string("a\0\x00\xD8\0\0", 6)});
  registry->set_dword(RegHive::local_machine, RegView::bits32, key, "d", 32);
  registry->set_dword(RegHive::current_user, RegView::bits64, key, "d", 99);
  auto p = probe();

  EXPECT_EQ(p->read_dword("HKLM", 64, key, "d"), 7u);
  EXPECT_EQ(p->read_dword("HKLM", 0, key, "d"), 7u);  // any view but 32 is the 64-bit view
  EXPECT_EQ(p->read_dword("HKLM", 128, key, "d"), 7u);
  EXPECT_EQ(p->read_dword("HKLM", 32, key, "d"), 32u);
  EXPECT_EQ(p->read_dword("HKCU", 64, key, "d"), 99u);
  // Hive names match by exact text, so lower case and the long form both find nothing; value_names
  // answers such a name with an empty list.
  EXPECT_EQ(p->read_dword("hklm", 64, key, "d"), std::nullopt);
  EXPECT_EQ(p->read_dword("HKEY_LOCAL_MACHINE", 64, key, "d"), std::nullopt);
  EXPECT_EQ(p->read_dword("HKLM", 64, key, "be"), 0x0102u);
  EXPECT_EQ(p->read_dword("HKLM", 64, key, "q"), std::nullopt);
  EXPECT_EQ(p->read_dword("HKLM", 64, key, "d8"), std::nullopt);
  EXPECT_EQ(p->read_dword("HKLM", 64, key, "missing"), std::nullopt);
  EXPECT_EQ(p->read_string("HKLM", 64, key, "bin"), std::nullopt);
  EXPECT_EQ(p->read_string("HKLM", 64, key, "d"), std::nullopt);
  EXPECT_EQ(p->read_string("HKLM", 64, key, "multi"), "a\nb");
  EXPECT_EQ(p->read_string("HKLM", 64, key, "exp"), "%X%");
  EXPECT_EQ(p->read_string("HKLM", 64, key, "lone"), "a\xEF\xBF\xBD");
  EXPECT_EQ(p->value_names("HKLM", 32, key), std::vector<std::string>{"d"});
  EXPECT_TRUE(p->value_names("HKCU", 64, "SOFTWARE\\None").empty());
  EXPECT_TRUE(p->value_names("hkcu", 64, key).empty());
}

TEST_F(Detection, BuildNumberText) {
  // Blanks around the number and one leading plus are accepted; otherwise the whole text must be a
  // decimal number that fits 32 bits. 4294967295 is the largest that does, and one more gives 0
  // instead of wrapping round.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"19045", 19045}, {" 19044\t", 19044},         {"+22631", 22631}, {"19045a", 0}, {"-1", 0},
      {"", 0},          {"4294967295", 4294967295u}, {"4294967296", 0}, {"++1", 0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    set_build(text);
    EXPECT_EQ(probe()->os_build(), want);
  }
  // A missing value gives the same 0 as an unreadable one.
  registry->clear();
  EXPECT_EQ(probe()->os_build(), 0u);
}

TEST_F(Detection, InterfaceLanguageFromTheLocale) {
  // What follows the dot or the at sign does not change the result, a bare "de" equals "de_DE",
  // and an unknown locale falls back to 1033 just as "C" and "POSIX" do.
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"zh_CN.UTF-8", 2052}, {"zh_HK", 3076},       {"zh_TW.UTF-8", 1028}, {"zh_SG", 4100}, {"pt_BR.UTF-8", 1046},
      {"pt_PT@euro", 2070},  {"en_US.UTF-8", 1033}, {"de_DE.UTF-8", 1031}, {"de", 1031},    {"C", 1033},
      {"POSIX", 1033},       {"xx_YY", 1033},       {"vi_VN", 0x042A},
  };
  for (const auto& [locale, want] : cases) {
    SCOPED_TRACE(locale);
    EXPECT_EQ(langid_from_locale(locale), want);
  }
  // Variables set earlier stay in place, so each step shows which one wins: LC_MESSAGES over LANG,
  // and a non-empty LC_ALL over both.
  env->set("LANG", "de_DE.UTF-8");
  EXPECT_EQ(probe()->ui_langid(), 1031);
  env->set("LC_MESSAGES", "pt_PT.UTF-8");
  EXPECT_EQ(probe()->ui_langid(), 2070);
  env->set("LC_ALL", "");  // empty counts as unset
  EXPECT_EQ(probe()->ui_langid(), 2070);
  env->set("LC_ALL", "zh_HK");
  EXPECT_EQ(probe()->ui_langid(), 3076);
}

TEST_F(Detection, ApplicabilityOfTheBuiltInComponents) {
  const Catalog cat = builtin();
  // Takes a fresh probe per call, so the answer follows the build and locale the current row has
  // set.
  auto applies = [&](std::string_view id) { return component_applies(*find_component(cat, id), *probe()); };
  // The rows pin the boundary between builds 19043 and 19044: below it net48 applies, from it on
  // net481 and its language packs. The Chinese locales share a primary language, so the
  // component's lists must tell them apart: zh_SG goes with the simplified pack, zh_HK with the
  // traditional one. de_AT still gets the German pack, and en_US gets none.
  struct Case {
    const char* build;
    const char* locale;
    std::vector<std::string> applying;  // among net481, net48 and the language packs
  } cases[] = {
      {"19045", "zh_CN", {"net481", "net481-lp-chs"}},
      {"19043", "zh_CN", {"net48"}},
      {"", "zh_CN", {"net48"}},  // unknown build: 0
      {"19044", "zh_HK", {"net481", "net481-lp-cht"}},
      {"19044", "zh_SG", {"net481", "net481-lp-chs"}},
      {"22631", "pt_BR", {"net481", "net481-lp-ptb"}},
      {"22631", "pt_PT", {"net481", "net481-lp-ptg"}},
      {"22631", "en_US", {"net481"}},
      {"22631", "de_AT", {"net481", "net481-lp-deu"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.build) + " " + tc.locale);
    set_build(tc.build);
    env->set("LANG", tc.locale);
    std::vector<std::string> got;
    // The prefix also matches net481 and its packs, so the comparison catches a pack that applies
    // wrongly as well as one that is absent.
    for (const auto& c : cat.components) {
      if ((c.id.starts_with("net48")) && applies(c.id)) got.push_back(c.id);
    }
    EXPECT_EQ(got, tc.applying);
  }
  EXPECT_TRUE(applies("vc14-x64"));  // no bounds, no language
}

TEST_F(Detection, DwordMinAndItsRequirement) {
  const std::string key = "SOFTWARE\\VC";
  // The fields are hive, view, key, value name, minimum and the second value that must hold too.
  // The steps below move one key through its states, so their order counts.
  const Component c = with_rule({"HKLM", 64, key, "Bld", 37029, Require{"Installed", 1}});
  const Component no_req = with_rule({"HKLM", 64, key, "Bld", 37029, std::nullopt});
  // With a minimum of 0 the value itself would pass, which leaves the hive's spelling as the
  // reason for the failure.
  const Component lower_hive = with_rule({"hklm", 64, key, "Bld", 0, std::nullopt});
  EXPECT_FALSE(evaluate_detect(c, *probe()));
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "Bld", 37029);
  EXPECT_FALSE(evaluate_detect(c, *probe()));  // "Installed" absent
  EXPECT_TRUE(evaluate_detect(no_req, *probe()));
  EXPECT_FALSE(evaluate_detect(lower_hive, *probe()));
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "Installed", 0);
  EXPECT_FALSE(evaluate_detect(c, *probe()));
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "Installed", 1);
  EXPECT_TRUE(evaluate_detect(c, *probe()));  // equal to min
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "Bld", 37028);
  EXPECT_FALSE(evaluate_detect(c, *probe()));
  // Taken as a signed number this would be -1 and fall below 37029.
  registry->set_dword(RegHive::local_machine, RegView::bits64, key, "Bld", 0xFFFFFFFF);
  EXPECT_TRUE(evaluate_detect(c, *probe()));  // unsigned comparison
}

TEST_F(Detection, NamePrefixStringAndFiles) {
  const Catalog cat = builtin();
  const Component& aspnet8 = *find_component(cat, "dotnet8-aspnet");
  const Component& webview = *find_component(cat, "webview2");
  const Component& directx = *find_component(cat, "directx");
  // Keys and file names come from the catalogue's own rules; std::get throws if a component
  // changes to another kind of rule.
  const auto& prefix_rule = std::get<Detect::RegistryNamePrefix>(aspnet8.detect.rule);
  // "8.0" is shorter than the prefix and "18.0.1" contains it but not at the start; the bare
  // prefix is enough to match.
  for (const auto& [name, present] :
       std::vector<std::pair<std::string, bool>>{{"8.0", false}, {"18.0.1", false}, {"8.0.", true}, {"8.0.34", true}}) {
    SCOPED_TRACE(name);
    // Without this, a matching name from an earlier row would keep the component present.
    registry->clear();
    registry->set_dword(RegHive::local_machine, RegView::bits64, prefix_rule.key, name, 1);
    EXPECT_EQ(evaluate_detect(aspnet8, *probe()), present);
  }

  const auto& any = std::get<Detect::RegistryString>(webview.detect.rule).any;
  auto hive = [](const RegRef& r) { return r.hive == "HKLM" ? RegHive::local_machine : RegHive::current_user; };
  for (const auto& [first, second, present] :
       std::vector<std::tuple<const char*, const char*, bool>>{{"0.0.0.0", nullptr, false},
                                                               {" 0.0.0.0 ", nullptr, false},
                                                               {"", nullptr, false},
                                                               {" \t", nullptr, false},
                                                               {nullptr, "1.2.3", true},
                                                               {"0.0.0.0", "1.2.3", true},
                                                               {"130.0.1", nullptr, true}}) {
    registry->clear();
    if (first) registry->set_string(hive(any[0]), RegView::bits64, any[0].key, "pv", first);
    if (second) registry->set_string(hive(any[1]), RegView::bits64, any[1].key, "pv", second);
    EXPECT_EQ(evaluate_detect(webview, *probe()), present) << (first ? first : "-") << " / " << (second ? second : "-");
  }
  // A rule with no places to look finds nothing, unlike the file rule with no folders at the end
  // of this test.
  Component empty_any;
  empty_any.detect.rule = Detect::RegistryString{};
  EXPECT_FALSE(evaluate_detect(empty_any, *probe()));

  const auto& files = std::get<Detect::FilesExist>(directx.detect.rule);
  const fs::path windows = dir.path() / "Windows";
  EXPECT_FALSE(evaluate_detect(directx, *probe()));  // no SystemRoot or windir
  env->set("windir", windows.string());
  for (const char* sub : {"System32", "SysWOW64"}) {
    fs::create_directories(windows / sub);
    for (const auto& f : files.files) std::ofstream(windows / sub / f) << "x";
  }
  EXPECT_TRUE(evaluate_detect(directx, *probe()));
  // System32 stays complete, so the failure shows that both folders are required; the later steps
  // rely on System32 still being whole.
  fs::remove(windows / "SysWOW64" / "xinput1_3.dll");
  fs::create_directory(windows / "SysWOW64" / "xinput1_3.dll");  // a folder is no file
  EXPECT_FALSE(evaluate_detect(directx, *probe()));
  // This folder does not exist while windir still names a good one, so a false result proves there
  // is no falling back to windir.
  env->set("SystemRoot", (dir.path() / "elsewhere").string());  // SystemRoot wins over windir
  Component sys32_only = directx;
  // The folder in a rule is a keyword matched by exact case, not a path: "system32" finds the
  // files written under System32, while "System32" finds none.
  sys32_only.detect.rule = Detect::FilesExist{{"system32"}, files.files};
  EXPECT_FALSE(evaluate_detect(sys32_only, *probe()));
  env->set("SystemRoot", windows.string());
  EXPECT_TRUE(evaluate_detect(sys32_only, *probe()));
  sys32_only.detect.rule = Detect::FilesExist{{"System32"}, files.files};
  EXPECT_FALSE(evaluate_detect(sys32_only, *probe()));
  // With no folders to search, no file can be missing, so the rule holds.
  sys32_only.detect.rule = Detect::FilesExist{{}, files.files};
  EXPECT_TRUE(evaluate_detect(sys32_only, *probe()));
}

TEST_F(Detection, MarkersFile) {
  const Catalog cat = builtin();
  const Component& deu = *find_component(cat, "net481-lp-deu");
  EXPECT_FALSE(evaluate_detect(deu, *probe()));  // no "prereq" folder
  // The file must be one JSON array of texts and nothing more. A single number in it or stray text
  // after it voids the whole list, even though the id is there; repeats and outer blanks do no
  // harm, and ids compare by exact case.
  const std::pair<const char*, bool> cases[] = {
      {R"(["net481-lp-deu","net481-lp-deu"])", true},
      {" [\"net481-lp-deu\"]\n", true},
      {R"({"net481-lp-deu":true})", false},
      {R"("net481-lp-deu")", false},
      {R"(["net481-lp-deu", 1])", false},
      {R"(["net481-lp-deu"] x)", false},
      {R"(["NET481-LP-DEU"])", false},
  };
  for (const auto& [text, marked] : cases) {
    SCOPED_TRACE(text);
    write_markers(text);
    EXPECT_EQ(evaluate_detect(deu, *probe()), marked);
  }
}

// A markers file that is no list of texts is named in the log, and kept aside before new marks
// replace it; one that cannot be read now is left as it is.
TEST_F(Detection, AnUnusableMarkersFileIsLoggedAndKeptAside) {
  // The fixed time makes the name of the kept copy predictable: 05:06:07 on 4 March 2024 gives
  // 20240304T050607Z.
  const platform::fake::FakeClock clock(*parse_rfc3339("2024-03-04T05:06:07Z"));
  const fs::path file = dirs.local / "prereq" / "markers.json";
  for (const char* bad : {"{", R"(["a", 1])", R"({"a": true})"}) {
    SCOPED_TRACE(bad);
    // Clears the copy kept by the previous round, which has the same name because the clock stands
    // still.
    fs::remove_all(dirs.local);
    write_markers(bad);
    testing::LogCapture logs;
    EXPECT_TRUE(read_prereq_markers(dirs.local).empty());
    EXPECT_EQ(
        logs.matching("[warn] core: " + file.string() + " cannot be used, no component counts as marked: ").size(), 1u);
    // Nothing is salvaged from the bad file: "a" from the second text does not appear in the new
    // list.
    add_prereq_markers(dirs.local, {"gamma"}, clock);
    EXPECT_EQ(testing::slurp(file), "[\n  \"gamma\"\n]");
    EXPECT_EQ(testing::slurp(file.parent_path() / "markers.json.corrupt-20240304T050607Z"), bad);
  }
  fs::remove_all(dirs.local);
  fs::create_directories(file.parent_path());
  // The relative target resolves to the link itself, so opening it fails with a loop whatever
  // rights the test runs under.
  fs::create_symlink("markers.json", file);  // the system refuses to open it now
  testing::LogCapture logs;
  add_prereq_markers(dirs.local, {"gamma", "delta"}, clock);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(logs.matching(file.string() + ": not updated, gamma, delta left unmarked: E-SYS-001: read ").size(), 1u);
}

TEST_F(Detection, StatusesAndPlan) {
  const Catalog cat = builtin();
  set_build("19045");
  env->set("LANG", "de_DE.UTF-8");
  // This release number satisfies the rules of both net481 and net48, so the build decides which
  // of them is reported as installed.
  registry->set_dword(RegHive::local_machine, RegView::bits64,
                      "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full", "Release", 533320);
  // net48 is present in the registry but does not apply on this build.
  const auto statuses = prereq_statuses(cat, *probe());
  // The count and the index used below follow the built-in catalogue and change when components
  // are added or moved.
  ASSERT_EQ(statuses.size(), 37u);
  // An id that is not found gives "?", which matches no real state and so fails the comparison.
  auto state_of = [&](std::string_view id) {
    for (const auto& s : statuses) {
      if (s.id == id) return s.state;
    }
    return std::string("?");
  };
  EXPECT_EQ(state_of("net481"), "installed");
  EXPECT_EQ(state_of("net48"), "notApplicable");
  EXPECT_EQ(state_of("net481-lp-deu"), "missing");
  EXPECT_EQ(state_of("net481-lp-fra"), "notApplicable");
  EXPECT_EQ(state_of("vc14-x64"), "missing");
  EXPECT_EQ(statuses[4], (PrereqStatus{"directx", "Microsoft DirectX End-User Runtime (June 2010)", "9.00.8112.16421",
                                       100275120, "missing", true}));
  // Converting to plain json sorts the keys by name, so the expected text is alphabetical and says
  // nothing about the order to_json uses.
  EXPECT_EQ(
      nlohmann::json(to_json(statuses[0])).dump(),
      R"j({"id":"vc14-x64","name":"Microsoft Visual C++ 2015-2026 Redistributable (x64)","optional":false,"size":18863624,"state":"missing","version":"14.52.37029.0"})j");

  // net481 is left out as installed and net48 as not applicable, while directx is planned although
  // it is optional.
  std::vector<std::string> planned;
  for (const auto* c : plan_prereqs(cat, *probe())) planned.push_back(c->id);
  EXPECT_EQ(planned,
            (std::vector<std::string>{"vc14-x64", "vc14-x86", "vc2012-x64", "vc2012-x86", "directx", "webview2",
                                      "net481-lp-deu", "dotnet10-desktop", "dotnet10-aspnet", "dotnet8-desktop",
                                      "dotnet8-aspnet", "dotnetcore31-runtime", "dotnetcore31-aspnet"}));
}

}  // namespace
}  // namespace orvane::prereq
