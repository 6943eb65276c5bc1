/*
 * Runs the staging, swap and removal functions against real folders in a temporary directory and
 * compares what is left on disk with what should be there. Small trees described as maps are
 * written out, the function under test runs, and the result is read back into a map, in which
 * links show up as links. The swap tests share one fixture whose target, stage and old folder are
 * siblings. Failures in the middle of a swap come from a derived set of steps that fails chosen
 * calls and passes the others on to the real ones. The tests need a POSIX system with links,
 * FIFOs, permission bits and a case-sensitive file system.
 */
#include "apps/staging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using orvane::testing::slurp;

using orvane::testing::put;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Tree = std::map<std::string, std::string>;  // relative path -> content ("<dir>" for folders)

// Only empty folders and folders of interest need a "<dir>" entry, because put creates the missing
// parents of a file. Existing content is kept, so a test that wants a fresh tree has to remove the
// root first.
void make_tree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& [rel, content] : tree) {
    if (content == "<dir>") {
      fs::create_directories(root / rel);
    } else {
      put(root / rel, content);
    }
  }
}

// The folder's content; links and other entries show as "<link>" / "<other>".
Tree tree_of(const fs::path& root) {
  // The iterator does not descend into linked folders by default, and symlink_status looks at the
  // entry itself. A link to a folder therefore gives one "<link>" entry, and nothing behind it can
  // enter the comparison. A missing root throws, so comparing with an empty Tree also proves that
  // the root exists.
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "<link>";
    } else if (fs::is_directory(st)) {
      out[rel] = "<dir>";
    } else if (fs::is_regular_file(st)) {
      out[rel] = slurp(it->path());
    } else {
      out[rel] = "<other>";
    }
  }
  return out;
}

