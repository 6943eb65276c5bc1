#include "core/device_id.h"
#include "core/test_files.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_log_capture.h"
#include "core/test_temp_dir.h"
#include "core/time_text.h"
#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using orvane::testing::put;
using orvane::testing::slurp;

namespace fs = std::filesystem;
using platform::fake::FakeMachineId;
using platform::fake::SequenceUuid;
using testing::TempDir;

constexpr std::string_view kMachine = "0123456789abcdef0123456789abcdef";
// SHA-256("orvane-device:0123456789abcdef0123456789abcdef") begins 00d795355949c09b614340d748.
constexpr std::string_view kMachineDevice = "dev_00d795355949c09b614340d748";

TEST(DeviceIdTest, DerivedFromTheMachineIdAndStoredInPrettyForm) {
  TempDir tmp;
  const fs::path file = device_file_path(tmp.path());
  EXPECT_EQ(file, tmp / "state/device.json");
  FakeMachineId machine{std::string(" ") + std::string(kMachine) + "\n"};  // trimmed before use
  SequenceUuid uuids;

  const std::string id = load_or_create_device_file(file, machine, uuids);
  EXPECT_EQ(id, kMachineDevice);
  EXPECT_TRUE(std::regex_match(id, std::regex("dev_[0-9a-f]{26}")));
  EXPECT_EQ(slurp(file), "{\n  \"deviceId\": \"" + id + "\"\n}");

  // Deleting the file and starting again gives the same id.
  fs::remove(file);
  EXPECT_EQ(load_or_create_device_file(file, machine, uuids), kMachineDevice);
}

TEST(DeviceIdTest, StoredIdIsKeptAsItStands) {
  TempDir tmp;
  const fs::path file = device_file_path(tmp.path());
  FakeMachineId machine{std::string(kMachine)};
  SequenceUuid uuids;
  for (std::string content : {R"({"deviceId": "my-own-id", "other": [1]})", R"(["dev_kept"])"}) {
    put(file, content);
    const std::string expected = content.find("my-own-id") != std::string::npos ? "my-own-id" : "dev_kept";
    EXPECT_EQ(load_or_create_device_file(file, machine, uuids), expected);
    EXPECT_EQ(slurp(file), content);  // not rewritten
  }
}

TEST(DeviceIdTest, UnusableFilesAreKeptAsideAndReplacedByADerivedId) {
  testing::LogCapture logs;
  TempDir tmp;
  const fs::path file = device_file_path(tmp.path());
  FakeMachineId machine{std::string(kMachine)};
  SequenceUuid uuids;
  const platform::fake::FakeClock clock(parse_rfc3339("2025-03-01T09:30:00Z").value());
  const std::string_view contents[] = {R"({"deviceId": ""})",
                                       R"({})",
                                       "not json",
                                       R"({"deviceId": 7})",
                                       R"({"deviceId": null})",
                                       R"({"deviceId": "a", "deviceId": "b"})",
                                       "\xEF\xBB\xBF{\"deviceId\": \"a\"}",
                                       ""};
  std::string suffix;
  for (std::size_t i = 0; i < std::size(contents); ++i) {
    put(file, contents[i]);
    EXPECT_EQ(load_or_create_device_file(file, machine, uuids, clock), kMachineDevice) << contents[i];
    EXPECT_EQ(slurp(file), "{\n  \"deviceId\": \"" + std::string(kMachineDevice) + "\"\n}") << contents[i];
    // Nothing is lost: the old content is beside it, and a line says so.
    const std::string aside = "device.json.corrupt-20250301T093000Z" + (i == 0 ? "" : "-" + std::to_string(i + 1));
    EXPECT_EQ(slurp(file.parent_path() / aside), contents[i]);
    EXPECT_EQ(logs.matching("[warn] core: device.json: no usable device id (").size(), i + 1);
    EXPECT_EQ(logs.matching("); kept as " + aside).size(), 1u) << aside;
  }
}

TEST(DeviceIdTest, WithoutMachineIdARandomUuidIsTheSource) {
  TempDir tmp;
  FakeMachineId none{std::nullopt};
  FakeMachineId blank{std::string(" \n")};
  SequenceUuid uuids;
  // SHA-256("orvane-device:00000000-0000-4000-8000-000000000001") begins 1d0f12b26a331e84df01e2c357.
  EXPECT_EQ(load_or_create_device_file(device_file_path(tmp / "a"), none, uuids), "dev_1d0f12b26a331e84df01e2c357");
  EXPECT_NE(load_or_create_device_file(device_file_path(tmp / "b"), blank, uuids), "dev_1d0f12b26a331e84df01e2c357");
}

// A file the system refuses to open now is left alone; a folder or a pipe in its place can
// never be read, so it is kept aside like unusable content and a new file is written.
TEST(DeviceIdTest, FileThatCannotBeReadNowIsLeftAloneAndOneThatNeverCanIsKeptAside) {
  TempDir tmp;
  FakeMachineId machine{std::string(kMachine)};
  FakeMachineId none{std::nullopt};
  SequenceUuid uuids;
  const platform::fake::FakeClock clock(parse_rfc3339("2025-03-01T09:30:00Z").value());

  // A link that loops cannot be read, though a new file could replace it.
  const fs::path looping = device_file_path(tmp / "a");
  fs::create_directories(looping.parent_path());
  fs::create_symlink("device.json", looping);
  EXPECT_EQ(load_or_create_device_file(looping, machine, uuids, clock), kMachineDevice);
  EXPECT_TRUE(fs::is_symlink(looping));
  // Without a machine id every start gets a different id while the file stays unreadable.
  const std::string first = load_or_create_device_file(looping, none, uuids, clock);
  const std::string second = load_or_create_device_file(looping, none, uuids, clock);
  EXPECT_NE(first, second);
  EXPECT_TRUE(fs::is_symlink(looping));

  const fs::path folder = device_file_path(tmp / "b");
  fs::create_directories(folder / "inside");
  const fs::path pipe = device_file_path(tmp / "c");
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const auto& file : {folder, pipe}) {
    const auto type = fs::symlink_status(file).type();
    EXPECT_EQ(load_or_create_device_file(file, machine, uuids, clock), kMachineDevice);
    EXPECT_EQ(slurp(file), "{\n  \"deviceId\": \"" + std::string(kMachineDevice) + "\"\n}");
    EXPECT_EQ(fs::symlink_status(file.parent_path() / "device.json.corrupt-20250301T093000Z").type(), type);
  }
}

// Callers that come at once (the link's first hello, a device-info command and the start-up's
// own preparation) get the one id, made once.
TEST(DeviceIdentityTest, IsMadeOnceForCallersThatComeAtOnce) {
  DeviceIdentity identity;
  std::atomic<int> made{0};
  identity.make_with([&made] {
    ++made;
    return "dev_" + std::to_string(made.load());
  });
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> callers;
    for (auto& out : seen) callers.emplace_back([&identity, &out] { out = identity.get(); });
  }
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(seen, std::vector<std::string>(8, "dev_1"));

  DeviceIdentity unset;
  EXPECT_EQ(unset.get(), "");
}

}  // namespace
}  // namespace orvane
