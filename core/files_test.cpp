/*
 * Runs the stored-file helpers against real folders and checks both what they return and what they
 * leave on disk. The tests that touch the disk each make their own TempDir, so they share no state
 * and need no order. A typical test plants content with put, calls a helper and reads the result
 * with slurp, while names_in and mode_of reveal leftover files and permission bits. Failures are
 * matched by their text, because its leading context tells which step gave up.
 */
#include "core/files.h"
#include "core/test_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_temp_dir.h"

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using testing::TempDir;

// Looks at one level only and includes every kind of entry, so comparing the whole set also
// catches a forgotten "<name>.tmp-<pid>-<n>" file.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Keeps the nine permission bits and drops the file type. If stat fails, the zeroed struct gives
// 0, so the caller's comparison with a real mode fails too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(AtomicWriteTest, CreatesMissingFoldersPrivatelyAndReplacesTheTarget) {
  TempDir tmp;
  const fs::path target = tmp / "local/state/jobs.json";
  ASSERT_TRUE(write_file_atomic(target, "first").has_value());
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(tmp / "local"), 0700u);
  EXPECT_EQ(mode_of(tmp / "local/state"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);

  // An existing readable file is replaced by a private one.
  ::chmod(target.c_str(), 0644);
  // Empty content is a valid write, not a request to delete. The mode goes from 0644 back to 0600
  // because the rename puts a new file in place instead of refilling the old one.
  ASSERT_TRUE(write_file_atomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp / "local/state"), std::set<std::string>{"jobs.json"});
}