// Plain exists would follow a link and report a dangling one as absent; checking the entry's own
// status makes any leftover under the name count.
bool exists_here(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Size and digest are computed from the given content, so a file holding exactly that content
// matches the entry and any other content does not.
BundleFile bundle_file(const std::string& path, const std::string& content) {
  return {path, content.size(), sha256_hex(content), "https://cdn.example/" + path};
}

// The two trees share a.txt with different text, and each has an entry the other lacks. A folder
// that mixed both versions would equal neither of them, so one comparison proves that a folder is
// wholly previous or wholly new.
const Tree kPrevious{{"a.txt", "previous a"}, {"sub", "<dir>"}, {"sub/b.txt", "previous b"}};
const Tree kNew{{"a.txt", "new a"}, {"c.txt", "new c"}};

// ---------------------------------------------------------------------------------------------
// Errors and paths

TEST(StagingBasics, ErrorsCarryTheDiskFullCode) {
  const fs::path p = "/opt/orvane/notes/bin/app";
  struct Case {
    AppError error;
    AppError expected;
  };
  // Both disk-full numbers are covered, one in the generic and one in the system category, so the
  // code must depend on the number and not on the category. The expected numbers are those of
  // Linux. In the last case the byte 0xff is not valid UTF-8 and must come out as the replacement
  // character U+FFFD, bytes EF BF BD, so that the message stays valid text.
  const Case cases[] = {
      {sync_io_error("write", p, std::error_code(ENOSPC, std::generic_category())),
       {"E-UPD-011", "write /opt/orvane/notes/bin/app: No space left on device (os error 28)"}},
      {sync_io_error("copy", p, std::error_code(EDQUOT, std::system_category())),
       {"E-UPD-011", "copy /opt/orvane/notes/bin/app: Disk quota exceeded (os error 122)"}},
      {sync_io_error("create", p, std::error_code(EACCES, std::generic_category())),
       {"E-UPD-030", "create /opt/orvane/notes/bin/app: Permission denied (os error 13)"}},
      {sync_io_error("rename", p, "the stage changed"),
       {"E-UPD-030", "rename /opt/orvane/notes/bin/app: the stage changed"}},
      {sync_io_error("list", "/x/\xff", std::error_code(EIO, std::generic_category())),
       {"E-UPD-030", "list /x/\xef\xbf\xbd: Input/output error (os error 5)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(StagingBasics, PathsBesideTheTarget) {
  // 0x00 and 0x0F check that the leading zero of a byte is kept: three bytes must give six digits.
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(hex_lower(bytes), "00ab0f");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_EQ(join_relative("/A", "bin/x.dll"), fs::path("/A/bin/x.dll"));
  EXPECT_EQ(join_relative("/A", "x"), fs::path("/A/x"));

  struct Case {
    fs::path target;
    const char* suffix;
    fs::path expected;
  };
  // "/Apps/kestro/" has an empty last component, so simply appending to it would give a name
  // inside the target. The "." and ".." cases show that the path is normalised as text before its
  // last component is taken; none of these folders has to exist.
  const Case cases[] = {
      {"/Apps/kestro", "stage", "/Apps/kestro.stage"},
      {"/Apps/kestro", "old", "/Apps/kestro.old"},
      {"/Apps/kestro/", "stage", "/Apps/kestro.stage"},
      {"/Apps/kestro//", "old", "/Apps/kestro.old"},
      {"/Apps/./kestro/.", "stage", "/Apps/kestro.stage"},
      {"/Apps/x/../kestro", "stage", "/Apps/kestro.stage"},
      {"/Apps/Kestro Notes", "stage", "/Apps/Kestro Notes.stage"},
      {"/", "old", "/app.old"},
  };
  for (const auto& c : cases) EXPECT_EQ(sibling_path(c.target, c.suffix), c.expected) << c.target;
}

TEST(StagingBasics, FileMatchesOnlyTheExactRegularFile) {
  orvane::testing::TempDir dir;
  const std::string content = "hello bundle";
  const BundleFile f = bundle_file("x.bin", content);
  put(dir / "exact", content);
  put(dir / "longer", content + "!");
  std::string changed = content;
  // Flipping one bit turns "hello" into "helmo" and keeps the size, so only the digest can tell
  // this file from the exact one.
  changed[3] ^= 1;
  put(dir / "changed", changed);
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "exact", dir / "link");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The check must
  // reject it by its type, or the test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  put(dir / "empty", "");

  EXPECT_TRUE(file_matches(dir / "exact", f));
  for (const char* name : {"longer", "changed", "folder", "link", "fifo", "missing", "empty"}) {
    EXPECT_FALSE(file_matches(dir / name, f)) << name;
  }
  // The file is still the exact one; only the spelling of the digest changes. The cast to unsigned
  // char is needed because toupper is undefined for negative char values.
  BundleFile upper = f;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(file_matches(dir / "exact", upper));
  EXPECT_TRUE(file_matches(dir / "empty", bundle_file("e", "")));

  // Across the 1 MiB block boundary.
  std::string large(3 * 1024 * 1024 + 5, '\0');
  // The size is three full 1 MiB blocks and a short last one of 5 bytes, so the digest is right
  // only when the tail is added with its own length and not with that of the buffer.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31);
  put(dir / "large", large);
  EXPECT_TRUE(file_matches(dir / "large", bundle_file("l", large)));
}

// ---------------------------------------------------------------------------------------------
// Which folders may be replaced

TEST(InstallTargets, RefusesProtectedFoldersAndTheirAncestors) {
  orvane::testing::TempDir dir;
  const fs::path home = dir / "home/user";
  const fs::path data = home / ".local/share/orvane";
  const fs::path root = home / ".local/opt";
  fs::create_directories(data);
  fs::create_directories(root);
  fs::create_symlink(dir / "home", dir / "homes");  // a second way to the home folder

  platform::fake::FakeEnvironment env{{"HOME", home.string()}};
  const fs::path roots[] = {root, "/opt"};
  const auto protect = protected_folders({data, "/var/lib/orvane"}, env, roots);
  // The order matters to the cases below: home, both data folders, then the install roots as
  // given. When a target holds several protected folders, the message names the first one in this
  // list.
  EXPECT_EQ(protect, (std::vector<fs::path>{home, data, "/var/lib/orvane", root, "/opt"}));

  struct Case {
    fs::path target;
    std::string message;  // empty: allowed
  };
  const std::string h = home.string();
  // The home/.local folder holds both the data folder and an install root, and the message names
  // the data folder because it comes first in the list. The "x/.." case works although x does not
  // exist, since dots are resolved as text. The "homes/user" case matches only after the link in
  // its parent is resolved; its message still shows the path as it was given. Folders below a
  // protected one, such as /opt/orvane-demo-notes, stay allowed.
  const Case cases[] = {
      {root / "orvane-demo-notes", ""},
      {"/opt/orvane-demo-notes", ""},
      {home / "Apps/notes", ""},
      {"", "refusing to use an empty install folder"},
      {"opt/notes", "refusing to use the relative install folder opt/notes"},
      {"/", "refusing to replace /"},
      {"//", "refusing to replace //"},
      {home, "refusing to replace " + h + ": it is the protected folder " + h},
      {h + "/", "refusing to replace " + h + ": it is the protected folder " + h},
      {home / "x/..", "refusing to replace " + h + ": it is the protected folder " + h},
      {home.parent_path(),
       "refusing to replace " + home.parent_path().string() + ": it holds the protected folder " + h},
      {home / ".local", "refusing to replace " + h + "/.local: it holds the protected folder " + data.string()},
      {data, "refusing to replace " + data.string() + ": it is the protected folder " + data.string()},
      {"/var/lib", "refusing to replace /var/lib: it holds the protected folder /var/lib/orvane"},
      {"/opt", "refusing to replace /opt: it is the protected folder /opt"},
      {dir / "homes/user",
       "refusing to replace " + (dir / "homes/user").string() + ": it is the protected folder " + h},
  };
  for (const auto& c : cases) {
    const auto ok = check_install_target(c.target, protect);
    if (c.message.empty()) {
      // The streamed part of an expectation is evaluated only when it fails, so error() is not
      // touched on a successful result.
      EXPECT_TRUE(ok) << c.target << ": " << ok.error().message;
    } else {
      // This has to be an ASSERT: the next line reads error(), which a successful result does not
      // have.
      ASSERT_FALSE(ok) << c.target;
      EXPECT_EQ(ok.error(), AppError::make("E-UPD-030", c.message)) << c.target;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The swap

// Fails chosen calls of chosen steps; the others do the real work.
class FaultySteps : public FolderSteps {
 public:
  // False makes the exchange answer as a file system that lacks it, which sends the swap down the
  // path of two renames.
  bool exchange_supported = true;
  // step name -> call numbers (1-based) that fail, with the error to give.
  std::map<std::string, std::set<int>> fail;
  // One error number serves for all the failures of an object; change it to see how another number
  // is reported.
  int error = EIO;
  // Holds the steps in the order they were asked for. A failed step is logged with " fails" after
  // its name, so "rename fails" and "rename" tell an attempt from a success of this wrapper.
  std::vector<std::string> log;

  std::error_code rename(const fs::path& from, const fs::path& to) override {
    // An injected failure returns before the real step runs, so the disk stays exactly as it was.
    // The other counted steps work the same way.
    if (auto ec = check("rename")) return ec;
    return FolderSteps::rename(from, to);
  }
  std::error_code exchange(const fs::path& a, const fs::path& b) override {
    // EINVAL is one of the codes that ask for the fallback instead of ending the swap. This answer
    // comes before check, so it is not counted as an exchange call and an entry for "exchange" in
    // fail has no effect here.
    if (!exchange_supported) {
      log.push_back("exchange unsupported");
      return {EINVAL, std::generic_category()};
    }
    if (auto ec = check("exchange")) return ec;
    return FolderSteps::exchange(a, b);
  }
  std::error_code remove_tree(const fs::path& path) override {
    if (auto ec = check("remove")) return ec;
    return FolderSteps::remove_tree(path);
  }
  std::error_code create_folders(const fs::path& path) override {
    if (auto ec = check("create")) return ec;
    return FolderSteps::create_folders(path);
  }
  std::error_code flush_folder(const fs::path& folder) override {
    // Flushes are logged but do not pass through check, so naming "flush" in fail changes nothing.
    log.push_back("flush");
    return FolderSteps::flush_folder(folder);
  }

 private:
  // Each step name has its own counter. With fail = {{"rename", {2, 3}}} the first rename works,
  // the second and third fail, and a fourth would work again. Looking up a step without an entry
  // adds an empty set, which contains no number, so that step does not fail.
  std::error_code check(const std::string& step) {
    const int n = ++calls_[step];
    const bool fails = fail[step].contains(n);
    log.push_back(step + (fails ? " fails" : ""));
    return fails ? std::error_code(error, std::generic_category()) : std::error_code();
  }
  // The counts run for the life of the object and are not reset between swaps, so a test that
  // numbers its failures from 1 needs a new object for each swap.
  std::map<std::string, int> calls_;
};

// Gives each test its own temporary directory and the three sibling paths that a swap works on.
// Nothing is created under "apps" beforehand: each test builds just the starting state it needs.
// The stage and old paths are spelled out here rather than taken from sibling_path, so a change of
// that naming makes these tests fail.
class SwapTest : public ::testing::Test {
 protected:
  fs::path target() const { return dir_ / "apps/notes"; }
  fs::path stage() const { return dir_ / "apps/notes.stage"; }
  fs::path old() const { return dir_ / "apps/notes.old"; }
  // The install root itself may never be replaced.
  std::vector<fs::path> protect() const { return {dir_ / "apps"}; }

  orvane::testing::TempDir dir_;
};

TEST_F(SwapTest, NothingStagedTouchesNothing) {
  make_tree(target(), kPrevious);
  auto result = swap_in_stage(target(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AppError::make("E-UPD-030", "nothing is staged"));
  EXPECT_EQ(tree_of(target()), kPrevious);

  // A link in the stage's place is not a stage, even when it points to a folder.
  make_tree(dir_ / "elsewhere", kNew);
  // The linked folder holds a complete new tree, so the only ground for refusing it is that the
  // stage's name is held by a link.
  fs::create_symlink(dir_ / "elsewhere", stage());
  result = swap_in_stage(target(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "nothing is staged");
  EXPECT_EQ(tree_of(target()), kPrevious);
  EXPECT_EQ(tree_of(dir_ / "elsewhere"), kNew);
}

TEST_F(SwapTest, FirstInstallRenamesTheStageIntoPlace) {
  make_tree(dir_ / "new-root/deep/notes.stage", kNew);
  const fs::path deep_target = dir_ / "new-root/deep/notes";
  // There is no target, so nothing has to be moved aside and no old folder may appear.
  ASSERT_TRUE(swap_in_stage(deep_target, {}));
  EXPECT_EQ(tree_of(deep_target), kNew);
  EXPECT_FALSE(exists_here(dir_ / "new-root/deep/notes.stage"));
  EXPECT_FALSE(exists_here(dir_ / "new-root/deep/notes.old"));

  // The parent is created when it is missing (the stage can live elsewhere only by hand).
  make_tree(stage(), kNew);
  // The trailing slash must not change which stage is found: it is still apps/notes.stage, beside
  // the target.
  ASSERT_TRUE(swap_in_stage(target().string() + "/", protect()));
  EXPECT_EQ(tree_of(target()), kNew);
}

TEST_F(SwapTest, UpdateReplacesTheTargetAndRemovesLeftovers) {
  make_tree(target(), kPrevious);
  make_tree(stage(), kNew);
  make_tree(old(), {{"stale.txt", "from a swap long ago"}});
  ASSERT_TRUE(swap_in_stage(target(), protect()));
  EXPECT_EQ(tree_of(target()), kNew);
  EXPECT_FALSE(exists_here(stage()));
  EXPECT_FALSE(exists_here(old()));
  // Reading the parent folder shows that the swap leaves no sibling of any name behind, beyond the
  // two checked above.
  EXPECT_EQ(tree_of(dir_ / "apps"), (Tree{{"notes", "<dir>"}, {"notes/a.txt", "new a"}, {"notes/c.txt", "new c"}}));
}

TEST_F(SwapTest, RefusesProtectedTargets) {
  // The stage exists under the right name for this target, so the refusal can come only from the
  // protected list and not from a missing stage.
  make_tree(dir_ / "apps.stage", kNew);
  make_tree(dir_ / "apps", kPrevious);
  const auto result = swap_in_stage(dir_ / "apps", protect());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, StartsWith("refusing to replace "));
  EXPECT_EQ(tree_of(dir_ / "apps"), kPrevious);
  EXPECT_TRUE(exists_here(dir_ / "apps.stage"));
}

TEST_F(SwapTest, LinksPlantedInTheStageAreNeverInstalled) {
  make_tree(target(), kPrevious);
  make_tree(stage(), kNew);
  make_tree(dir_ / "outside", {{"secret.txt", "keep me"}});
  fs::create_symlink(dir_ / "outside", stage() / "data");
  auto result = swap_in_stage(target(), protect());
  ASSERT_FALSE(result);
  // The swap itself looks through the stage and refuses before the target is touched; it does not
  // clear out the link. That is the work of finish_stage, after which the same swap succeeds.
  EXPECT_EQ(result.error(), AppError::make("E-UPD-030", "the stage holds " + (stage() / "data").string() +
                                                            ", which is not a regular file or folder"));
  EXPECT_EQ(tree_of(target()), kPrevious);

  // finish_stage clears it out; the place it pointed to is untouched.
  Bundle bundle;
  bundle.exe = "a.txt";
  bundle.files = {bundle_file("a.txt", "new a"), bundle_file("c.txt", "new c")};
  ASSERT_TRUE(finish_stage(stage(), bundle));
  ASSERT_TRUE(swap_in_stage(target(), protect()));
  EXPECT_EQ(tree_of(target()), kNew);
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"secret.txt", "keep me"}}));
}

TEST_F(SwapTest, CutOffSwapIsRepairedByTheNextOne) {
  // A swap stopped after moving the previous folder aside.
  make_tree(old(), kPrevious);
  make_tree(stage(), kNew);
  // The old folder is first moved back to the target's name and then replaced as in an ordinary
  // update, which is why nothing is left under the old name.
  ASSERT_TRUE(swap_in_stage(target(), protect()));
  EXPECT_EQ(tree_of(target()), kNew);
  EXPECT_FALSE(exists_here(old()));
  EXPECT_FALSE(exists_here(stage()));
}

TEST_F(SwapTest, CutOffSwapPutsThePreviousFolderBackBeforeDeletingAnything) {
  // The repair itself fails: the previous folder must still be there, under its old name.
  make_tree(old(), kPrevious);
  make_tree(stage(), kNew);
  FaultySteps cannot_move;
  cannot_move.fail = {{"rename", {1}}};
  auto result = swap_in_stage(target(), protect(), cannot_move);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "move back " + target().string() + ": Input/output error (os error 5)");
  EXPECT_EQ(tree_of(old()), kPrevious);
  // The single log entry proves that the swap ended at the failed repair: the old folder is the
  // only copy of the previous version here, and no removal was even tried.
  EXPECT_EQ(cannot_move.log, (std::vector<std::string>{"rename fails"}));

  // The repair works and the swap after it fails: the previous folder is in place again.
  FaultySteps cannot_exchange;
  // The failed first attempt changed nothing on disk, so this one starts from the same cut-off
  // state. The repair rename now works, and the failure comes one step later.
  cannot_exchange.fail = {{"exchange", {1}}};
  result = swap_in_stage(target(), protect(), cannot_exchange);
  ASSERT_FALSE(result);
  EXPECT_EQ(tree_of(target()), kPrevious);
  EXPECT_EQ(tree_of(stage()), kNew);
  EXPECT_FALSE(exists_here(old()));
}

TEST_F(SwapTest, EveryFailingStepLeavesOneWholeFolder) {
  enum Outcome { kPreviousInPlace, kNewInPlace, kPreviousUnderOldName };
  struct Case {
    const char* what;
    bool exchange_supported;
    std::map<std::string, std::set<int>> fail;
    bool leftover_old;  // an old folder from an earlier swap is there at the start
    std::string error;  // empty: succeeds
    Outcome outcome;
  };
  const std::string t = target().string();
  // The call numbers depend on the path taken. With the exchange, rename 1 gives the previous
  // folder its old name; when that fails, it is removed under the stage's name instead. With two
  // renames, 1 moves the target aside, 2 brings the stage in and 3 is the undo. Remove 1 is the
  // leftover old folder when there is one, which ends the swap on failure; otherwise it is the
  // final clean-up, whose failure is ignored.
  const Case cases[] = {
      {"exchange", true, {}, false, "", kNewInPlace},
      {"exchange fails",
       true,
       {{"exchange", {1}}},
       false,
       "swap in " + t + ": Input/output error (os error 5)",
       kPreviousInPlace},
      {"leftover old cannot be removed",
       true,
       {{"remove", {1}}},
       true,
       "remove " + t + ".old: Input/output error (os error 5)",
       kPreviousInPlace},
      {"parent cannot be created",
       true,
       {{"create", {1}}},
       false,
       "create " + target().parent_path().string() + ": Input/output error (os error 5)",
       kPreviousInPlace},
      {"previous folder cannot be renamed after the exchange", true, {{"rename", {1}}}, false, "", kNewInPlace},
      {"previous folder cannot be removed after the exchange", true, {{"remove", {1}}}, false, "", kNewInPlace},
      {"two renames", false, {}, true, "", kNewInPlace},
      {"target cannot be moved aside",
       false,
       {{"rename", {1}}},
       false,
       "move aside " + t + ": Input/output error (os error 5)",
       kPreviousInPlace},
      {"stage cannot be renamed in",
       false,
       {{"rename", {2}}},
       false,
       "swap in " + t + ": Input/output error (os error 5)",
       kPreviousInPlace},
      {"stage cannot be renamed in, nor the previous folder back",
       false,
       {{"rename", {2, 3}}},
       false,
       "swap in " + t + ": Input/output error (os error 5)",
       kPreviousUnderOldName},
      {"previous folder cannot be removed after the renames", false, {{"remove", {1}}}, false, "", kNewInPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty parent, since the case before may have left any of the three
    // folders.
    fs::remove_all(dir_ / "apps");
    make_tree(target(), kPrevious);
    make_tree(stage(), kNew);
    if (c.leftover_old) make_tree(old(), {{"stale", "x"}});

    FaultySteps steps;
    steps.exchange_supported = c.exchange_supported;
    steps.fail = c.fail;
    const auto result = swap_in_stage(target(), protect(), steps);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AppError::make("E-UPD-030", c.error));
    }

    switch (c.outcome) {
      case kPreviousInPlace:
        EXPECT_EQ(tree_of(target()), kPrevious);
        EXPECT_EQ(tree_of(stage()), kNew) << "the stage stays for the next attempt";
        break;
      case kNewInPlace:
        EXPECT_EQ(tree_of(target()), kNew);
        EXPECT_FALSE(exists_here(stage()));
        break;
      case kPreviousUnderOldName:
        EXPECT_FALSE(exists_here(target()));
        EXPECT_EQ(tree_of(old()), kPrevious);
        EXPECT_EQ(tree_of(stage()), kNew);
        break;
    }
    // The next swap, with working steps, always ends with the new folder alone.
    if (exists_here(stage())) {
      ASSERT_TRUE(swap_in_stage(target(), protect()));
    }
    EXPECT_EQ(tree_of(target()), kNew);
    if (exists_here(old())) {
      // Only a failed final clean-up leaves it; the next swap or removal takes it.
      make_tree(stage(), kNew);
      ASSERT_TRUE(swap_in_stage(target(), protect()));
    }
    EXPECT_FALSE(exists_here(old()));
    EXPECT_FALSE(exists_here(stage()));
  }
}

TEST_F(SwapTest, FullDiskGivesItsOwnCode) {
  make_tree(target(), kPrevious);
  make_tree(stage(), kNew);
  FaultySteps steps;
  steps.fail = {{"exchange", {1}}};
  // The number of the failing step, and not the kind of step, decides the code: the same exchange
  // failing with EIO gives "E-UPD-030" in the table above.
  steps.error = ENOSPC;
  const auto result = swap_in_stage(target(), protect(), steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "E-UPD-011");
  EXPECT_EQ(tree_of(target()), kPrevious);
}

TEST_F(SwapTest, FolderIsFlushedAfterRenames) {
  struct Case {
    bool exchange_supported;
    bool has_target;
    std::vector<std::string> steps;
  };
  // After an exchange the previous folder sits under the stage's name, so one more rename gives it
  // the old name, and each of the two changes is flushed. The fallback makes both renames before a
  // single flush. In both, the removal comes after the last flush. A first install has no previous
  // folder and so no removal. The "create" step is logged even though the parent exists.
  const Case cases[] = {
      {true, true, {"create", "exchange", "flush", "rename", "flush", "remove"}},
      {false, true, {"create", "exchange unsupported", "rename", "rename", "flush", "remove"}},
      {true, false, {"create", "rename", "flush"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "apps");
    if (c.has_target) make_tree(target(), kPrevious);
    make_tree(stage(), kNew);
    FaultySteps steps;
    steps.exchange_supported = c.exchange_supported;
    ASSERT_TRUE(swap_in_stage(target(), protect(), steps));
    EXPECT_EQ(steps.log, c.steps);
    EXPECT_EQ(tree_of(target()), kNew);
  }
}

// ---------------------------------------------------------------------------------------------
// Removal

TEST_F(SwapTest, RemovalTakesTargetStageAndOldButNothingBeyondLinks) {
  // Removing what is not installed is a success, so a removal can be repeated.
  EXPECT_TRUE(remove_bundle_install(target(), protect())) << "nothing there";

  make_tree(stage(), kNew);
  ASSERT_TRUE(remove_bundle_install(target(), protect()));
  EXPECT_FALSE(exists_here(stage()));

  make_tree(dir_ / "outside", {{"keep.txt", "keep"}});
  make_tree(target(), kPrevious);
  fs::create_symlink(dir_ / "outside", target() / "linked-folder");
  fs::create_symlink(dir_ / "outside/keep.txt", target() / "linked-file");
  make_tree(stage(), kNew);
  make_tree(old(), kPrevious);
  ASSERT_TRUE(remove_bundle_install(target(), protect()));
  // The parent itself must survive, empty: the removal takes the three siblings and nothing above
  // them.
  EXPECT_EQ(tree_of(dir_ / "apps"), Tree{});
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"keep.txt", "keep"}}));

  // A target that is itself a link: the link goes, not what it points to.
  fs::create_symlink(dir_ / "outside", target());
  ASSERT_TRUE(remove_bundle_install(target(), protect()));
  EXPECT_FALSE(exists_here(target()));
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"keep.txt", "keep"}}));

  // A cut-off swap: the old folder goes too.
  make_tree(old(), kPrevious);
  // Only the old folder exists at this point; it is moved back to the target's name and removed
  // from there.
  ASSERT_TRUE(remove_bundle_install(target(), protect()));
  EXPECT_EQ(tree_of(dir_ / "apps"), Tree{});
}

