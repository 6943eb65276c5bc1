/*
 * Runs the helper inside the test process with small shell scripts as installers, and tests its
 * argument, result-line and result-file functions by themselves. HelperRun builds a temporary
 * world: add writes a script and its catalog entry, run passes the ids to run_prereq_helper, and
 * lines reads back what was reported. The environment, ids and catalog are supplied by the test,
 * while processes and files are real. Tests look at the exit code, the result lines, a record file
 * written by the scripts, and the temporary folder, which must end up empty. The last test changes
 * file owners, which needs root.
 */
#include "prereq/helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/test_files.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"

namespace orvane::prereq {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

}  // namespace

// GoogleTest finds this through the namespace of ResultLine, so it must stand outside the unnamed
// namespace, which is closed above and opened again below.
void PrintTo(const ResultLine& l, std::ostream* os) { *os << result_line_text(l); }

namespace {

// Mixes lower-case and upper-case digits, since both must be accepted in a job id.
constexpr const char* kJob = "0123456789abcdef0123456789ABCDEF";

// A helper run in a temporary folder: a source folder of installer scripts, the catalogue made
// from them, the per-user data folder and a private temporary folder.
class HelperRun : public ::testing::Test {
 protected:
  HelperRun() {
    // The source and temporary folders must exist before a run; the local data folder is left out,
    // so the helper has to make its own "prereq" folder.
    fs::create_directories(src());
    fs::create_directories(tmp());
    env->set("ORVANE_LOCAL_DIR", local().string());
    env->set("ORVANE_PROGRAMDATA_DIR", (dir.path() / "machine").string());
    env->set("TMPDIR", tmp().string());
    deps.env = env;
    deps.uuid = std::make_shared<platform::fake::SequenceUuid>();
    // The user is the one running the test and `elevated` stays false, so the data folders come
    // from the environment set above.
    deps.invoking_uid = ::getuid();
    // Long enough for the scripts, short enough that the hanging one does not hold up the suite.
    deps.installer_timeout = 2s;
    // The catalog is read when the helper runs, so components added or changed after this point
    // are seen.
    deps.load_catalog = [this]() -> Result<Catalog> { return catalog; };
  }

  fs::path src() const { return dir.path() / "src"; }
  fs::path local() const { return dir.path() / "local"; }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path result_file() const { return local() / "prereq" / (std::string("result-") + kJob + ".jsonl"); }
  fs::path record() const { return dir.path() / "record"; }

  // Adds a component whose installer is a shell script with `body`; its digest is the script's.
  Component& add(const std::string& id, const std::string& body, bool write = true) {
    Component c;
    c.id = id;
    c.name = "Component " + id;
    c.file = id + "/setup.exe";
    const std::string script = "#!/bin/sh\n" + body + "\n";
    c.sha256 = sha256_hex(script);
    c.size = script.size();
    // 3010 and 1641 stand in both lists, so the tests also show that the restart list wins.
    c.ok_exit = {0, 1638, 3010, 1641};
    c.reboot_exit = {3010, 1641};
    if (write) {
      fs::create_directories(src() / id);
      // The script is written without the right to execute. It runs all the same, because the
      // helper runs its own copy, made with mode 0700.
      std::ofstream(src() / c.file) << script;
    }
    catalog.components.push_back(c);
    // A later add may move the entries, so finish changing a component through this reference
    // before adding the next.
    return catalog.components.back();
  }

  int run(std::vector<std::string> ids) {
    std::vector<std::string> args{"/bin/orvane", "--install-prereqs", "--src", src().string(), "--job", kJob};
    args.insert(args.end(), ids.begin(), ids.end());
    return run_prereq_helper(args, deps);
  }

  std::vector<ResultLine> lines() const { return read_result_lines(result_file()); }

  testing::TempDir dir;
  std::shared_ptr<platform::fake::FakeEnvironment> env = std::make_shared<platform::fake::FakeEnvironment>();
  HelperDeps deps;
  Catalog catalog{2, "", {}};
};

TEST_F(HelperRun, StatusesAndCodesOfEachInstaller) {
  add("ok", "exit 0");
  // A Linux exit status holds only 0 to 255, so the larger Windows codes travel as small ones and
  // are turned back by the helper.
  add("restart", "exit 96");   // 3010 here
  add("restart2", "exit 95");  // 1641
  add("fails", "exit 1");
  // With exec the sleep takes the place of the shell. Its 30 seconds are far beyond the 2-second
  // time-out.
  add("hangs", "exec sleep 30");
  add("missing", "exit 0", false);
  add("tampered", "exit 0");
  // Equal length gets the file past the size bound, so only the digest can tell it apart; the
  // status is "hash" and the script is not run.
  std::ofstream(src() / "tampered" / "setup.exe") << "#!/bin/sh\nexit 1\n";  // same size, other bytes
  // Changed after the script was written; the path rule refuses it before any copy is tried, so
  // the status is "failed" and not "missing".
  add("unsafe", "exit 0").file = "../unsafe/setup.exe";
  // Acts as an unpacker: it takes the folder from its second argument by cutting off "/T:" and
  // writes a DXSETUP.exe there, which notes its own arguments in the record file.
  Component& dx = add("dx", "mkdir -p \"${2#/T:}\" && printf '#!/bin/sh\\necho \"$@\" > " + record().string() +
                                "\\nexit 0\\n' > \"${2#/T:}/DXSETUP.exe\" && chmod +x \"${2#/T:}/DXSETUP.exe\"");
  // The text is split into "/Q" and "/T:{dir}" first, and the folder's path is put in afterwards.
  dx.extract = Extract{"dx-unpacked", "/Q /T:{dir}", "DXSETUP.exe"};
  dx.args = "/silent  /x";
  // The unpacker ends with 3, so run.exe is never started and the line shows -1 rather than 3.
  Component& badx = add("badx", "exit 3");
  badx.extract = Extract{"bx", "/Q", "run.exe"};

  const int code = run({"ok", "restart", "restart2", "fails", "hangs", "missing", "tampered", "unsafe", "dx", "badx"});
  EXPECT_EQ(code, 1);
  // One line for each id, in the order asked: a failure does not stop the components after it.
  EXPECT_EQ(lines(), (std::vector<ResultLine>{{"ok", "ok", 0},
                                              {"restart", "reboot", 3010},
                                              {"restart2", "reboot", 1641},
                                              {"fails", "failed", 1},
                                              {"hangs", "failed", -1},
                                              {"missing", "missing", -1},
                                              {"tampered", "hash", -1},
                                              {"unsafe", "failed", -1},
                                              {"dx", "ok", 0},
                                              {"badx", "failed", -1}}));
  // The two spaces in the catalog text only separate arguments; echo joins the two with a single
  // space.
  EXPECT_EQ(slurp(record()), "/silent /x\n");
  EXPECT_TRUE(fs::is_empty(tmp()));  // the staging folder is gone
  // Compares the raw text, because read_result_lines would also accept other spacing or key order.
  EXPECT_TRUE(slurp(result_file())
                  .starts_with(R"({"id":"ok","status":"ok","code":0})"
                               "\n"));
}

TEST_F(HelperRun, ExitCodes) {
  add("ok", "exit 0");
  add("restart", "exit 96");
  // A failing optional component still gets its line but leaves the exit code alone.
  add("opt", "exit 1").optional = true;
  struct Case {
    std::vector<std::string> ids;
    int code;
    std::size_t lines;
  } cases[] = {
      {{"ok"}, 0, 1},  {{"ok", "restart"}, 3010, 2}, {{"opt", "restart"}, 3010, 2},
      {{"opt"}, 0, 1}, {{"ok", "nope"}, 1, 1},  // an id not in the catalogue has no line but counts
      {{}, 0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ids.size());
    // All runs share one job id. A file left by the run before would be refused as an existing
    // name, and its old lines would be counted.
    fs::remove(result_file());
    EXPECT_EQ(run(tc.ids), tc.code);
    EXPECT_EQ(lines().size(), tc.lines);
    EXPECT_TRUE(fs::exists(result_file()));
    EXPECT_TRUE(fs::is_empty(tmp()));
  }
}

TEST_F(HelperRun, BlankArgumentsGiveNoArgumentsAndAnExistingResultFileIsKept) {
  add("count", "echo $# > " + record().string()).args = "   ";
  fs::create_directories(result_file().parent_path());
  // The helper finds the name taken, goes on without a result file and still ends with 0.
  std::ofstream(result_file()) << "earlier\n";
  EXPECT_EQ(run({"count"}), 0);
  EXPECT_EQ(slurp(record()), "0\n");
  EXPECT_EQ(slurp(result_file()), "earlier\n");
}

TEST_F(HelperRun, BadArgumentsAndCatalogueErrorsEndWithTwoBeforeAnythingIsMade) {
  // In order: no job, an empty job, a digit that is not hexadecimal, no source, and a source
  // cleared by a last "--src" without a value.
  const std::vector<std::vector<std::string>> bad = {
      {"x", "--install-prereqs", "--src", "/s"},
      {"x", "--install-prereqs", "--src", "/s", "--job", ""},
      {"x", "--install-prereqs", "--src", "/s", "--job", "12g4"},
      {"x", "--install-prereqs", "--job", "ab"},
      {"x", "--install-prereqs", "--src", "/s", "--job", "ab", "--src"},
  };
  for (const auto& args : bad) EXPECT_EQ(run_prereq_helper(args, deps), 2);
  deps.load_catalog = []() -> Result<Catalog> { return fail("E-PRQ-001", "prereq catalog schema 3 is not supported"); };
  EXPECT_EQ(run({}), 2);
  EXPECT_FALSE(fs::exists(local() / "prereq"));
  EXPECT_TRUE(fs::is_empty(tmp()));
  // Without a place for the staging folder: 1, and the result file stays empty.
  deps.load_catalog = [this]() -> Result<Catalog> { return catalog; };
  env->set("TMPDIR", (dir.path() / "no-such-folder").string());
  EXPECT_EQ(run({}), 1);
  // The result file is opened before the staging folder is made, so it exists here but has no
  // lines.
  EXPECT_EQ(slurp(result_file()), "");
}

TEST(HelperArguments, ReadAfterTheSwitch) {
  // "--src" before the switch is not read, and "s2" replaces "s1".
  auto a = helper_args({"/p", "--src", "ignored", "--install-prereqs", "--job", "1", "a", "--src", "s1", "b", "--src",
                        "s2", "--job", "2"});
  EXPECT_EQ(a.src, "s2");
  EXPECT_EQ(a.job, "2");
  EXPECT_EQ(a.ids, (std::vector<std::string>{"a", "b"}));
  auto cleared = helper_args({"--install-prereqs", "--job", "1", "--job"});
  EXPECT_FALSE(cleared.job);
}

TEST(ResultLines, ReadingSkipsWhatDoesNotParse) {
  testing::TempDir dir;
  const fs::path f = dir.path() / "r.jsonl";
  EXPECT_TRUE(read_result_lines(f).empty());
  // "a" ends in CR LF and "f" has no line feed, yet both are read. "b" lacks its code, "d" is
  // beyond 32 bits and "e" has a text for a code, so they are skipped; the extra key in "c" does
  // no harm.
  std::ofstream(f) << R"({"id":"a","status":"ok","code":0})"
                      "\r\n"
                   << "garbage\n"
                   << R"({"id":"b","status":"failed"})"
                      "\n"
                   << R"({"id":"c","status":"reboot","code":3010,"extra":[1]})"
                      "\n"
                   << R"({"id":"d","status":"ok","code":4294967295})"
                      "\n"
                   << R"({"id":"e","status":"ok","code":"0"})"
                      "\n"
                   << R"({"id":"f","status":"hash","code":-1})";
  EXPECT_EQ(read_result_lines(f), (std::vector<ResultLine>{{"a", "ok", 0}, {"c", "reboot", 3010}, {"f", "hash", -1}}));
  EXPECT_EQ(result_line_text({"x\"y", "ok", -1}), R"({"id":"x\"y","status":"ok","code":-1})");
}

