/*
 * Checks the outbox first through its plain functions and then through the interface commands. The
 * first fixture uses a fake clock and counted ids, so whole files can be compared byte for byte.
 * The second builds an application state with a real two-worker runtime over a temporary folder
 * and waits for each command on the test thread. Folder contents are planted or read back
 * directly, so the stored format is checked as well as the answers.
 */
#include "diagnostics/outbox.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.h"
#include "core/test_files.h"
#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"

namespace orvane::diagnostics {
namespace {

using orvane::testing::slurp;

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stream is a temporary, so it is flushed and closed before the next statement reads the file.
// It creates no folders: the parent must exist already.
void write_all(const std::filesystem::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// 2026-12-15T01:41:18Z
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1797298878)};

class OutboxTest : public ::testing::Test {
 protected:
  orvane::testing::TempDir tmp;
  // Neither of these two folders exists at the start, so the first successful enqueue has to
  // create both.
  std::filesystem::path outbox = tmp / "outbox" / "reports";
  platform::fake::FakeClock clock{kNow};
  platform::fake::SequenceUuid uuids;
};

TEST_F(OutboxTest, EnqueueWritesTheReportUnchangedInItsOwnFile) {
  // The keys are out of alphabetical order and the text has uneven blanks and a line break, so
  // parsing and writing it again would change it.
  const std::string report = "{ \"zeta\": 1,\n  \"alpha\": [true] }";
  auto item = enqueue_report(outbox, report, uuids, clock);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->localId, "00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(item->json, report);
  EXPECT_EQ(item->createdAt, "2026-12-15T01:41:18Z");
  // The report sits inside the item as a JSON string, which is why its quotes and line break
  // appear escaped. The file ends at the brace, without a final newline.
  EXPECT_EQ(slurp(outbox / "00000000-0000-4000-8000-000000000001.json"),
            "{\n"
            "  \"localId\": \"00000000-0000-4000-8000-000000000001\",\n"
            "  \"json\": \"{ \\\"zeta\\\": 1,\\n  \\\"alpha\\\": [true] }\",\n"
            "  \"createdAt\": \"2026-12-15T01:41:18Z\"\n"
            "}");
  EXPECT_EQ(
      outbox_item_json(*item).dump(),
      R"({"localId":"00000000-0000-4000-8000-000000000001","json":"{ \"zeta\": 1,\n  \"alpha\": [true] }","createdAt":"2026-12-15T01:41:18Z"})");
  EXPECT_EQ(read_report_outbox(outbox), std::vector<OutboxItem>{*item});

  // A report need not be an object: any single JSON value passes, and the blanks around null are
  // kept too.
  for (const char* bare : {"42", "\"text\"", " null "}) {
    auto other = enqueue_report(outbox, bare, uuids, clock);
    ASSERT_TRUE(other.has_value()) << bare;
    EXPECT_EQ(other->json, bare);
  }
}

TEST_F(OutboxTest, EnqueueRefusesTextThatIsNotJsonAndReportsWriteFailures) {
  // In turn: no value at all, a trailing comma, two values in one text, and a bare word.
  for (const char* bad : {"", "{\"a\":1,}", "{} {}", "nope"}) {
    auto item = enqueue_report(outbox, bad, uuids, clock);
    ASSERT_FALSE(item.has_value()) << bad;
    EXPECT_EQ(item.error().code, "E-SYS-002");
    EXPECT_THAT(item.error().message, StartsWith("report is not JSON: parse error"));
  }
  // The text is checked before the write, so the refusals above did not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(outbox));

  // A file where the outbox folder should be.
  std::filesystem::create_directories(outbox.parent_path());
  write_all(outbox, "in the way");
  auto item = enqueue_report(outbox, "{}", uuids, clock);
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().code, "E-REPORT-040");
  // The message starts with the step that failed: the folder could not be made because a plain
  // file holds its name.
  EXPECT_THAT(item.error().message, StartsWith("create "));
}

