// The per-user install of the launcher: what an update package may hold, where it is unpacked,
// the switch of "current" with the previous version kept, and the helper's arguments.
#include "jobs/launcher_install.h"
#include "core/test_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/self_exe.h"

namespace orvane::jobs {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One entry of a test package.
struct Entry {
  std::string name;
  // A hard link has no type of its own here: it stays AE_IFREG and is told apart by `hard`.
  unsigned type = AE_IFREG;
  std::string content;
  unsigned perm = 0644;
  std::string link;  // symbolic or hard link target
  bool hard = false;
};

Entry file(std::string name, std::string content, unsigned perm = 0644) {
  return Entry{std::move(name), AE_IFREG, std::move(content), perm, "", false};
}
Entry folder(std::string name) { return Entry{std::move(name), AE_IFDIR, "", 0755, "", false}; }
// An entry without data. For a hard link, pass AE_IFREG with `hard` set, so that `link` is written
// as the hard link's target.
Entry special(std::string name, unsigned type, std::string link = "", bool hard = false) {
  return Entry{std::move(name), type, "", 0644, std::move(link), hard};
}

// Writes the entries in the order given as a gzip-compressed tar, bad names and types included, so
// the same helper makes the packages that must be refused. ASSERT_EQ returns from the function it
// stands in, hence the void result; a failed open ends this call but not the test that made it.
void write_package(const fs::path& file, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    // Asked first because a hard link fills `link` too and would otherwise be written as a
    // symbolic link.
    if (e.hard)
      archive_entry_set_hardlink(entry, e.link.c_str());
    else if (!e.link.empty())
      archive_entry_set_symlink(entry, e.link.c_str());
    // Only a regular file has data after its header. A hard link shares its type but stores just a
    // target name, so its size is 0 and the data write below is skipped.
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hard ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(a, entry);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Two names start with "./", and "share/icons/" comes without an entry for "share/", so the
// unpacker has to cope with both. The modes 0755, 0644 and 0600 let a test tell whether the
// owner's execute bit follows the entry. These are five entries, a number the size test counts on.
const std::vector<Entry> kGood{folder("./"), file("./orvane", "#!/bin/sh\necho new\n", 0755),
                               file("README.txt", "read me"), folder("share/icons/"),
                               file("share/icons/orvane.txt", "icon", 0600)};

TEST(LauncherPackageTest, UnpacksPlainFilesAndRefusesAnythingElseWhole) {
  orvane::testing::TempDir dir;
  write_package(dir / "good.tar.gz", kGood);
  ASSERT_TRUE(extract_launcher_package(dir / "good.tar.gz", dir / "out"));
  EXPECT_EQ(slurp(dir / "out" / "orvane"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(slurp(dir / "out" / "share" / "icons" / "orvane.txt"), "icon");
  EXPECT_NE(fs::status(dir / "out" / "orvane").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dir / "out" / "README.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The folder must be new.
  EXPECT_FALSE(extract_launcher_package(dir / "good.tar.gz", dir / "out"));

  // The two climbing names end in the same place: from "refused", both "../evil" and
  // "share/../../evil" lead to "evil" beside it.
  const std::vector<std::pair<std::string, Entry>> bad{
      {"an absolute name", file("/tmp/evil", "x")},
      {"a name above the folder", file("../evil", "x")},
      {"a name that climbs out", file("share/../../evil", "x")},
      {"a symbolic link", special("link", AE_IFLNK, "/etc")},
      {"a hard link", special("hard", AE_IFREG, "orvane", true)},
      {"a device", special("dev", AE_IFCHR)},
      {"a FIFO", special("fifo", AE_IFIFO)},
  };
  // The bad entry stands between good ones, so a refusal has to cover files that come before it as
  // well as the one after it. Every round uses the same destination, which works only while each
  // refusal leaves that folder absent.
  for (const auto& [name, entry] : bad) {
    std::vector<Entry> entries = kGood;
    entries.push_back(entry);
    entries.push_back(file("after.txt", "after"));
    const fs::path pkg = dir / "bad.tar.gz";
    write_package(pkg, entries);
    auto r = extract_launcher_package(pkg, dir / "refused");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, "E-UPD-002") << name;
    // symlink_status does not follow links, so even a dangling link left under this name would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "refused"))) << name;
    EXPECT_FALSE(fs::exists(dir / "evil")) << name;
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil")) << name;
  }
  // The temporary stream is destroyed at the end of this statement, which writes the text to disk
  // before the package is read.
  std::ofstream(dir / "garbage.tar.gz") << "not a package at all";
  EXPECT_FALSE(extract_launcher_package(dir / "garbage.tar.gz", dir / "garbage"));
  EXPECT_FALSE(fs::exists(dir / "garbage"));
}

TEST(LauncherPackageTest, WhatAPackageUnpacksToIsBoundedAndMustFitBeforeAnythingIsWritten) {
  orvane::testing::TempDir dir;
  // Three files of 100 KiB (a package of a few KiB: zeros compress well) and two folders.
  const std::string zeros(100 * 1024, '\0');
  std::vector<Entry> entries = kGood;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) entries.push_back(file(name, zeros));
  const fs::path pkg = dir / "big.tar.gz";
  write_package(pkg, entries);
  // Shows that the package's own size says little about what it unpacks to: under 16 KiB here
  // against 300 KiB of zeros.
  ASSERT_LT(fs::file_size(pkg), 16u * 1024);
  auto measured = measure_launcher_package(pkg);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->entries, 8u);
  // Three files of 25 blocks, three small files and two folders of one block each.
  EXPECT_EQ(measured->bytes, 3u * 100 * 1024 + 5u * 4096);

  // The exact boundary: 327680 bytes measured plus 16777216 to spare make 17104896. One case
  // offers this much and is unpacked, another offers one byte less and is refused.
  const std::uint64_t needed = measured->bytes + kUnpackSpareBytes;
  struct Case {
    std::string name;
    std::uint64_t max_bytes;
    std::uint64_t max_entries;
    std::uint64_t free;
    std::string code;  // empty: unpacked
    std::string says;
  };
  // Each refused case breaks one limit and leaves the others wide enough, so the code and text can
  // only come from that limit. 204800 bytes is less than the 327680 measured, and 7 entries is one
  // less than the 8 in the package.
  const std::vector<Case> cases = {
      {"more bytes than the ceiling", 200 * 1024, 100, needed, "E-UPD-002",
       "update package: it unpacks to more than 204800 bytes"},
      {"more entries than the ceiling", 1 << 30, 7, needed, "E-UPD-002",
       "update package: it holds more than 7 entries"},
      {"not enough free space", 1 << 30, 100, needed - 1, "E-UPD-010",
       "update package: it needs 327680 bytes unpacked and 16777216 to spare, 17104895 are free in "},
      {"just enough", 1 << 30, 100, needed, "", ""},
  };
  for (const auto& c : cases) {
    const fs::path out = dir / "out";
    // The destination must not exist when unpacking starts. remove_all accepts a missing folder,
    // so the first round needs no special case.
    fs::remove_all(out);
    // The fixed probe stands in for statvfs, which makes the free space an exact figure instead of
    // whatever the test machine has.
    const PackageLimits limits{.max_bytes = c.max_bytes,
                               .max_entries = c.max_entries,
                               .disk = std::make_shared<platform::fake::FixedFreeDisk>(c.free)};
    auto r = extract_launcher_package(pkg, out, limits);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(fs::file_size(out / "c.bin"), zeros.size()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // Only the start is compared because the free-space message goes on with a path that differs
    // from run to run.
    EXPECT_THAT(r.error().message, ::testing::StartsWith(c.says)) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(out))) << c.name << ": nothing is written";
  }
  // The built-in ceiling takes a real launcher package and its interface with room to spare.
  EXPECT_GE(kMaxUnpackedLauncherBytes, 256u * 1024 * 1024);
  // The same package passes under the default limits, so the refusals above come from the limits
  // given and not from its content.
  EXPECT_TRUE(measure_launcher_package(pkg));
}

// Runs one install root through its life: refused installs, an update from 0.1.9 to 0.2.0, then
// one to 0.3.0. The steps build on each other, as each expected listing depends on what the step
// before left in the root.
TEST(LauncherPackageTest, InstallsANewVersionFolderAndSwitchesCurrentKeepingTheOldOne) {
  orvane::testing::TempDir dir;
  const fs::path root = dir / "orvane-launcher";
  fs::create_directories(root / "0.1.9");
  std::ofstream(root / "0.1.9" / "orvane") << "old program";
  // The link target is the bare folder name, resolved against the root. The later read_symlink
  // checks compare with that same relative form, so an absolute target would fail them.
  fs::create_directory_symlink("0.1.9", root / "current");
  ASSERT_TRUE(platform::launcher_install_of(root / "0.1.9" / "orvane"));
  // The program is found by its version folder, yet the path given back goes through "current", so
  // it still leads to the launcher after a switch.
  EXPECT_EQ(platform::launcher_install_of(root / "0.1.9" / "orvane")->through_current(), root / "current" / "orvane");
  EXPECT_FALSE(platform::launcher_install_of(dir / "elsewhere" / "orvane"));

  write_package(dir / "b.tar.gz", kGood);
  write_package(dir / "no-program.tar.gz", {file("README.txt", "only this")});
  std::ofstream(dir / "broken.tar.gz") << "broken";

  // Refusals change nothing.
  const std::vector<std::tuple<std::string, fs::path, std::string>> refused{
      {"a version that is a path", dir / "b.tar.gz", "../0.2.0"},
      {"a version that is no version", dir / "b.tar.gz", "latest"},
      {"the running version", dir / "b.tar.gz", "0.1.9"},
      {"a package without the program", dir / "no-program.tar.gz", "0.2.0"},
      {"a broken package", dir / "broken.tar.gz", "0.2.0"},
  };
  // The first three are refused for their version although the package is good; the last two have
  // a usable version and fail on the package.
  for (const auto& [name, pkg, version] : refused) {
    ASSERT_FALSE(install_launcher_version(pkg, root, version, "orvane")) << name;
    EXPECT_EQ(fs::read_symlink(root / "current"), "0.1.9") << name;
    std::vector<std::string> names;
    // directory_iterator also lists hidden names, so a temporary folder left behind by a failed
    // attempt would show up here.
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("0.1.9", "current")) << name;
  }