TEST_F(SwapTest, RemovalStopsAtTheFirstFailure) {
  make_tree(target(), kPrevious);
  make_tree(stage(), kNew);
  FaultySteps steps;
  // The target is removed first, so call 1 is the target, and the stage and the old folder must
  // not be reached after it fails.
  steps.fail = {{"remove", {1}}};
  auto result = remove_bundle_install(target(), protect(), steps);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            AppError::make("E-UPD-030", "remove " + target().string() + ": Input/output error (os error 5)"));
  EXPECT_TRUE(exists_here(stage())) << "later paths are not touched";

  result = remove_bundle_install(dir_ / "apps", protect());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("it is the protected folder"));
  EXPECT_TRUE(exists_here(target()));
}

// ---------------------------------------------------------------------------------------------
// Preparing a stage

TEST_F(SwapTest, StageFoldersAreRealFoldersInsideTheStage) {
  make_tree(dir_ / "outside", {{"keep.txt", "keep"}});
  // Links where the stage and one of its folders belong.
  fs::create_directories(stage().parent_path());
  // If create_stage accepted this link, everything staged later would be written into the outside
  // folder.
  fs::create_symlink(dir_ / "outside", stage());
  ASSERT_TRUE(create_stage(stage()));
  EXPECT_EQ(fs::symlink_status(stage()).type(), fs::file_type::directory);

  fs::create_symlink(dir_ / "outside", stage() / "bin");
  put(stage() / "share", "a file where a folder belongs");
  ASSERT_TRUE(create_stage_parents(stage(), "bin/tools/app"));
  ASSERT_TRUE(create_stage_parents(stage(), "share/notes/en.json"));
  // A path without a folder part has nothing to create and must succeed, without making a folder
  // under the file's own name.
  ASSERT_TRUE(create_stage_parents(stage(), "top-level-file"));
  // Written through the path as a download would be. Had the link at "bin" survived, the program
  // would have landed in the outside folder and the comparison below would show it.
  put(stage() / "bin/tools/app", "program");
  EXPECT_EQ(fs::symlink_status(stage() / "bin").type(), fs::file_type::directory);
  EXPECT_EQ(fs::symlink_status(stage() / "share/notes").type(), fs::file_type::directory);
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"keep.txt", "keep"}}));

  // An existing stage keeps what it holds.
  ASSERT_TRUE(create_stage(stage()));
  EXPECT_EQ(slurp(stage() / "bin/tools/app"), "program");
}