// The helper runs with administrator rights in folders that the user controls: links and FIFOs
// planted there must not steer what it reads or where it writes.
TEST_F(HelperRun, LinksAndFifosInTheUsersFoldersAreRefused) {
  add("viafile", "exit 0");
  add("viadir", "exit 0");
  add("fifo", "exit 0");
  add("big", "exit 0");
  add("good", "exit 0");
  // The real installer lies elsewhere; the source holds links to it.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "viadir");
  // The script is moved, not changed, so its digest still matches and only the link can be the
  // reason for the refusal.
  fs::rename(src() / "viafile" / "setup.exe", elsewhere / "viafile.exe");
  fs::create_symlink(elsewhere / "viafile.exe", src() / "viafile" / "setup.exe");
  fs::rename(src() / "viadir" / "setup.exe", elsewhere / "viadir" / "setup.exe");
  fs::remove(src() / "viadir");
  // Here the link is the folder and the file inside is a plain one, which tests the
  // folder-by-folder opening.
  fs::create_directory_symlink(elsewhere / "viadir", src() / "viadir");
  fs::remove(src() / "fifo" / "setup.exe");
  ASSERT_EQ(::mkfifo((src() / "fifo" / "setup.exe").c_str(), 0600), 0);
  // Index 3 is "big", the fourth added. Its copy is refused for its size before any digest is
  // taken, hence "failed" and not "hash".
  catalog.components[3].size = 3;  // the file is larger than the catalogue allows

  EXPECT_EQ(run({"viafile", "viadir", "fifo", "big", "good"}), 1);
  EXPECT_EQ(lines(), (std::vector<ResultLine>{{"viafile", "failed", -1},
                                              {"viadir", "failed", -1},
                                              {"fifo", "failed", -1},
                                              {"big", "failed", -1},
                                              {"good", "ok", 0}}));

  // A result file name planted as a link is not followed, and the target keeps its content.
  fs::remove(result_file());
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, result_file());
  // A result file that cannot be made is no failure of the installation, so the run still gives 0.
  EXPECT_EQ(run({"good"}), 0);
  EXPECT_EQ(slurp(target), "keep");

  // A "prereq" folder that is a link is not written into.
  fs::remove(result_file());
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  // Moves the real folder out of the way to free its name for the link.
  fs::rename(local() / "prereq", dir.path() / "old-prereq");
  fs::create_directory_symlink(other, local() / "prereq");
  EXPECT_EQ(run({"good"}), 0);
  EXPECT_TRUE(fs::is_empty(other));
}

TEST(HelperResultFile, OnlyInAFolderOfTheUsersOwn) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "prereq";
  fs::create_directories(folder);
  auto fd = open_result_file(folder, "r.jsonl", ::getuid());
  ASSERT_TRUE(fd) << fd.error();
  ::close(*fd);
  EXPECT_FALSE(open_result_file(folder, "r.jsonl", ::getuid()));  // never an existing name
  // A folder that belongs to someone else is refused.
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto other = open_result_file(folder, "s.jsonl", ::getuid());
  ASSERT_FALSE(other);
  // The owner is checked before the file is created, so a refusal leaves nothing behind.
  EXPECT_FALSE(fs::exists(folder / "s.jsonl"));
  // A file made for another user is given to that user.
  const fs::path mine = dir.path() / "theirs";
  fs::create_directories(mine);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  // The folder now belongs to the user named as owner, so it is accepted, and the file made by
  // this process is handed over.
  auto given = open_result_file(mine, "t.jsonl", 65534);
  ASSERT_TRUE(given) << given.error();
  ::close(*given);
  struct stat st {};
  ASSERT_EQ(::stat((mine / "t.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvane::prereq