TEST_F(OutboxTest, ListingShowsOnlyItemsOldestFirst) {
  // The latest item is queued first, so an order of arrival would differ from the order by time
  // expected below.
  clock.set_utc(kNow + std::chrono::seconds(5));
  auto newer = *enqueue_report(outbox, "\"newer\"", uuids, clock);
  clock.set_utc(kNow);
  auto a = *enqueue_report(outbox, "\"a\"", uuids, clock);
  auto b = *enqueue_report(outbox, "\"b\"", uuids, clock);

  // An item under another name, and in the array form, is listed all the same.
  write_all(outbox / "renamed.txt", R"({"localId":"r","json":"1","createdAt":"2026-12-15T01:41:17Z","extra":true})");
  // The planted times end in 17Z and 16Z, just before the 18Z of a and b, while the newer item has
  // 23Z. The sorted order is therefore arr, r, the pair a and b, then newer.
  write_all(outbox / "array", R"(["arr","2","2026-12-15T01:41:16Z"])");
  // What is not an item stays hidden: two keys only, a wrong type, broken JSON, a repeated
  // key, a folder, a symbolic link to an item, and an interrupted write's temporary file.
  write_all(outbox / "two-keys.json", R"({"localId":"x","json":"1"})");
  write_all(outbox / "wrong-type.json", R"({"localId":"x","json":1,"createdAt":"t"})");
  write_all(outbox / "broken.json", "{");
  // All three fields are present as strings here, so only the strict parser's refusal of the
  // repeated key keeps this file out.
  write_all(outbox / "repeat.json", R"({"localId":"x","localId":"y","json":"1","createdAt":"t"})");
  write_all(outbox / "short-array.json", R"(["x","1"])");
  std::filesystem::create_directory(outbox / "folder.json");
  // The target is a valid item, so following the link would list a twice.
  std::filesystem::create_symlink(outbox / (a.localId + ".json"), outbox / "link.json");
  // The content is a complete copy of b's item. Only the file name can give it away, so this
  // exercises the name test rather than the parser.
  write_all(outbox / (a.localId + ".json.tmp-4242-7"), slurp(outbox / (b.localId + ".json")));

  orvane::testing::LogCapture logs;
  auto items = read_report_outbox(outbox);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.localId);
  ASSERT_EQ(ids.size(), 5u) << ::testing::PrintToString(ids);
  EXPECT_EQ(ids[0], "arr");
  EXPECT_EQ(ids[1], "r");
  // a and b were queued in the same second: they keep the folder's listing order.
  std::vector<std::string> listing;
  // The order of a directory is not specified, so the test walks the unchanged folder itself and
  // derives from that which of a and b must come first.
  for (const auto& e : std::filesystem::directory_iterator(outbox)) listing.push_back(e.path().filename().string());
  auto pos = [&](const std::string& name) { return std::find(listing.begin(), listing.end(), name) - listing.begin(); };
  const bool a_first = pos(a.localId + ".json") < pos(b.localId + ".json");
  EXPECT_EQ(ids[2], a_first ? a.localId : b.localId);
  EXPECT_EQ(ids[3], a_first ? b.localId : a.localId);
  EXPECT_EQ(ids[4], newer.localId);

  // Each file that is no item is named in the log and left where it is.
  for (const char* name : {"two-keys.json", "wrong-type.json", "broken.json", "repeat.json", "short-array.json"}) {
    EXPECT_EQ(logs.matching("[warn] core: report " + (outbox / name).string() + " is not listed: E-SYS-001: ").size(),
              1u)
        << name;
  }
  EXPECT_EQ(logs.matching("is not listed").size(), 5u);
  // Listing only reads: the broken file still has its one byte.
  EXPECT_EQ(slurp(outbox / "broken.json"), "{");

  EXPECT_TRUE(read_report_outbox(tmp / "missing").empty());
}

