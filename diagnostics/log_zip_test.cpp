/*
 * Tests the log archive from end to end: log files are written with a chosen age, packed by
 * create_log_zip or by the interface command, and the result is checked with unzip, Python's
 * zipfile and a look at the raw bytes. The fixture gives its tests a private folder tree and one
 * fixed time, so ages are exact to the second and a later call in the same test replaces the
 * earlier archive. The two command tests use a TestState with a standing clock instead, while
 * their log files keep their real file times. The tools unzip, zipinfo and python3 must be on the
 * path, or the checks that use them fail.
 */
#include "diagnostics/log_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/test_fixture.h"
#include "core/test_state.h"
#include "core/test_temp_dir.h"

namespace orvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::put;
using orvane::testing::slurp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// 2026-12-15T01:41:18Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1797298878)};
// The same instant as kNow in whole seconds, from which file times and the reach of the window are
// computed. The two must change together, and so must the archive name in zip_path.
const std::int64_t kNowS = 1797298878;

// Sets access and modification time alike. The ASSERT returns from this helper only: the test is
// marked failed but its body runs on.
void set_mtime(const fs::path& p, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // With AT_SYMLINK_NOFOLLOW a link would be dated itself, not the file it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The time is set after the text is written, because writing moves it to the present. An age of
// 3600 dates the file one hour before kNow; a negative age puts it in the future.
void log_file(const fs::path& p, std::string_view text, std::int64_t age_seconds) {
  put(p, text);
  set_mtime(p, kNowS - age_seconds);
}

// Returns what the shell command prints to standard output; callers that also want the error
// output add 2>&1. A failing command adds its status to the text, so a comparison with the
// expected output fails too.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

// The entries as Python's zipfile reads them, [[name, text], ...], after `unzip -t` found
// the archive sound.
json read_with_python(const fs::path& zip) {
  // With -tqq unzip prints nothing for a sound archive, so any output at all is a failure. The
  // path stands in single quotes and must not contain one itself.
  std::string tested = run("unzip -tqq '" + zip.string() + "' 2>&1");
  // An archive without entries is just its 22-byte end record. unzip warns about such a file, so
  // here the warning is the expected output.
  if (fs::file_size(zip) == 22) {
    EXPECT_THAT(tested, HasSubstr("zipfile is empty")) << "unzip -t " << zip;
  } else {
    EXPECT_EQ(tested, "") << "unzip -t " << zip;
  }
  std::string out =
      run("python3 -c 'import json,sys,zipfile\n"
          "z = zipfile.ZipFile(sys.argv[1])\n"
          "assert z.testzip() is None\n"
          "print(json.dumps([[i.filename, z.read(i).decode(\"utf-8\")] for i in z.infolist()]))' '" +
          zip.string() + "' 2>&1");
  // A Python traceback lands in the same output through 2>&1 and is not valid JSON, so it ends in
  // the catch and is shown in the failure message.
  try {
    return json::parse(out);
  } catch (const std::exception&) {
    // The explicit failure matters because the empty array returned next is also what a test of an
    // empty archive expects.
    ADD_FAILURE() << "python zipfile: " << out;
    return json::array();
  }
}

// Reads two bytes, low byte first. The casts keep a byte of 0x80 or more from being sign-extended
// into the upper bits. There is no range check, so at + 1 must lie inside the string.
std::uint32_t le16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
// Joins two 16-bit halves, the low one first: the bytes 50 4b 03 04 give 0x4b50 and 0x0403,
// together 0x04034b50, the signature of a local header.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Raw deflate of `text` at level 6, as the archive must hold it.
std::string deflate6(const std::string& text) {
  z_stream z{};
  // Negative window bits make zlib write a bare deflate stream without its own header and
  // checksum, which is the form a ZIP entry holds.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer covers the worst case, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END; the string is then cut to the bytes really written.
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Shared ground for the archive tests. Neither folder is created here, which lets a test start
// with one missing.
class LogZipTest : public ::testing::Test {
 protected:
  // Passes the fixed kNow, so the archives a test makes through it share one name and the newest
  // replaces the one before.
  Result<LogZip> make(std::optional<std::string> app_id, std::uint64_t hours) {
    return create_log_zip(logs, app_id, out, hours, kNow);
  }
  fs::path zip_path() const { return out / "report-log-20261215-014118.zip"; }

  // Must stay declared before logs and out, whose initialisers use it; members are initialised in
  // the order of declaration.
  orvane::testing::TempDir tmp;
  fs::path logs = tmp / "local" / "logs";
  fs::path out = tmp / "local" / "cache";
};

// The 2-hour window puts the cutoff 7200 seconds before kNow: the file aged 7200 is kept, the one
// aged 7201 is dropped. The kept ages 10, 60, 60 and 7200 give the order of the entries.
TEST_F(LogZipTest, RecentFilesNewestFirstWithAppFolderAndNothingElse) {
  log_file(logs / "launcher-2026-12-15.log", "newest\n", 10);
  log_file(logs / "launcher-2026-12-14.log", "at the cutoff\n", 2 * 3600);
  log_file(logs / "launcher-2026-12-13.log", "a second too old\n", 2 * 3600 + 1);
  log_file(logs / "equal-time-first.log", "same time, listed\n", 60);
  log_file(logs / "org.example.notes" / "notes.log", "app line\n", 60);
  log_file(logs / "org.example.notes" / "old.log", "old app line\n", 3 * 3600);
  log_file(logs / "nested" / "deep.log", "not collected\n", 5);
  // The link's target is recent enough to be collected, so what keeps it out is being reached
  // through a link.
  log_file(tmp / "elsewhere.log", "behind a link\n", 5);
  fs::create_symlink(tmp / "elsewhere.log", logs / "link.log");
  fs::create_directories(logs / "org.example.notes" / "sub");

  auto zip = make("org.example.notes", 2);
  ASSERT_TRUE(zip.has_value()) << zip.error();
  EXPECT_EQ(zip->path, zip_path().string());
  EXPECT_EQ(zip->hours, 2u);
  EXPECT_EQ(zip->sizeBytes, fs::file_size(zip_path()));

  json entries = read_with_python(zip_path());
  // Equal times keep the listing order of the log folder, whose files come before the
  // subfolder's; the listing order itself is the file system's.
  ASSERT_EQ(entries.size(), 4u) << entries.dump();
  EXPECT_EQ(entries[0], json::array({"launcher-2026-12-15.log", "newest\n"}));
  EXPECT_EQ(entries[1], json::array({"equal-time-first.log", "same time, listed\n"}));
  EXPECT_EQ(entries[2], json::array({"org.example.notes/notes.log", "app line\n"}));
  EXPECT_EQ(entries[3], json::array({"launcher-2026-12-14.log", "at the cutoff\n"}));
}

// Checks the fields at their fixed offsets in the ZIP format, which catches differences that a
// tolerant reader would accept.
TEST_F(LogZipTest, EntryBytesAndAttributes) {
  const std::string text = "first line\nsecond line\n";
  // Ages 5 and 6 settle which entry comes first; the offsets below rely on this file leading the
  // archive.
  log_file(logs / "launcher-2026-12-15.log", text, 5);
  log_file(logs / "empty.log", "", 6);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  const std::string b = slurp(zip_path());
  const std::string compressed = deflate6(text);

  // Local header of the first entry.
  ASSERT_EQ(le32(b, 0), 0x04034b50u);
  EXPECT_EQ(le16(b, 4), 20u);       // version needed
  EXPECT_EQ(le16(b, 6), 0u);        // flags: no encryption, no data descriptor, ASCII name
  EXPECT_EQ(le16(b, 8), 8u);        // deflate
  EXPECT_EQ(le16(b, 10), 0u);       // time 00:00:00
  // A ZIP date packs years since 1980, month and day as year << 9 | month << 5 | day, so
  // 1980-01-01 is 0 | 32 | 1 = 0x21.
  EXPECT_EQ(le16(b, 12), 0x0021u);  // date 1980-01-01
  EXPECT_EQ(le32(b, 14), crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  EXPECT_EQ(le32(b, 18), compressed.size());
  EXPECT_EQ(le32(b, 22), text.size());
  EXPECT_EQ(le16(b, 26), std::string("launcher-2026-12-15.log").size());
  EXPECT_EQ(le16(b, 28), 0u);  // no extra field
  // The fixed part of a local header is 30 bytes and the name 23. With no extra field the
  // compressed data therefore starts at 53.
  EXPECT_EQ(b.substr(30, 23), "launcher-2026-12-15.log");
  EXPECT_EQ(b.substr(53, compressed.size()), compressed) << "deflate at level 6";

  // Central directory: one record per entry, then the end record.
  std::size_t end = b.size() - 22;
  // The end record is found by counting 22 bytes back from the end, which holds only while the
  // archive has no comment; its comment length is checked below.
  ASSERT_EQ(le32(b, end), 0x06054b50u);
  EXPECT_EQ(le16(b, end + 10), 2u);
  EXPECT_EQ(le16(b, end + 20), 0u);  // no comment
  // Offset 16 of the end record holds the position of the central directory, from which the loop
  // walks record by record.
  std::size_t at = le32(b, end + 16);
  for (const char* name : {"launcher-2026-12-15.log", "empty.log"}) {
    ASSERT_EQ(le32(b, at), 0x02014b50u) << name;
    // The high byte 3 stands for Unix and the low byte 0x14 is 20, meaning version 2.0.
    EXPECT_EQ(le16(b, at + 4), 0x0314u) << name;  // made on Unix, version 2.0
    EXPECT_EQ(le16(b, at + 10), 8u) << name;
    EXPECT_EQ(le16(b, at + 12), 0u) << name;
    EXPECT_EQ(le16(b, at + 14), 0x0021u) << name;
    EXPECT_EQ(le16(b, at + 30), 0u) << name;           // extra
    EXPECT_EQ(le16(b, at + 32), 0u) << name;           // comment
    // The Unix mode sits in the upper 16 bits: octal 100644 is 0x81A4.
    EXPECT_EQ(le32(b, at + 38), 0x81A40000u) << name;  // regular file, 0644
    std::size_t name_len = le16(b, at + 28);
    EXPECT_EQ(b.substr(at + 46, name_len), name);
    // A record is 46 fixed bytes plus its name, extra field and comment; the last two were just
    // checked to be empty, so the name alone gives the step.
    at += 46 + name_len;
  }
  EXPECT_EQ(read_with_python(zip_path()),
            json::parse(R"([["launcher-2026-12-15.log","first line\nsecond line\n"],["empty.log",""]])"));
  EXPECT_EQ(run("zipinfo '" + zip_path().string() + "' empty.log"),
            "-rw-r--r--  2.0 unx        0 b- defN 80-Jan-01 00:00 empty.log\n");
}

TEST_F(LogZipTest, LinesAreNormalisedDecodedAndRedacted) {
  struct Case {
    const char* what;
    std::string raw;
    std::string stored;
  };
  // A carriage return is dropped only directly before a line feed, so the one in the unfinished
  // line "last\r" stays and a line feed follows it. Each of the stray bytes ff and fe becomes its
  // own U+FFFD (ef bf bd), while the cut-off sequence e2 82 becomes a single one.
  const Case cases[] = {
      {"CRLF without a final line end", "one\r\ntwo\r\nthree", "one\ntwo\nthree\n"},
      {"lone CR stays inside its line", "a\rb\nlast\r", "a\rb\nlast\r\n"},
      {"blank lines kept, trailing one added", "\n\nx", "\n\nx\n"},
      {"invalid UTF-8 becomes U+FFFD", "ok \xff\xfe end\n\xe2\x82\n",
       "ok \xef\xbf\xbd\xef\xbf\xbd end\n\xef\xbf\xbd\n"},
      {"bearer token", "auth Bearer abc.DEF-123==\n", "auth Bearer [token]\n"},
      {"e-mail and password", "user jane.doe@example.com password=hunter2&x=1\n",
       "user [email] password=[redacted]&x=1\n"},
      {"a value broken over two lines is two values", "token=abc\ndef\n", "token=[redacted]\ndef\n"},
  };
  for (const auto& c : cases) {
    // Clears the log of the previous case, so the archive must hold exactly one entry.
    fs::remove_all(logs);
    log_file(logs / "launcher.log", c.raw, 5);
    ASSERT_TRUE(make(std::nullopt, 1).has_value()) << c.what;
    EXPECT_EQ(read_with_python(zip_path()), json::array({json::array({"launcher.log", c.stored})})) << c.what;
  }
  // The secret never reaches the archive's bytes, compressed or not.
  fs::remove_all(logs);
  log_file(logs / "launcher.log", "x Bearer SeCrEtToKeN0123456789 y\n", 5);
  ASSERT_TRUE(create_log_zip(logs, std::nullopt, out, 1, kNow).has_value());
  EXPECT_THAT(slurp(zip_path()), Not(HasSubstr("SeCrEtToKeN")));
  // Deflated text need not show up in a search of the raw bytes, so the inflated entries are
  // searched as well.
  EXPECT_THAT(read_with_python(zip_path()).dump(), Not(HasSubstr("SeCrEtToKeN")));
}

TEST_F(LogZipTest, EmptyArchiveAndTheWindow) {
  // Nothing in the window: an archive with only its end record.
  log_file(logs / "old.log", "old\n", 3601);
  // Asking for 0 hours collects 1 hour, and the file is 3601 seconds old, one second outside that
  // window.
  auto zip = make(std::nullopt, 0);
  ASSERT_TRUE(zip.has_value()) << zip.error();
  EXPECT_EQ(zip->hours, 0u) << "hours 0 is answered as asked";
  EXPECT_EQ(zip->sizeBytes, 22u);
  EXPECT_EQ(read_with_python(zip_path()), json::array());

  // A file written in the future counts.
  log_file(logs / "future.log", "later\n", -3600);
  // Adding a log file changes nothing in an archive already written; the new file appears only
  // after the next call.
  EXPECT_EQ(read_with_python(zip_path()).size(), 0u);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  EXPECT_EQ(read_with_python(zip_path()).size(), 1u);

  // Windows reaching before 1601-01-01 fail; the furthest one that does not is fine.
  const std::uint64_t reach = static_cast<std::uint64_t>(kNowS + 11'644'473'600) / 3600;
  // The span from 1601-01-01 to kNow is 13441772478 seconds, or 3733825 full hours and 2478
  // seconds. That many hours still leave the cutoff 2478 seconds inside; one hour more passes the
  // limit.
  EXPECT_TRUE(make(std::nullopt, reach).has_value());
  // The largest value would overflow 64 bits when turned into seconds, and it must be refused
  // rather than wrap round to a shorter window.
  for (std::uint64_t hours : {reach + 1, std::uint64_t{4294967295}, std::uint64_t{UINT64_MAX}}) {
    auto refused = make(std::nullopt, hours);
    ASSERT_FALSE(refused.has_value()) << hours;
    EXPECT_EQ(refused.error().code, "E-SYS-003");
    EXPECT_THAT(refused.error().message, HasSubstr("before 1601-01-01"));
  }
}

TEST_F(LogZipTest, TheBudgetIsMetExactlyOrStopsTheCollection) {
  // A line of n bytes plus its line end is n + 1 bytes of text.
  const std::string just_fits(kLogTextBudget - 1, 'a');
  // 20971519 letters and a line feed are 20971520 bytes, the whole budget. Nothing is left, yet
  // the empty file still fits because it needs nothing; the 2 bytes of c-older.log do not.
  log_file(logs / "a-newest.log", just_fits + "\n", 10);
  log_file(logs / "b-empty.log", "", 20);
  log_file(logs / "c-older.log", "x\n", 30);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  json entries = read_with_python(zip_path());
  ASSERT_EQ(entries.size(), 2u) << "the exact fit and the empty file; the next line no longer fits";
  EXPECT_EQ(entries[0][0], "a-newest.log");
  EXPECT_EQ(entries[0][1].get<std::string>().size(), kLogTextBudget);
  EXPECT_EQ(entries[1], json::array({"b-empty.log", ""}));

  // One byte more (its line end added) and the newest file stops everything at once.
  log_file(logs / "a-newest.log", just_fits + "b", 10);
  // The file on disk is exactly as large as the budget, but its line lacks a line feed and gets
  // one, which makes 20971521 bytes. The empty file is left out too, since collection ends at the
  // first file that does not fit.
  auto zip = make(std::nullopt, 1);
  ASSERT_TRUE(zip.has_value());
  EXPECT_EQ(zip->sizeBytes, 22u);

  // The budget counts redacted text: a file larger than the budget that redaction shrinks
  // fits; a single line longer than the whole budget never does.
  const std::string half_token = "Bearer " + std::string(kLogTextBudget / 2, 't') + "\n";
  // Each line has 10485768 bytes, so the file exceeds the budget though neither line does.
  // Redacted, each shrinks to 15 bytes, which leaves room for both other files.
  log_file(logs / "a-newest.log", half_token + half_token, 10);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  entries = read_with_python(zip_path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], json::array({"a-newest.log", "Bearer [token]\nBearer [token]\n"}));
  // Redaction would shrink this line to 15 bytes as well, but its raw length alone is over the
  // budget, so the newest file ends the collection with nothing stored.
  log_file(logs / "a-newest.log", "Bearer " + std::string(kLogTextBudget, 't') + "\n", 10);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  EXPECT_EQ(read_with_python(zip_path()).size(), 0u);
}

TEST_F(LogZipTest, ApplicationFolderOnlyWhenSafe) {
  log_file(logs / "launcher.log", "launcher\n", 5);
  log_file(logs / "good-app" / "app.log", "app\n", 5);
  fs::create_directory_symlink(logs / "good-app", logs / "linked-app");
  log_file(tmp / "outside" / "secret.log", "outside\n", 5);
  struct Case {
    std::optional<std::string> app_id;
    std::vector<std::string> names;
  };
  // An unusable id is no error: the launcher's own files are still archived. In the first case
  // both files have the same age, so the log folder's file comes first.
  const Case cases[] = {
      {"good-app", {"launcher.log", "good-app/app.log"}},
      {std::nullopt, {"launcher.log"}},
      {"missing-app", {"launcher.log"}},
      {"linked-app", {"launcher.log"}},  // a link is not followed
      {".", {"launcher.log"}},           // the log folder itself is not read twice
      {"..", {"launcher.log"}},
      {"../outside", {"launcher.log"}},
      {"good-app/..", {"launcher.log"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(make(c.app_id, 1).has_value());
    std::vector<std::string> names;
    for (const auto& e : read_with_python(zip_path())) names.push_back(e[0]);
    EXPECT_EQ(names, c.names) << c.app_id.value_or("(none)");
  }
}

TEST_F(LogZipTest, SameSecondReplacesAndConcurrentCallsTakeTurns) {
  log_file(logs / "launcher.log", "first\n", 5);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  log_file(logs / "launcher.log", "second\n", 5);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  EXPECT_EQ(read_with_python(zip_path()), json::array({json::array({"launcher.log", "second\n"})}));

  // Many archives of the same second at once: each writes the whole file in turn.
  log_file(logs / "big.log", std::string(2 << 20, 'z') + "\n", 6);
  std::vector<std::future<Result<LogZip>>> runs;
  // Each call gets its own thread and all of them aim at the same archive path. The lambdas refer
  // to the fixture, so the futures are waited for before the test ends.
  for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [&] { return make(std::nullopt, 1); }));
  for (auto& r : runs) EXPECT_TRUE(r.get().has_value());
  // This read also has unzip and Python verify the checksums, so writes mixed from two calls would
  // be noticed.
  EXPECT_EQ(read_with_python(zip_path()).size(), 2u);
  // One directory entry means that no temporary or second archive stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

TEST_F(LogZipTest, FolderAndArchiveFailures) {
  log_file(logs / "launcher.log", "x\n", 5);
  put(tmp / "a-file", "");
  // A folder cannot be created beneath a regular file, whatever rights the test runs with.
  auto no_folder = create_log_zip(logs, std::nullopt, tmp / "a-file" / "cache", 1, kNow);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().code, "E-SYS-001");
  EXPECT_THAT(no_folder.error().message, ::testing::StartsWith("create "));

  // The folder takes the archive's own path, so the output folder exists and the failure comes
  // from opening the archive. It has to be removed again before the last part can write there.
  fs::create_directories(zip_path());  // a folder where the archive goes
  auto no_archive = make(std::nullopt, 1);
  ASSERT_FALSE(no_archive.has_value());
  EXPECT_EQ(no_archive.error().code, "E-SYS-001");
  EXPECT_THAT(no_archive.error().message, ::testing::StartsWith("create log zip: "));

  // A log folder that cannot be listed gives an empty archive.
  fs::remove(zip_path());
  auto none = create_log_zip(tmp / "no-logs", std::nullopt, out, 1, kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->sizeBytes, 22u);
  EXPECT_EQ(read_with_python(zip_path()), json::array());
}

// Peak resident memory of this process, in bytes.
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the size in kB, units of 1024 bytes. stoull skips the blanks after the colon
    // and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Compares peak memory before and after packing a 50 MiB log, once where redaction leaves little
// text and once where the budget stops the reading.
TEST_F(LogZipTest, FiftyMegabyteLogKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers keep freed memory in quarantine";
#endif
  const std::size_t file_size = 50u << 20;
  // Lines whose secrets redaction cuts short: the whole file is read, little text remains.
  {
    // Opening an ofstream does not create missing folders.
    fs::create_directories(logs);
    std::ofstream f(logs / "a-secrets.log", std::ios::binary);
    // 6 + 1017 + 1 makes a line of 1024 bytes, so 50 MiB hold exactly 51200 lines.
    const std::string line = "token=" + std::string(1017, 's') + "\n";
    for (std::size_t n = 0; n < file_size; n += line.size()) f << line;
  }
  // Comes after the block has closed the stream; buffered text written later would reset the
  // file's time.
  set_mtime(logs / "a-secrets.log", kNowS - 10);
  // Taken once the big file is written. The peak does not fall when memory is freed, so the later
  // differences show growth beyond this point, including what the test itself needs to read the
  // archive.
  const std::uint64_t before = peak_rss();
  auto zip = make(std::nullopt, 1);
  ASSERT_TRUE(zip.has_value());
  json entries = read_with_python(zip_path());
  ASSERT_EQ(entries.size(), 1u);
  // Each line is stored as "token=[redacted]" and a line feed, 17 bytes, so 870400 bytes remain of
  // the 50 MiB.
  EXPECT_EQ(entries[0][1].get<std::string>().size(), 51200u * 17);
  EXPECT_LT(peak_rss() - before, 8u << 20) << "memory follows the line, not the file";

  // Plain lines: reading stops once the text outgrows the budget.
  {
    std::ofstream f(logs / "a-secrets.log", std::ios::binary);
    const std::string line = std::string(1023, 'p') + "\n";
    for (std::size_t n = 0; n < file_size; n += line.size()) f << line;
  }
  set_mtime(logs / "a-secrets.log", kNowS - 10);
  ASSERT_TRUE(make(std::nullopt, 1).has_value());
  // Still measured from the first baseline. The bound is 28 MiB, well below the 50 MiB of the
  // file, so holding the whole log would break it.
  EXPECT_LT(peak_rss() - before, kLogTextBudget + (8u << 20)) << "at most the budget's text is held";
}

TEST(CollectLogCommand, ArchivesTheStateLogsIntoItsCacheFolder) {
  orvane::testing::TestState state;
  // The command names its archive from this same clock, so the expected path can be worked out
  // beforehand.
  const auto now = state.clock->now_utc();
  put(state.dirs.logs_dir() / "launcher-2024-05-06.log", "started, user a@b.cd\n");
  auto answer = state.run(platform_collect_log(*state, std::nullopt, 24));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const fs::path expected = state->cache_dir / log_zip_name(now);
  EXPECT_EQ(*answer, (nlohmann::ordered_json{
                         {"path", expected.string()}, {"sizeBytes", fs::file_size(expected)}, {"hours", 24}}));
  // The fake clock stands still, so the file's real time lies after the cutoff.
  EXPECT_EQ(read_with_python(expected), json::parse(R"([["launcher-2024-05-06.log","started, user [email]\n"]])"));
  // The expected path above was built with log_zip_name itself; this literal pins the format
  // independently.
  EXPECT_EQ(log_zip_name(now), "report-log-20240506-070000.zip");
}

// The report page reads back the archive it asked for: the entries' redacted text, cut at the
// limit before a character; only archive names of this module, and never through a link.
TEST(ReadLogArchiveCommand, ReadsBackTheEntriesCutsAtTheLimitAndRefusesOtherFiles) {
  orvane::testing::TestState state;
  put(state.dirs.logs_dir() / "launcher-2024-05-06.log", "mail a@b.cd\nnext line\n");
  put(state.dirs.logs_dir() / "notes.log", "Đồng bộ xong\n");
  auto made = state.run(platform_collect_log(*state, std::nullopt, 24));
  ASSERT_TRUE(made.has_value()) << made.error();
  // The collect command answers with a full path, while the read command takes a bare name and
  // looks in the cache folder.
  const std::string name = fs::path(made->at("path").get<std::string>()).filename().string();

  auto whole = state.run(platform_read_log_archive(*state, name));
  ASSERT_TRUE(whole.has_value()) << whole.error();
  // Both logs carry the real times of their writing, so their order is not relied on; the checks
  // look for each entry's block instead of comparing the whole text.
  const std::string text = whole->at("text").get<std::string>();
  EXPECT_THAT(text, HasSubstr("==> launcher-2024-05-06.log <==\nmail [email]\nnext line\n"));
  EXPECT_THAT(text, HasSubstr("==> notes.log <==\nĐồng bộ xong\n"));
  EXPECT_EQ(whole->at("truncated"), false);
  EXPECT_EQ(whole->at("name"), name);

  // A limit that falls inside the two bytes of "Đ" cuts before it.
  const std::string first = text.substr(0, text.find("Đ"));
  // "Đ" takes two bytes in UTF-8. This limit has room for its first byte only, so the cut moves
  // back to the end of the text before it.
  auto cut = read_log_zip_text(state->cache_dir, name, first.size() + 1);
  ASSERT_TRUE(cut.has_value()) << cut.error();
  EXPECT_EQ(cut->text, first);
  EXPECT_TRUE(cut->truncated);

  // The link has a valid archive name and points to a good archive, so only its being a link can
  // cause the refusal.
  fs::create_symlink(state->cache_dir / name, state->cache_dir / "report-log-20240506-070001.zip");
  put(state->cache_dir / "report-log-20240506-070002.zip", "not a zip");
  struct Refused {
    std::string name;
    std::string code;
  };
  // The first three fail on the name alone. The last three have valid names and fail later: a
  // link, a regular file that is no ZIP, and a file that does not exist.
  for (const auto& [bad, code] : std::vector<Refused>{{"../report-log-20240506-070000.zip", "E-SYS-002"},
                                                      {"report-log-2024.zip", "E-SYS-002"},
                                                      {"settings.json", "E-SYS-002"},
                                                      {"report-log-20240506-070001.zip", "E-SYS-001"},
                                                      {"report-log-20240506-070002.zip", "E-SYS-001"},
                                                      {"report-log-20240506-070003.zip", "E-SYS-001"}}) {
    auto r = state.run(platform_read_log_archive(*state, bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code, code) << bad << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace orvane::diagnostics
