/*
 * Tests the desktop-entry text functions with tables of input and exact output, and the
 * registration itself on files in a temporary folder. A fake environment points the two XDG
 * variables into that folder, so the user's own settings are not touched. The registration tests
 * call the object made by desktop_deep_links and then compare the files on disk, their mode and
 * the returned values.
 */
#include "platform/deep_link.h"
#include "core/test_files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"

namespace orvane::platform {
namespace {

using orvane::testing::slurp;

using orvane::testing::TempDir;

// The expected values are raw strings, so each backslash shown is one in the file: a quote in the
// path appears with two, a backslash as four.
TEST(DesktopEntry, ExecQuotesTheProgramPathForTheDesktop) {
  struct Case {
    std::string exe;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/orvane/orvane", R"("/opt/orvane/orvane" %u)"},
      {"/home/a b/orvane", R"("/home/a b/orvane" %u)"},
      // " ` $ \ are escaped inside the quotes, and the backslash once more as a string escape.
      {"/x/\"q\"/o", R"("/x/\\"q\\"/o" %u)"},
      {"/x/$HOME/`o`", R"("/x/\\$HOME/\\`o\\`" %u)"},
      {"/x/back\\slash", R"("/x/back\\\\slash" %u)"},
      {"/x/100%/o", R"("/x/100%%/o" %u)"},
      {"/x/ảnh/o", R"("/x/ảnh/o" %u)"},
  };
  for (const auto& c : cases) {
    auto got = desktop_entry::exec_line(c.exe);
    ASSERT_TRUE(got.has_value()) << c.exe;
    EXPECT_EQ(*got, c.exec) << c.exe;
  }
  // Byte FF cannot occur in UTF-8; the next two lines cover a control character and an empty path.
  EXPECT_FALSE(desktop_entry::exec_line("/x/\xff/o").has_value());
  EXPECT_FALSE(desktop_entry::exec_line("/x/line\nfeed").has_value());
  EXPECT_FALSE(desktop_entry::exec_line("").has_value());
}

// The key also stands in other groups or with a longer name in some cases, to show that only the
// exact key in [Default Applications] is touched.
TEST(DesktopEntry, DefaultHandlerReplacesAndRemovesOnlyItsOwnLine) {
  const std::string mime = "x-scheme-handler/orvane";
  const std::string id = "app.orvane.launcher.desktop";
  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // "group at the end" expects the entry above the trailing blank line. The replaced case has the
  // key twice, once with blanks around the equals sign, and expects one line at the first place.
  const Case cases[] = {
      {"no file", "", "[Default Applications]\nx-scheme-handler/orvane=app.orvane.launcher.desktop;\n"},
      {"no group, no final newline", "[Added Associations]\ntext/plain=a.desktop;",
       "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
       "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n"},
      {"group at the end", "[Default Applications]\ntext/html=b.desktop;\n\n",
       "[Default Applications]\ntext/html=b.desktop;\nx-scheme-handler/orvane=app.orvane.launcher.desktop;\n\n"},
      {"old handler replaced in place, twice listed",
       "# mine\n[Default Applications]\nx-scheme-handler/orvane=other.desktop;\ntext/html=b.desktop;\n"
       "x-scheme-handler/orvane = third.desktop\n[Added Associations]\nx-scheme-handler/orvane=other.desktop;\n",
       "# mine\n[Default Applications]\nx-scheme-handler/orvane=app.orvane.launcher.desktop;\ntext/html=b.desktop;\n"
       "[Added Associations]\nx-scheme-handler/orvane=other.desktop;\n"},
      {"group followed by another", "[Default Applications]\ntext/html=b.desktop;\n[Removed Associations]\nx=y;\n",
       "[Default Applications]\ntext/html=b.desktop;\nx-scheme-handler/orvane=app.orvane.launcher.desktop;\n"
       "[Removed Associations]\nx=y;\n"},
      {"similar key kept", "[Default Applications]\nx-scheme-handler/orvanex=c.desktop;\n",
       "[Default Applications]\nx-scheme-handler/orvanex=c.desktop;\n"
       "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_entry::set_default_handler(c.before, mime, id), c.after) << c.what;
    // Applying it again changes nothing.
    EXPECT_EQ(desktop_entry::set_default_handler(c.after, mime, id), c.after) << c.what;
  }

  // Taken out again: only this program's entry goes.
  const Case removals[] = {
      {"the only entry", "[Default Applications]\nx-scheme-handler/orvane=app.orvane.launcher.desktop;\n",
       "[Default Applications]\n"},
      {"beside others",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n"
       "x-scheme-handler/orvane = app.orvane.launcher.desktop;\n[Added Associations]\n"
       "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop;\n[Added Associations]\n"
       "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n"},
      {"one of a list", "[Default Applications]\nx-scheme-handler/orvane=app.orvane.launcher.desktop;other.desktop\n",
       "[Default Applications]\nx-scheme-handler/orvane=other.desktop;\n"},
      {"another program's", "[Default Applications]\nx-scheme-handler/orvane=other.desktop;", ""},
      {"none", "", ""},
  };
  for (const auto& c : removals) {
    // The input with another program's entry lacks a final newline, so this also checks that the
    // original text is returned and not a rebuilt one.
    const std::string want = c.after.empty() ? c.before : c.after;
    EXPECT_EQ(desktop_entry::remove_default_handler(c.before, mime, id), want) << c.what;
  }
}

// Goes through a first registration beside a list the user already has, then reads the URLs from
// the start arguments.
TEST(DesktopDeepLinks, RegistersTheSchemeForTheUserAndFindsTheStartUrls) {
  TempDir dir;
  auto env = std::make_shared<fake::FakeEnvironment>();
  env->set("XDG_DATA_HOME", (dir.path() / "data").string());
  env->set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  std::filesystem::create_directories(dir.path() / "config");
  { std::ofstream(dir.path() / "config" / "mimeapps.list") << "[Default Applications]\ntext/html=firefox.desktop;\n"; }
  ::chmod((dir.path() / "config" / "mimeapps.list").c_str(), 0600);

  // The arguments hold a flag, the scheme in capitals, the scheme without slashes and a foreign
  // scheme; only the middle two are expected back, spelled as given.
  auto links = desktop_deep_links(env, "app.orvane.launcher", "/opt/orvane/orvane", {"orvane"},
                                  {"/opt/orvane/orvane", "--background", "ORVANE://x", "orvane:/y", "https://z"});
  ASSERT_TRUE(links->register_scheme("orvane").has_value());

  const std::string entry = slurp(dir.path() / "data" / "applications" / "app.orvane.launcher.desktop");
  // The newlines on both sides make sure that the whole line matches, not part of a longer one.
  EXPECT_NE(entry.find("\nExec=\"/opt/orvane/orvane\" %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/orvane;\n"), std::string::npos) << entry;
  const auto list = dir.path() / "config" / "mimeapps.list";
  EXPECT_EQ(slurp(list),
            "[Default Applications]\ntext/html=firefox.desktop;\n"
            "x-scheme-handler/orvane=app.orvane.launcher.desktop;\n");
  struct stat st {};
  ASSERT_EQ(::stat(list.c_str(), &st), 0);
  // The list was 0600 before, so the replaced file must not fall back to the 0644 used for a new
  // one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto urls = links->current_urls();
  ASSERT_TRUE(urls.has_value());
  EXPECT_EQ(*urls, (std::vector<std::string>{"ORVANE://x", "orvane:/y"}));
}

// Each case registers as one program and then cleans up as another, the one at the build path. The
// first two registrations must go and the installed one must stay.
TEST(DesktopDeepLinks, ALeftoverRegistrationIsRemovedAndAnInstalledLaunchersIsKept) {
  TempDir dir;
  auto env = std::make_shared<fake::FakeEnvironment>();
  env->set("XDG_DATA_HOME", (dir.path() / "data").string());
  env->set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  const auto entry = dir.path() / "data" / "applications" / "app.orvane.launcher.desktop";
  const auto list = dir.path() / "config" / "mimeapps.list";
  // Only a path: no file is made here, so this case rests on the registered program being the
  // running one.
  const std::filesystem::path build = dir.path() / "clone" / "build" / "app" / "orvane";
  // The installed layout: a version folder holding the program, and a link named current that
  // points to it.
  const std::filesystem::path root = dir.path() / "opt" / "orvane-launcher";
  std::filesystem::create_directories(root / "0.1.9");
  std::filesystem::create_directory_symlink("0.1.9", root / "current");
  { std::ofstream(root / "0.1.9" / "orvane") << ""; }
  // The user's own list, written anew before each case. After a removal the file must equal it
  // byte for byte.
  const std::string others = "[Default Applications]\ntext/html=firefox.desktop;\n";
  std::filesystem::create_directories(dir.path() / "config");

  struct Case {
    const char* what;
    std::filesystem::path registered;  // the program the existing registration starts
    bool removed;
  };
  const Case cases[] = {
      {"this program's", build, true},
      {"a program that is gone", dir.path() / "gone" / "orvane", true},
      {"the installed launcher's", root / "current" / "orvane", false},
  };
  for (const auto& c : cases) {
    // The registration as a launcher started from `registered` writes it.
    auto writer = desktop_deep_links(env, "app.orvane.launcher", c.registered, {"orvane"}, {});
    { std::ofstream(list) << others; }
    ASSERT_TRUE(writer->register_scheme("orvane").has_value()) << c.what;
    // Taken after registering, so the kept case can show that neither file changed.
    const std::string entry_text = slurp(entry), list_text = slurp(list);

    auto links = desktop_deep_links(env, "app.orvane.launcher", build, {"orvane"}, {});
    auto removed = links->remove_leftover_registration();
    ASSERT_TRUE(removed.has_value()) << c.what << ": " << removed.error();
    EXPECT_EQ(*removed, c.removed) << c.what;
    if (c.removed) {
      EXPECT_FALSE(std::filesystem::exists(entry)) << c.what;
      EXPECT_EQ(slurp(list), others) << c.what;
    } else {
      EXPECT_EQ(slurp(entry), entry_text) << c.what;
      EXPECT_EQ(slurp(list), list_text) << c.what;
    }
    // The kept case leaves its entry behind; it has to go, or the check after the loop would find
    // a registration.
    std::filesystem::remove(entry);
  }
  // Nothing registered: nothing to do.
  auto links = desktop_deep_links(env, "app.orvane.launcher", build, {"orvane"}, {});
  EXPECT_EQ(links->remove_leftover_registration(), Result<bool>(false));
}

// The list's path is occupied by a folder, which lstat reports as no regular file, so the
// registration must fail and not replace it.
TEST(DesktopDeepLinks, AFolderWhereTheListBelongsFailsTheRegistration) {
  TempDir dir;
  auto env = std::make_shared<fake::FakeEnvironment>();
  env->set("XDG_DATA_HOME", (dir.path() / "data").string());
  env->set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  std::filesystem::create_directories(dir.path() / "config" / "mimeapps.list");
  auto links = desktop_deep_links(env, "app.orvane.launcher", "/opt/orvane/orvane", {"orvane"}, {});
  auto r = links->register_scheme("orvane");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E-SYS-003");
  EXPECT_NE(r.error().message.find("mimeapps.list is not a file"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace orvane::platform