// Staging from the disk: the stage's own copy first, then the install folder's, never a link,
// and never bytes other than the signed ones.
TEST_F(SwapTest, StagingFromDiskTakesOnlyExactCopies) {
  const std::string content = "bundle file content";
  std::string same_size_other = content;
  // One flipped bit keeps the size equal, so the cases that use this text can be told apart only
  // by the digest.
  same_size_other[0] ^= 1;
  const BundleFile f = bundle_file("bin/tool", content);
  const fs::path installed = target() / "bin/tool";
  const fs::path staged = stage() / "bin/tool";

  struct Case {
    const char* name;
    std::optional<std::string> in_stage, in_install;  // file content; nothing: absent
    bool install_is_link;
    StagedFrom want;
  };
  const Case cases[] = {
      {"already staged", content, std::nullopt, false, StagedFrom::stage},
      {"unchanged in the install folder", std::nullopt, content, false, StagedFrom::install},
      {"a wrong staged copy is replaced", same_size_other, content, false, StagedFrom::install},
      {"changed in the install folder", std::nullopt, same_size_other, false, StagedFrom::nowhere},
      {"another size in the install folder", std::nullopt, content + "!", false, StagedFrom::nowhere},
      {"missing everywhere", std::nullopt, std::nullopt, false, StagedFrom::nowhere},
      {"a link in the install folder", std::nullopt, content, true, StagedFrom::nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "apps");
    fs::remove_all(dir_ / "elsewhere");
    ASSERT_TRUE(create_stage(stage()));
    if (c.in_stage) put(staged, *c.in_stage);
    if (c.in_install && c.install_is_link) {
      // The linked file holds exactly the right bytes, so this case fails to be staged only
      // because the entry is a link.
      put(dir_ / "elsewhere/tool", *c.in_install);
      fs::create_directories(installed.parent_path());
      fs::create_symlink(dir_ / "elsewhere/tool", installed);
    } else if (c.in_install) {
      put(installed, *c.in_install);
      // 0750 differs from the usual mode of a new file, so finding it on the staged copy shows
      // that the bits came from the source.
      fs::permissions(installed, fs::perms(0750));
    }

    // Each case needs a new stager: it remembers the folder it made last and does not check it
    // again, while the loop deletes the whole tree between cases.
    auto from = DiskStager(stage(), target()).stage_file(f);
    ASSERT_TRUE(from) << from.error().display();
    EXPECT_EQ(*from, c.want);
    if (c.want == StagedFrom::nowhere) {
      // Nothing that could pass for the file is left in the stage.
      EXPECT_FALSE(exists_here(staged) && file_matches(staged, f));
      // The folder must be there even when the file was not found, because the caller goes on to
      // download into it.
      EXPECT_TRUE(fs::is_directory(stage() / "bin"));
    } else {
      EXPECT_EQ(slurp(staged), content);
    }
    if (c.want == StagedFrom::install) {
      EXPECT_EQ(fs::symlink_status(staged).permissions() & fs::perms::all, fs::perms(0750));
    }
  }
}