  // A folder left by an earlier attempt at the same version is replaced.
  fs::create_directories(root / "0.2.0");
  // This file is not in the package, so its absence afterwards shows that the folder was replaced
  // and not unpacked over.
  std::ofstream(root / "0.2.0" / "stale") << "x";
  ASSERT_TRUE(install_launcher_version(dir / "b.tar.gz", root, "0.2.0", "orvane"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.2.0");
  EXPECT_EQ(slurp(root / "current" / "orvane"), "#!/bin/sh\necho new\n");
  EXPECT_FALSE(fs::exists(root / "0.2.0" / "stale"));
  EXPECT_EQ(slurp(root / "0.1.9" / "orvane"), "old program");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("0.1.9", "0.2.0", "current"));

  // The next update keeps the version it replaces and removes older ones and the leftovers of
  // interrupted attempts; what is not a version folder stays.
  for (const char* folder : {".0.2.5.partial-4242", ".0.1.0.old-7", "0.1.5", "notes", ".partial-1", ".x.old-2"}) {
    // The first three names must go: two hidden leftovers with a valid version in them and one
    // older version. "notes", ".partial-1" and ".x.old-2" hold no valid version and stay. The
    // nested folder means that removal has to be recursive.
    fs::create_directories(root / folder / "inner");
  }
  // A version name alone is not enough for removal: this is a plain file, and the next entry is a
  // link.
  std::ofstream(root / "0.0.2") << "a file named like a version";
  // The link leads to the test's own folder, so following it during removal would delete the
  // packages and the root itself.
  fs::create_directory_symlink(dir.path(), root / "0.0.1");
  write_package(dir / "c.tar.gz", kGood);
  ASSERT_TRUE(install_launcher_version(dir / "c.tar.gz", root, "0.3.0", "orvane"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.0");
  names.clear();
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  // 0.1.9 is gone now: it was kept as the previous version while 0.2.0 was current, and 0.2.0 has
  // taken that place.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("0.2.0", "0.3.0", "current", "notes", ".partial-1", ".x.old-2",
                                                     "0.0.2", "0.0.1"));
  EXPECT_TRUE(fs::exists(dir / "c.tar.gz")) << "the link's target is left alone";
}

// The request carries an argument that looks like an option, "--background", which must come back
// as an argument for the new version and not be read as one of the helper's own.
TEST(LauncherPackageTest, HelperArgumentsRoundTripAndBadOnesAreRefused) {
  UpdateHelperRequest r{
      "/home/u/.cache/orvane-0.2.0.tar.gz", "/home/u/.local/opt/orvane-launcher", "0.2.0", 4242, "orvane",
      {"--background", "orvane://x"}};
  auto args = update_helper_arguments(r);
  // Puts a program path in front, as in a real argument list. The bad lists below start with the
  // flag itself, the other form the parser accepts.
  args.insert(args.begin(), "/cache/orvane-update-helper");
  auto back = parse_update_helper_arguments(args);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  // One defect per list, in order: no process id, a relative package path, a version that is no
  // folder name, a process id that is no number, a program name with a slash, and an unknown
  // option.
  const std::vector<std::vector<std::string>> bad{
      {"--apply-launcher-update", "--package", "/p", "--root", "/r", "--version", "0.2.0", "--program", "orvane"},
      {"--apply-launcher-update", "--package", "p", "--root", "/r", "--version", "0.2.0", "--wait-pid", "1",
       "--program", "orvane"},
      {"--apply-launcher-update", "--package", "/p", "--root", "/r", "--version", "..", "--wait-pid", "1", "--program",
       "orvane"},
      {"--apply-launcher-update", "--package", "/p", "--root", "/r", "--version", "0.2.0", "--wait-pid", "x",
       "--program", "orvane"},
      {"--apply-launcher-update", "--package", "/p", "--root", "/r", "--version", "0.2.0", "--wait-pid", "1",
       "--program", "a/b"},
      {"--apply-launcher-update", "--bogus", "1"},
  };
  for (const auto& a : bad) EXPECT_FALSE(parse_update_helper_arguments(a)) << ::testing::PrintToString(a);
}

}  // namespace
}  // namespace orvane::jobs