TEST(NormalizeUuidTest, AcceptsTheUsualFormsOnly) {
  const std::string canonical = "0f1e2d3c-4b5a-4697-8877-66554433aabb";
  // All five spell the same UUID: hyphenated in both letter cases, as bare digits, in braces and
  // after the URN prefix. Each must come back in the one canonical form.
  for (const char* form : {"0f1e2d3c-4b5a-4697-8877-66554433aabb", "0F1E2D3C-4B5A-4697-8877-66554433AABB",
                           "0f1e2d3c4b5a4697887766554433aabb", "{0f1e2d3c-4b5a-4697-8877-66554433aabb}",
                           "urn:uuid:0f1e2d3c-4b5a-4697-8877-66554433AABB"}) {
    EXPECT_EQ(normalize_uuid(form), canonical) << form;
  }
  // Most of these fail on length. The one with the underscore has the right 36 characters but the
  // wrong one at offset 23, and the one starting with "../../" has 38, like the braced form, but
  // no braces to strip.
  for (const char* bad :
       {"", "not-a-uuid", "0f1e2d3c-4b5a-4697-8877-66554433aab", "0f1e2d3c-4b5a-4697-8877_66554433aabb",
        "g f1e2d3c4b5a4697887766554433aabb", "{0f1e2d3c4b5a4697887766554433aabb}",
        "../../0f1e2d3c-4b5a-4697-8877-66554433", "0f1e2d3c-4b5a-4697-8877-66554433aabb "}) {
    EXPECT_EQ(normalize_uuid(bad), std::nullopt) << bad;
  }
}

// Members are built in the order tmp, runtime, state, before the constructor body fills in the
// state. They are destroyed in reverse, so the folder outlives whatever still uses it.
class OutboxCommandsTest : public ::testing::Test {
 protected:
  OutboxCommandsTest() {
    AppStateDeps deps;
    deps.runtime = runtime;
    // The clock stands still at kNow, which fixes createdAt and the time stamp in the name of a
    // draft set aside.
    deps.clock = std::make_shared<platform::fake::FakeClock>(kNow);
    state = std::make_shared<AppState>(DataDirs{tmp / "local", tmp / "machine"}, deps);
  }
  // This body runs before any member is destroyed, so the runtime is shut down while the state and
  // the folder still exist.
  ~OutboxCommandsTest() override { runtime->shutdown(); }

  // Drives one command to its end on the calling thread, so consecutive calls in a test are
  // strictly ordered.
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  orvane::testing::TempDir tmp;
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(RuntimeOptions{.workers = 2});
  std::shared_ptr<AppState> state;
};

TEST_F(OutboxCommandsTest, QueueListAndRemoveByAnyFormOfTheId) {
  auto first = run(platform_report_enqueue(*state, "{\"b\":1,\"a\":2}"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)["json"], "{\"b\":1,\"a\":2}");
  EXPECT_EQ((*first)["createdAt"], "2026-12-15T01:41:18Z");
  auto bad = run(platform_report_enqueue(*state, "{\"a\":1,}"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "E-SYS-002");

  auto list = run(platform_report_outbox_list(*state));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], *first);

  // The command draws ids from the system source, not from a counted one, so the id has to be
  // taken from the answer.
  std::string id = (*first)["localId"];
  std::string shouted;
  // Drops the hyphens and raises the letters, giving the form of 32 digits. Removal must still
  // find the file, whose name is lower case with hyphens.
  for (char c : id) {
    if (c != '-') shouted.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  EXPECT_EQ(run(platform_report_outbox_remove(*state, shouted)), json(nullptr));
  EXPECT_TRUE(run(platform_report_outbox_list(*state))->empty());
  // Already gone: still fine.
  EXPECT_EQ(run(platform_report_outbox_remove(*state, "{" + id + "}")), json(nullptr));
  // The id is refused before any path is formed from it.
  auto invalid = run(platform_report_outbox_remove(*state, "../settings"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), AppError::make("E-SYS-002", "invalid report id"));
}

