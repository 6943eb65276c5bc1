/*
 * Runs the scan and the description reader against real files in a temporary folder, with fixed
 * modification times and a fake clock so that the expected time texts are exact. The fixture
 * supplies the plugins folder, a helper that creates dated folders and a scan shortcut; each test
 * lays out its tree first and then compares the entries.
 */
#include "apps/plugins.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "apps/test_fixture.h"
#include "platform/fake/fakes.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using testing::put;

class PluginScanTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp / "plugins"; }
  // Must run after files are put into the folder, because adding an entry changes the folder's
  // modification time.
  void folder(const fs::path& rel, std::int64_t mtime = 1'600'000'000) {
    fs::create_directories(dir() / rel);
    struct utimbuf t {
      static_cast<time_t>(mtime), static_cast<time_t>(mtime)
    };
    ::utime((dir() / rel).c_str(), &t);
  }
  std::vector<PluginEntry> scan() { return scan_plugins(dir(), clock); }

  testing::TempDir tmp;
  // Differs from the folders' default time, so an entry dated by the clock fallback would not
  // match the expected text.
  platform::fake::FakeClock clock{testing::utc_seconds(1'700'000'000)};
};

TEST_F(PluginScanTest, NoFolderOrNoPlugins) {
  EXPECT_TRUE(scan().empty());
  fs::create_directories(dir());
  put(dir() / "stray.txt", "");
  // A switch file alone does not make a host; only a folder does.
  put(dir() / "kestro.json", R"({"plugins": []})");
  EXPECT_TRUE(scan().empty());
}

TEST_F(PluginScanTest, EntriesOrderMetaAndSkippedNames) {
  put(dir() / "zeta/b/plugin.json", R"({"name": "Bee", "version": "2.0.0", "installedAt": "2024-05-05T00:00:00Z"})");
  folder("zeta/a");
  put(dir() / "kestro/p2/plugin.json", "not json");
  folder("kestro/p2", 1'600'000'001);
  folder("kestro/p1");
  folder("kestro/.hidden");
  folder("kestro/half.tmp");
  folder("kestro/CAPS.TMP");
  // Starts with a dot and also ends in ".tmp", so either rule would skip it.
  folder("kestro/.tmp");
  put(dir() / "kestro/file-not-plugin", "");
  fs::create_directories(tmp / "outside/linked");
  fs::create_symlink(tmp / "outside/linked", dir() / "kestro/linked");
  // Covers a link at host level, where following it would list "linked" as a plugin; the link
  // above covers plugin level.
  fs::create_symlink(tmp / "outside", dir() / "linkedhost");

  const auto entries = scan();
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.hostAppId + "/" + e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"kestro/CAPS.TMP", "kestro/p1", "kestro/p2", "zeta/a", "zeta/b"}));

  const PluginEntry& p1 = entries[1];
  EXPECT_EQ(p1.name, "p1");
  EXPECT_EQ(p1.version, "0.0.0");
  // 1'600'000'000 seconds after the epoch; p2 below was given one second more.
  EXPECT_EQ(p1.installedAt, "2020-09-13T12:26:40Z");
  EXPECT_EQ(p1.path, dir() / "kestro/p1");
  EXPECT_TRUE(p1.enabled);
  EXPECT_EQ(entries[2].name, "p2");  // unreadable description counts as none
  EXPECT_EQ(entries[2].installedAt, "2020-09-13T12:26:41Z");
  const PluginEntry& b = entries[4];
  EXPECT_EQ(b.name, "Bee");
  EXPECT_EQ(b.version, "2.0.0");
  EXPECT_EQ(b.installedAt, "2024-05-05T00:00:00Z");
}

TEST_F(PluginScanTest, SwitchFile) {
  struct Case {
    std::string text;
    std::vector<bool> enabled;  // p1, p2, p3
  };
  // In the first case p1 is listed twice and its first flag, false, holds; p2 has no "enabled" and
  // p3 no flag, so both are on. In the third the missing id voids the file, so its false reaches
  // no plugin. The fourth shows that an unknown key does not void it.
  const Case cases[] = {
      {R"({"plugins": [{"id": "p1", "enabled": false}, {"id": "p2"}, {"id": "p1", "enabled": true}]})",
       {false, true, true}},
      {R"({"plugins": null})", {true, true, true}},
      {R"({"plugins": [{"enabled": false}]})", {true, true, true}},
      {R"({"plugins": [{"id": "p3", "enabled": false}], "other": 1})", {true, true, false}},
      {R"({})", {true, true, true}},
      {"[", {true, true, true}},
  };
  for (const char* p : {"p1", "p2", "p3"}) folder(fs::path("host") / p);
  for (const auto& c : cases) {
    // Replaces the previous case's file while the three folders stay, so only the switches differ
    // between scans.
    put(dir() / "host.json", c.text);
    const auto entries = scan();
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].enabled, c.enabled[i]) << c.text << " #" << i;
  }
}

// The bytes FF and FE never occur in UTF-8; each becomes U+FFFD, which is EF BF BD when encoded.
TEST_F(PluginScanTest, NamesThatAreNotUnicodeAreReplaced) {
  folder("h\xff/p\xfe");
  const auto entries = scan();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hostAppId, "h\xEF\xBF\xBD");
  EXPECT_EQ(entries[0].id, "p\xEF\xBF\xBD");
}

TEST(PluginMetaTest, ReadResults) {
  testing::TempDir tmp;
  auto none = read_plugin_meta(tmp / "none.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Well-formed JSON with a wrongly typed field gives the same "parse" prefix as broken syntax
  // would.
  put(tmp / "bad.json", R"({"name": 1})");
  auto bad = read_plugin_meta(tmp / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "E-SYS-001");
  EXPECT_TRUE(bad.error().message.starts_with("parse " + (tmp / "bad.json").native() + ": ")) << bad.error();
  // A folder at the path exists but has no bytes to read, so the result is an error rather than
  // nothing.
  fs::create_directories(tmp / "dir.json");
  auto dir = read_plugin_meta(tmp / "dir.json");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message.starts_with("read ")) << dir.error();
}

}  // namespace
}  // namespace orvane