TEST_F(SwapTest, OnePassStagesFilesInSharedAndSeparateFolders) {
  // The map iterates in sorted order, whatever the order written here: bin/a, bin/b, bin/d,
  // share/x/c, top. So one pass sees three files in a row in the same folder, then a change to a
  // nested folder, then a file directly in the stage.
  const Tree files{{"bin/a", "a"}, {"bin/b", "bb"}, {"share/x/c", "ccc"}, {"bin/d", "dddd"}, {"top", "t"}};
  make_tree(target(), files);
  ASSERT_TRUE(create_stage(stage()));
  DiskStager pass(stage(), target());
  for (const auto& [rel, content] : files) {
    auto from = pass.stage_file(bundle_file(rel, content));
    ASSERT_TRUE(from) << rel << ": " << from.error().display();
    EXPECT_EQ(*from, StagedFrom::install) << rel;
  }
  EXPECT_EQ(tree_of(stage()), (Tree{{"bin", "<dir>"},
                                    {"bin/a", "a"},
                                    {"bin/b", "bb"},
                                    {"bin/d", "dddd"},
                                    {"share", "<dir>"},
                                    {"share/x", "<dir>"},
                                    {"share/x/c", "ccc"},
                                    {"top", "t"}}));
}

TEST_F(SwapTest, StagingFromDiskReportsACopyThatCannotBeWritten) {
  put(target() / "bin/tool", "content");
  ASSERT_TRUE(create_stage(stage()));
  // A folder with content where the staged file belongs cannot be replaced by the copy.
  put(stage() / "bin/tool/inside", "x");
  auto from = DiskStager(stage(), target()).stage_file(bundle_file("bin/tool", "content"));
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().code, "E-UPD-030");
  EXPECT_THAT(from.error().message, StartsWith("copy " + (stage() / "bin/tool").string() + ": "));
  // The failed copy must not clear the way for itself by deleting a folder that has content.
  EXPECT_EQ(slurp(stage() / "bin/tool/inside"), "x");
}