TEST_F(OutboxCommandsTest, DraftIsSavedWithSortedKeysLoadedAndCleared) {
  EXPECT_EQ(run(platform_report_draft_load(*state)), json(nullptr));
  // Keys are out of order at each level. The draft type sorts object keys, so the file has a
  // before b and c before d, while array elements keep their places.
  json draft = json::parse(R"({"b":{"y":1,"x":[2,{"d":0,"c":0}]},"a":"text"})");
  EXPECT_EQ(run(platform_report_draft_save(*state, draft)), json(nullptr));
  EXPECT_EQ(slurp(state->report_draft_path),
            "{\n  \"a\": \"text\",\n  \"b\": {\n    \"x\": [\n      2,\n      {\n        \"c\": 0,\n        \"d\": 0\n"
            "      }\n    ],\n    \"y\": 1\n  }\n}");
  EXPECT_EQ(run(platform_report_draft_load(*state)), draft);
  // This stores a file holding null, unlike a clear, yet both load as null.
  EXPECT_EQ(run(platform_report_draft_save(*state, json(nullptr))), json(nullptr));
  EXPECT_EQ(run(platform_report_draft_load(*state)), json(nullptr));
  EXPECT_EQ(run(platform_report_draft_clear(*state)), json(nullptr));
  // Clearing again, with the file already gone, also succeeds.
  EXPECT_EQ(run(platform_report_draft_clear(*state)), json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(state->report_draft_path));
}

// A draft the page cannot load is reported and never lost: the next save or clear keeps it aside.
TEST_F(OutboxCommandsTest, AnUnusableDraftIsReportedAndKeptAsideBeforeASaveOrAClear) {
  const auto& draft = state->report_draft_path;
  const std::filesystem::path aside = draft.parent_path() / "report-draft.json.corrupt-20261215T014118Z";
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* load_error;
  };
  const Case cases[] = {
      {"broken JSON", [&] { write_all(draft, "{broken"); }, "parse "},
      {"a folder", [&] { std::filesystem::create_directories(draft / "inside"); }, "read "},
  };
  for (const auto& c : cases) {
    // Both ways of replacing a draft run for both kinds of damage, four rounds in all.
    for (bool clear : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (clear ? ", cleared" : ", saved over"));
      // Each round needs an empty folder: with the clock fixed, the set-aside name is the same
      // every time and an earlier round's file would be mistaken for this one's.
      std::filesystem::remove_all(draft.parent_path());
      std::filesystem::create_directories(draft.parent_path());
      c.plant();
      orvane::testing::LogCapture logs;
      auto loaded = run(platform_report_draft_load(*state));
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().code, "E-SYS-001");
      EXPECT_THAT(loaded.error().message, StartsWith(c.load_error + draft.string() + ": "));
      EXPECT_EQ(logs.matching("[warn] core: report draft " + draft.string() + " cannot be used: E-SYS-001: ").size(),
                1u);
      // Noted before the save or clear, so the entry set aside can be compared with what was
      // planted, a plain file or a folder.
      const auto type = std::filesystem::symlink_status(draft).type();

      EXPECT_EQ(clear ? run(platform_report_draft_clear(*state)) : run(platform_report_draft_save(*state, json(1))),
                json(nullptr));
      EXPECT_EQ(std::filesystem::symlink_status(aside).type(), type);
      EXPECT_EQ(logs.matching("report-draft.json: cannot be used (").size(), 1u);
      EXPECT_EQ(run(platform_report_draft_load(*state)), clear ? json(nullptr) : json(1));
    }
  }
}

TEST_F(OutboxCommandsTest, ConcurrentDraftSavesNeverMixTheirBytes) {
  constexpr int kWriters = 16;
  std::vector<JoinHandle<Result<json>>> saves;
  for (int i = 0; i < kWriters; ++i) {
    // The letter is tied to the number: writer 0 fills its body with 'a', writer 3 with 'd',
    // writer 15 with 'p'. A mixed file would break that match.
    json draft = {{"writer", i}, {"body", std::string(200000, static_cast<char>('a' + i))}};
    // spawn returns a handle without waiting, so the saves can overlap; the loop below waits for
    // all of them before the draft is read.
    saves.push_back(runtime->spawn(platform_report_draft_save(*state, std::move(draft))));
  }
  for (auto& s : saves) EXPECT_EQ(s.wait(), json(nullptr));
  auto loaded = run(platform_report_draft_load(*state));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Which save lands last is not fixed, so the test takes the stored number and checks that the
  // body belongs to it.
  int writer = (*loaded)["writer"];
  EXPECT_EQ((*loaded)["body"], std::string(200000, static_cast<char>('a' + writer)));
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(state->report_draft_path.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"report-draft.json"});
}

}  // namespace
}  // namespace orvane::diagnostics
