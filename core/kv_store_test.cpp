/*
 * Runs the storage commands against a test state with real files and checks both their answers and
 * what is left on disk. Most tests prepare the folder directly, run a command, then look at the
 * files or compare the whole error. Together they cover plain round trips, refused keys, failing
 * file steps, unreadable entries kept aside, the size limit and a broken write lock.
 */
#include "core/kv_store.h"
#include "core/files.h"
#include "core/test_files.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/test_log_capture.h"
#include "core/test_state.h"

namespace orvane {
namespace {

using orvane::testing::slurp;

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::TestState;

TEST(KvStoreTest, EntriesAreFilesHoldingExactlyTheValue) {
  TestState t;
  // These helpers run one command each and hand back its result, so the checks below read as a
  // plain sequence of steps.
  auto get = [&](const std::string& key) { return t.run(platform_storage_get(*t, key)); };
  auto set = [&](const std::string& key, const std::string& value) {
    return t.run(platform_storage_set(*t, key, value));
  };
  auto remove = [&](const std::string& key) { return t.run(platform_storage_remove(*t, key)); };

  EXPECT_EQ(get("never.set"), json(nullptr));  // no storage folder yet

  EXPECT_EQ(set("ui.state", "{\"tab\":\"apps\"}\n"), json(nullptr));
  // Reads the file without going through the store, to show that the bytes are stored bare, with
  // no JSON quoting and with the final newline kept.
  EXPECT_EQ(slurp(t->dirs.store_dir() / "ui.state"), "{\"tab\":\"apps\"}\n");
  EXPECT_EQ(get("ui.state"), json("{\"tab\":\"apps\"}\n"));

  // The second value is shorter and has a non-ASCII letter, so leftover bytes of the first or a
  // changed encoding would show.
  EXPECT_EQ(set("ui.state", "Xin chào"), json(nullptr));
  EXPECT_EQ(get("ui.state"), json("Xin chào"));

  // An empty value must leave a real file behind; otherwise it would read back as null, like a key
  // never set.
  EXPECT_EQ(set("empty", ""), json(nullptr));
  EXPECT_TRUE(fs::is_regular_file(t->dirs.store_dir() / "empty"));
  EXPECT_EQ(get("empty"), json(""));

  EXPECT_EQ(remove("ui.state"), json(nullptr));
  // Removing the entry a second time must succeed just as the first time did.
  EXPECT_EQ(remove("ui.state"), json(nullptr));
  EXPECT_EQ(get("ui.state"), json(nullptr));
  EXPECT_EQ(remove("never.set"), json(nullptr));
}

TEST(KvStoreTest, KeysThatCouldLeaveTheFolderAreRefusedByEveryCommand) {
  // Exactly at the limit of 128 bytes; one more "k" below makes it refused.
  const std::string longest(128, 'k');
  for (const std::string& key :
       {std::string("a.b"), std::string("-"), std::string("_"), std::string("A-z_0.9"), longest}) {
    // Setting the folder's name is enough, as building a path does not touch the disk.
    SettingsStore store;
    store.store_dir = "/data/store";
    auto path = storage_key_path(store, key);
    ASSERT_TRUE(path) << key;
    EXPECT_EQ(*path, fs::path("/data/store") / key);
  }

  struct Case {
    std::string key;
    std::string quoted;
  };
  // Pairs each key with the way the message must quote it, escapes included. The key with a NUL is
  // given its length, since the text would otherwise end before that byte.
  const std::vector<Case> refused = {
      {".", "\".\""},
      {"..", "\"..\""},
      {"a..b", "\"a..b\""},
      {"...", "\"...\""},
      {"a/b", "\"a/b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a b", "\"a b\""},
      {"quote\"d", "\"quote\\\"d\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"", "\"\""},
      {longest + "k", "\"" + longest + "k\""},
  };
  TestState t;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.quoted);
    // One expected error serves all three commands, so none may word the refusal differently.
    const AppError expected = AppError::make("E-SYS-002", "invalid storage key " + c.quoted);
    auto got = t.run(platform_storage_get(*t, c.key));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected);
    auto set = t.run(platform_storage_set(*t, c.key, "x"));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), expected);
    auto removed = t.run(platform_storage_remove(*t, c.key));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), expected);
  }
  // The folder was never created, which shows that the refused writes stopped before any file
  // step.
  EXPECT_FALSE(fs::exists(t->dirs.store_dir()));
}

TEST(KvStoreTest, FailuresOfTheFileStepsAreReportedAsTheyAre) {
  TestState t;
  const fs::path store = t->dirs.store_dir();
  fs::create_directories(store);
  // In UTF-8 the byte E9 opens a sequence of three bytes, so text that ends there is not valid.
  std::ofstream(store / "latin1", std::ios::binary) << "caf\xe9";
  auto got = t.run(platform_storage_get(*t, "latin1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::make("E-SYS-001", "read " + (store / "latin1").string() +
                                                         ": stream did not contain valid UTF-8"));

  // The inner folder keeps "folder" from being empty, so it cannot be deleted as a single entry.
  fs::create_directories(store / "folder" / "inside");
  auto removed = t.run(platform_storage_remove(*t, "folder"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "E-SYS-001");
  // Searching backwards from position 0 is a prefix test; the system's own reason after the prefix
  // is left open.
  EXPECT_EQ(removed.error().message.rfind("delete " + (store / "folder").string() + ": ", 0), 0u);

  fs::remove_all(store);
  // With a plain file in the folder's place the failure comes from creating the folder, before the
  // entry is written.
  std::ofstream(store) << "a file where the folder belongs";
  auto set = t.run(platform_storage_set(*t, "k", "v"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::make("E-SYS-001", "create " + store.string() + ": File exists (os error 17)"));
}

// Each case puts an unusable entry in place, sets the same key, and expects both the new value and
// the old entry under its new name.
TEST(KvStoreTest, AnEntryThatCannotBeReadBackIsKeptAsideBeforeASetReplacesIt) {
  struct Case {
    const char* key;
    std::function<void(const fs::path&)> make;  // puts the unusable entry in place
    const char* reason;
  };
  // Opening a pipe for reading normally waits for a writer, so the "pipe" case would hang if the
  // entry were opened that way before its type was checked.
  const Case cases[] = {
      {"latin1", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "caf\xe9"; }, "valid UTF-8"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    orvane::testing::LogCapture logs;
    TestState t;
    const fs::path store = t->dirs.store_dir();
    fs::create_directories(store);
    c.make(store / c.key);
    // Noted before the set and compared afterwards: a pipe or folder must still be one under its
    // new name, not a copy of its contents.
    const auto type = fs::symlink_status(store / c.key).type();
    EXPECT_EQ(t.run(platform_storage_set(*t, c.key, "new")), json(nullptr)) << c.key;
    EXPECT_EQ(t.run(platform_storage_get(*t, c.key)), json("new")) << c.key;
    // The time in the name comes from the state's clock, which is why the test can spell it out.
    const fs::path aside = store / (std::string(c.key) + ".corrupt-20240506T070000Z");
    EXPECT_EQ(fs::symlink_status(aside).type(), type) << c.key;
    const auto lines = logs.matching(std::string("[warn] core: ") + c.key + ": cannot be used (");
    // Exactly one warning per entry set aside, and it has to give the reason.
    ASSERT_EQ(lines.size(), 1u) << c.key;
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
  // A value that can be read is simply replaced.
  TestState t;
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", "old")));
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", "new")));
  // A single file in the folder means that neither an aside copy nor a temporary file was left
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(t->dirs.store_dir()), fs::directory_iterator{}), 1);
}

// A value the store could never read back is refused with the limit, and the entry in place
// stays as it was.
TEST(KvStoreTest, AValueTooLargeToReadBackIsRefused) {
  TestState t;
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", "old")));
  // One byte over the limit: 67108864 + 1 = 67108865, the number the message reports.
  auto set = t.run(platform_storage_set(*t, "k", std::string(kMaxStoredFileBytes + 1, 'v')));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::make("E-SYS-001", "write " + (t->dirs.store_dir() / "k").string() +
                                                         ": 67108865 bytes, more than the 67108864 bytes a stored "
                                                         "file may hold"));
  EXPECT_EQ(t.run(platform_storage_get(*t, "k")), json("old"));
  // The limit itself is allowed, and a value of that size must also be readable again.
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", std::string(kMaxStoredFileBytes, 'v'))));
  EXPECT_EQ(t.run(platform_storage_get(*t, "k"))->get_ref<const std::string&>().size(), kMaxStoredFileBytes);
}

TEST(KvStoreTest, ABrokenLockRefusesWritesButNotReadsOrRemovals) {
  TestState t;
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", "v")));
  try {
    // The exception leaves the block while the guard is held, and that is what marks the lock as
    // broken.
    auto guard = t->store.write_lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto set = t.run(platform_storage_set(*t, "k", "w"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::make("E-SYS-001", "store lock poisoned"));
  // The refused write left the old value in place, and reading does not need the lock.
  EXPECT_EQ(t.run(platform_storage_get(*t, "k")), json("v"));
  EXPECT_EQ(t.run(platform_storage_remove(*t, "k")), json(nullptr));
}

}  // namespace
}  // namespace orvane