TEST_F(SwapTest, FinishingAStageKeepsOnlyTheBundleAndMakesTheProgramExecutable) {
  Bundle bundle;
  bundle.exe = "bin/App";
  bundle.files = {bundle_file("bin/App", "program"), bundle_file("share/en.json", "{}")};
  // Besides the two bundle files there are leftovers of several kinds: a file the bundle no longer
  // lists, a partial download, and a path that differs only in case. "Bin/App" must go because
  // names are compared exactly, while its folder "Bin" stays, now empty.
  make_tree(stage(), {{"bin/App", "program"},
                      {"share/en.json", "{}"},
                      {"share/de.json", "from the previous version"},
                      {"share/en.json.part", "half a download"},
                      {"Bin/App", "another spelling"},
                      {"empty", "<dir>"}});
  make_tree(dir_ / "outside", {{"keep.txt", "keep"}});
  fs::create_symlink(dir_ / "outside", stage() / "share/linked");
  fs::create_symlink(dir_ / "outside/keep.txt", stage() / "keep-link");
  ASSERT_EQ(::mkfifo((stage() / "pipe").c_str(), 0600), 0);
  ::chmod((stage() / "bin/App").c_str(), 0640);

  ASSERT_TRUE(finish_stage(stage(), bundle));
  EXPECT_EQ(tree_of(stage()), (Tree{{"bin", "<dir>"},
                                    {"bin/App", "program"},
                                    {"share", "<dir>"},
                                    {"share/en.json", "{}"},
                                    {"Bin", "<dir>"},
                                    {"empty", "<dir>"}}));
  EXPECT_EQ(tree_of(dir_ / "outside"), (Tree{{"keep.txt", "keep"}}));
  struct stat st {};
  ASSERT_EQ(::stat((stage() / "bin/App").c_str(), &st), 0);
  // Set to 0640 before, the program becomes 0750: owner and group gain execute, and others, who
  // could not read it, gain nothing. The mask 07777 would also show a set-id or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(SwapTest, FinishingNeedsARealProgramFile) {
  Bundle bundle;
  bundle.exe = "bin/App";
  bundle.files = {bundle_file("bin/App", "program")};
  // The stage folder has not been created yet, so this is the answer for a missing stage and not
  // for a missing program.
  EXPECT_EQ(finish_stage(stage(), bundle).error(), AppError::make("E-UPD-030", "nothing is staged"));

  // A link planted under the program's name is removed, and what it pointed to keeps its mode.
  make_tree(dir_ / "outside", {{"tool", "not ours"}});
  ::chmod((dir_ / "outside/tool").c_str(), 0600);
  fs::create_directories(stage() / "bin");
  fs::create_symlink(dir_ / "outside/tool", stage() / "bin/App");
  const auto result = finish_stage(stage(), bundle);
  ASSERT_FALSE(result);
  // The clean-up removes the link before the execute bits are set, so the change of mode finds no
  // file and fails with ENOENT. Following the link instead would have made the outside file
  // executable.
  EXPECT_EQ(result.error(), AppError::make("E-UPD-030", "make executable " + (stage() / "bin/App").string() +
                                                            ": No such file or directory (os error 2)"));
  EXPECT_FALSE(exists_here(stage() / "bin/App"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "outside/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace orvane
