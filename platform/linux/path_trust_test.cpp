/*
 * Builds a folder tree with chosen modes, owners and links, then runs a table of paths through the
 * two checks and compares each verdict with the expected one. The tree has to be complete before
 * the loop, because a refusal often comes from a parent folder or a link target instead of the
 * path in the row. Rows about a foreign owner join only when the test runs as root, since chown to
 * another user needs that.
 */
#include "platform/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/test_other_user.h"
#include "core/test_temp_dir.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;
using orvane::testing::kOtherUser;
using orvane::testing::TempDir;

void make_folder(const fs::path& p, mode_t mode) {
  // The mode is set by chmod afterwards because the umask trims the one given at creation: with
  // umask 022, a requested 0777 would come out as 0755.
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void make_file(const fs::path& p, mode_t mode) {
  // The unnamed stream closes at the end of this statement, so the content is on file before the
  // mode changes.
  std::ofstream(p) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// What another local user could have written is refused, with the folder or file that lets
// them; what only this user and root can write passes.
TEST(PathTrust, FoldersAndProgramsOthersCouldWriteAreRefused) {
  TempDir tmp;
  const fs::path t = tmp.path();
  make_folder(t / "mine", 0755);
  make_file(t / "mine/app", 0755);
  make_folder(t / "shared", 0777);
  make_file(t / "shared/app", 0755);
  make_folder(t / "sticky", 01777);
  make_folder(t / "sticky/mine", 0700);
  make_file(t / "sticky/mine/app", 0700);
  make_file(t / "mine/open-app", 0777);
  make_folder(t / "group", 0775);
  fs::create_directory_symlink(t / "shared", t / "mine/to-shared");
  fs::create_symlink(t / "mine/app", t / "mine/link-app");
  // Same private target as the link above, but lying in a folder others can write; the pair shows
  // that the place of the link counts as well as the target.
  fs::create_symlink(t / "mine/app", t / "shared/link-app");
  std::ofstream(t / "a-file") << "x";
  const bool other_user = ::geteuid() == 0;
  if (other_user) {
    make_folder(t / "theirs", 0755);
    make_file(t / "mine/their-app", 0755);
    ASSERT_EQ(::chown((t / "theirs").c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown((t / "mine/their-app").c_str(), kOtherUser, kOtherUser), 0);
  }

  struct Case {
    fs::path path;
    bool program;
    // Only a part of the message, so a row can name just the reason or also the folder that caused
    // it.
    std::string refusal;  // empty: passes
  };
  std::vector<Case> cases = {
      {t / "mine", false, ""},
      {t / "mine/new/deeper", false, ""},                                  // made later in a private folder
      {t / "sticky/new", false, ""},                                       // a sticky folder above is fine
      {t / "sticky", false, "can be written by other users (mode 1777)"},  // but not as the folder itself
      {t / "shared", false, "can be written by other users (mode 0777)"},
      {t / "shared/new", false, (t / "shared").string() + " can be written by other users (mode 0777)"},
      {t / "mine/to-shared", false, (t / "shared").string() + " can be written by other users (mode 0777)"},
      {t / "group", false, "can be written by other users (mode 0775)"},
      {t / "a-file", false, "is not a folder"},
      {"relative/folder", false, "is not an absolute path"},
      {t / "mine/app", true, ""},
      {t / "sticky/mine/app", true, ""},
      {t / "mine/link-app", true, ""},
      {t / "shared/app", true, (t / "shared").string() + " can be written by other users (mode 0777)"},
      {t / "shared/link-app", true, (t / "shared").string() + " can be written by other users (mode 0777)"},
      {t / "mine/open-app", true, "can be written by other users (mode 0777)"},
      {t / "mine", true, "is not a regular file"},
      {t / "mine/missing", true, "cannot be checked: "},
  };
  if (other_user) {
    // The uid in the text is that of kOtherUser, written out as a number.
    cases.push_back({t / "theirs", false, "belongs to another user (uid 65534)"});
    cases.push_back({t / "theirs/new", false, "belongs to another user (uid 65534)"});
    cases.push_back({t / "mine/their-app", true, "belongs to another user (uid 65534)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const Status got = c.program ? check_private_program(c.path) : check_private_folder(c.path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      // Stops here when a path wrongly passes, as reading error() of a success would be invalid.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "E-SYS-002");
      EXPECT_NE(got.error().message.find(c.refusal), std::string::npos) << got.error().message;
    }
  }
}

}  // namespace
}  // namespace orvane::platform