TEST(AtomicWriteTest, ConcurrentWritersOfOneTargetNeverMixOrCollide) {
  TempDir tmp;
  const fs::path target = tmp / "settings.json";
  std::vector<std::string> contents;
  // Eight contents, 'a' to 'h', each 100000 bytes of a single letter, so a file mixed from two
  // writers equals none of them.
  for (char c = 'a'; c < 'i'; ++c) contents.emplace_back(100000, c);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& content : contents) {
    // Capturing by reference holds because content names an element of contents, which is not
    // changed and outlives the threads joined below.
    writers.emplace_back([&] {
      // Eight threads with 20 rounds make 160 writes to one target; two writers sharing a
      // temporary name would collide on its exclusive creation.
      for (int i = 0; i < 20; ++i) {
        if (!write_file_atomic(target, content)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = slurp(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"settings.json"});
}

TEST(AtomicWriteTest, FailuresLeaveTheTargetWholeAndNoTemporaryFile) {
  TempDir tmp;

  // The target is a folder: the final rename fails.
  const fs::path folder_target = tmp / "data.json";
  fs::create_directory(folder_target);
  put(folder_target / "inside", "kept");
  // The steps before the rename succeed here, so a temporary file did exist beside the folder and
  // the name check below proves it was removed.
  auto r = write_file_atomic(folder_target, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "E-SYS-001");
  EXPECT_TRUE(r.error().message.starts_with("replace " + folder_target.string() + ": ")) << r.error().message;
  EXPECT_EQ(slurp(folder_target / "inside"), "kept");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"data.json"});

  // The parent is a file: the folder cannot be made.
  put(tmp / "blocker", "old");
  r = write_file_atomic(tmp / "blocker/x.json", "new");
  ASSERT_FALSE(r.has_value());
  // The parent itself is the blocking file, so the failure comes from ensure_dir and names the
  // parent, not the target. The number 17 is Linux's EEXIST.
  EXPECT_EQ(r.error().message, "create " + (tmp / "blocker").string() + ": File exists (os error 17)");
  EXPECT_EQ(slurp(tmp / "blocker"), "old");
}

TEST(AtomicWriteTest, WriteFailureKeepsOldContentAndRemovesTheTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "history.json";
  put(target, "old content");
  // In a child process, a file-size limit makes the write itself fail (EFBIG).
  auto child = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered as well and cannot be raised again without privilege, which is why
    // this runs in a child. Of the 4096 bytes only 16 fit; the signal is ignored because its
    // default action would kill the process before write could return EFBIG.
    rlimit lim{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = write_file_atomic(target, std::string(4096, 'x'));
    const bool ok = !r.has_value() && r.error().message.starts_with("write: File too large") &&
                    slurp(target) == "old content" && names_in(tmp.path()).size() == 1;
    // Exiting this way does not unwind the stack, so the child's tmp is not destroyed and the
    // folder stays for the parent's check.
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp(target), "old content");
}

TEST(PrettyJsonTest, WritesTheExactPrettyForm) {
  TempDir tmp;
  struct Case {
    nlohmann::json value;
    std::string_view text;
  };
  // The third value lists its keys as b, a, s but is written as a, b, s. The line feed inside the
  // string is escaped, while the accented letter stays as plain UTF-8.
  const Case cases[] = {
      {nlohmann::json::object(), "{}"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::parse(R"({"b": [1, {}], "a": {"x": null, "y": []}, "s": "é\n"})"),
       "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"s\": \"é\\n\"\n}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_json_pretty(tmp / "out.json", c.value).has_value());
    EXPECT_EQ(slurp(tmp / "out.json"), c.text);
  }
  // A typed record keeps its field order.
  nlohmann::ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  ASSERT_TRUE(write_json_pretty(tmp / "rec.json", rec).has_value());
  EXPECT_EQ(slurp(tmp / "rec.json"), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");

  // The byte 0xFF never occurs in UTF-8, so serializing fails before the write begins and no
  // target appears.
  auto bad = write_json_pretty(tmp / "bad.json", nlohmann::json("\xFF"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("serialize: ")) << bad.error().message;
  EXPECT_FALSE(fs::exists(tmp / "bad.json"));
}

TEST(ReadFileTest, MissingIsNothingAndOtherProblemsNameTheStepAndPath) {
  TempDir tmp;
  EXPECT_EQ(read_text_file(tmp / "none.txt").value(), std::nullopt);
  // A missing parent folder counts as a missing file, not as an error.
  EXPECT_EQ(read_json_file(tmp / "no/folder/x.json").value(), std::nullopt);

  put(tmp / "ok.json", " {\"a\": [1]} \n");
  EXPECT_EQ(read_json_file(tmp / "ok.json").value(), nlohmann::json::parse(R"({"a": [1]})"));
  put(tmp / "ok.txt", "h\xC3\xA9llo");
  EXPECT_EQ(read_text_file(tmp / "ok.txt").value(), "h\xC3\xA9llo");

  struct Case {
    fs::path path;
    std::string content;  // written unless empty
    bool as_json;
    std::string message_prefix;
  };
  const std::string p = tmp.path().string();
  // Each row must fail, because the loop takes error() without checking first. The byte 0xC3 opens
  // a two-byte character that never ends, and the rows with empty content use the folder itself as
  // the path.
  const Case cases[] = {
      {tmp / "trailing.json", "{} {}", true, "parse " + p + "/trailing.json: parse error at line 1"},
      {tmp / "bom.json", "\xEF\xBB\xBF{}", true, "parse " + p + "/bom.json: "},
      {tmp / "dup.json", R"({"k":1,"k":2})", true, "parse " + p + "/dup.json: "},
      {tmp / "bad.txt", "ab\xC3", false, "read " + p + "/bad.txt: stream did not contain valid UTF-8"},
      {tmp.path(), "", false, "read " + p + ": not a regular file"},
      {tmp.path(), "", true, "read " + p + ": not a regular file"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) put(c.path, c.content);
    const AppError err = c.as_json ? read_json_file(c.path).error() : read_text_file(c.path).error();
    EXPECT_EQ(err.code, "E-SYS-001");
    EXPECT_TRUE(err.message.starts_with(c.message_prefix)) << err.message;
  }
}

TEST(ReadFileTest, PipesDevicesAndOversizedFilesAreRefusedWithoutBlocking) {
  TempDir tmp;
  // A named pipe with no writer would hold a blocking open() for ever.
  ASSERT_EQ(::mkfifo((tmp / "settings.json").c_str(), 0600), 0);
  // One with a writer that never writes would hold a blocking read() for ever.
  ASSERT_EQ(::mkfifo((tmp / "held.json").c_str(), 0600), 0);
  // On Linux, opening a pipe for both reading and writing succeeds without a peer, so this
  // descriptor acts as the silent writer. It must stay open until the cases have run.
  const int writer = ::open((tmp / "held.json").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  put(tmp / "big.json", std::string(2048, ' '));
  struct Case {
    fs::path path;
    std::uint64_t max_bytes;
    std::string message;
  };
  const Case cases[] = {
      {tmp / "settings.json", kMaxStoredFileBytes, "read " + (tmp / "settings.json").string() + ": not a regular file"},
      {tmp / "held.json", kMaxStoredFileBytes, "read " + (tmp / "held.json").string() + ": not a regular file"},
      {"/dev/zero", kMaxStoredFileBytes, "read /dev/zero: not a regular file"},
      {tmp / "big.json", 2047, "read " + (tmp / "big.json").string() + ": larger than 2047 bytes"},
  };
  for (const auto& c : cases) {
    auto read = read_file_bytes(c.path, c.max_bytes);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().code, "E-SYS-001");
    EXPECT_EQ(read.error().message, c.message);
  }
  // The limit is inclusive: 2048 bytes pass with a limit of 2048 and were refused above with 2047.
  EXPECT_EQ(read_file_bytes(tmp / "big.json", 2048).value()->size(), 2048u);
  ::close(writer);
}

TEST(RemoveFileTest, AcceptsMissingFilesAndRefusesFolders) {
  TempDir tmp;
  put(tmp / "entry", "x");
  EXPECT_TRUE(remove_file_if_exists(tmp / "entry").has_value());
  // The second removal finds nothing and still succeeds, so callers may repeat it.
  EXPECT_TRUE(remove_file_if_exists(tmp / "entry").has_value());
  EXPECT_TRUE(remove_file_if_exists(tmp / "no/folder/entry").has_value());
  EXPECT_FALSE(fs::exists(tmp / "entry"));

  fs::create_directory(tmp / "sub");
  auto r = remove_file_if_exists(tmp / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("delete " + (tmp / "sub").string() + ": ")) << r.error().message;
  EXPECT_TRUE(fs::is_directory(tmp / "sub"));
}

TEST(EnsureDirTest, CreatesParentsWithTheModeAndAcceptsExistingFolders) {
  TempDir tmp;
  ASSERT_TRUE(ensure_dir(tmp / "a/b/c").has_value());
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
  ASSERT_TRUE(ensure_dir(tmp / "a/b/c/").has_value());
  ASSERT_TRUE(ensure_dir(tmp / "shared/x", 0755).has_value());
  // The mode passes through the umask, so this needs one that leaves these bits alone: 0755 less
  // 022 is still 0755, but less 077 it would be 0700.
  EXPECT_EQ(mode_of(tmp / "shared/x"), 0755u);
  put(tmp / "file", "");
  auto r = ensure_dir(tmp / "file/sub");
  ASSERT_FALSE(r.has_value());
  // Here the file is an ancestor of the wanted folder, which gives ENOTDIR (20) rather than the
  // EEXIST of a file at the folder's own path.
  EXPECT_EQ(r.error().message, "create " + (tmp / "file/sub").string() + ": Not a directory (os error 20)");
}

TEST(AppIdTest, AcceptsOnlySafeIds) {
  const std::string longest(64, 'x');
  const std::string too_long(65, 'x');
  for (std::string_view ok : std::initializer_list<std::string_view>{"a", "orvane-studio", "App_2.x", "a.b.c", "-", "_",
                                                                     std::string_view(longest)}) {
    EXPECT_TRUE(is_valid_app_id(ok)) << ok;
  }
  // The explicit length 3 keeps the zero byte inside the id; without it the text would end at "a",
  // which is valid. The 65-character id is one past the limit.
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a..b", "a b", "a/b", "a\\b", "caf\xC3\xA9", "a:b",
                                               std::string_view("a\0b", 3), std::string_view(too_long)}) {
    EXPECT_FALSE(is_valid_app_id(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane
