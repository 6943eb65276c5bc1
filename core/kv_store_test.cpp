#include "core/kv_store.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/test_state.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::TestState;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(KvStoreTest, EntriesAreFilesHoldingExactlyTheValue) {
  TestState t;
  auto get = [&](const std::string& key) { return t.run(platform_storage_get(*t, key)); };
  auto set = [&](const std::string& key, const std::string& value) {
    return t.run(platform_storage_set(*t, key, value));
  };
  auto remove = [&](const std::string& key) { return t.run(platform_storage_remove(*t, key)); };

  EXPECT_EQ(get("never.set"), json(nullptr));  // no storage folder yet

  EXPECT_EQ(set("ui.state", "{\"tab\":\"apps\"}\n"), json(nullptr));
  EXPECT_EQ(slurp(t->dirs.store_dir() / "ui.state"), "{\"tab\":\"apps\"}\n");
  EXPECT_EQ(get("ui.state"), json("{\"tab\":\"apps\"}\n"));

  EXPECT_EQ(set("ui.state", "Xin chào"), json(nullptr));
  EXPECT_EQ(get("ui.state"), json("Xin chào"));

  EXPECT_EQ(set("empty", ""), json(nullptr));
  EXPECT_TRUE(fs::is_regular_file(t->dirs.store_dir() / "empty"));
  EXPECT_EQ(get("empty"), json(""));

  EXPECT_EQ(remove("ui.state"), json(nullptr));
  EXPECT_EQ(remove("ui.state"), json(nullptr));
  EXPECT_EQ(get("ui.state"), json(nullptr));
  EXPECT_EQ(remove("never.set"), json(nullptr));
}

TEST(KvStoreTest, KeysThatCouldLeaveTheFolderAreRefusedByEveryCommand) {
  const std::string longest(128, 'k');
  for (const std::string& key : {std::string("a.b"), std::string("-"), std::string("_"), std::string("A-z_0.9"), longest}) {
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
  EXPECT_FALSE(fs::exists(t->dirs.store_dir()));
}

TEST(KvStoreTest, FailuresOfTheFileStepsAreReportedAsTheyAre) {
  TestState t;
  const fs::path store = t->dirs.store_dir();
  fs::create_directories(store);
  std::ofstream(store / "latin1", std::ios::binary) << "caf\xe9";
  auto got = t.run(platform_storage_get(*t, "latin1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), AppError::make("E-SYS-001", "read " + (store / "latin1").string() +
                                                         ": stream did not contain valid UTF-8"));

  fs::create_directories(store / "folder" / "inside");
  auto removed = t.run(platform_storage_remove(*t, "folder"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().code, "E-SYS-001");
  EXPECT_EQ(removed.error().message.rfind("delete " + (store / "folder").string() + ": ", 0), 0u);

  fs::remove_all(store);
  std::ofstream(store) << "a file where the folder belongs";
  auto set = t.run(platform_storage_set(*t, "k", "v"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::make("E-SYS-001", "create " + store.string() + ": File exists (os error 17)"));
}

TEST(KvStoreTest, ABrokenLockRefusesWritesButNotReadsOrRemovals) {
  TestState t;
  ASSERT_TRUE(t.run(platform_storage_set(*t, "k", "v")));
  try {
    auto guard = t->store.write_lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto set = t.run(platform_storage_set(*t, "k", "w"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), AppError::make("E-SYS-001", "store lock poisoned"));
  EXPECT_EQ(t.run(platform_storage_get(*t, "k")), json("v"));
  EXPECT_EQ(t.run(platform_storage_remove(*t, "k")), json(nullptr));
}

}  // namespace
}  // namespace orvane
