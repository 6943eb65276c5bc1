/*
 * Checks the report texts against small file trees built in temporary folders, so that a case does
 * not depend on the machine it runs on. The tests of the plain functions pass such a folder as the
 * root, and its files stand for what the kernel and the distribution would provide. The command
 * tests go through an application state instead and read the running machine, so there the
 * system's own values are compared by shape or with a second call. Each table case names itself in
 * its failure message.
 */
#include "diagnostics/system_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/test_fixture.h"
#include "core/device_id.h"
#include "core/test_state.h"
#include "core/test_temp_dir.h"
#include "platform/fake/fakes.h"
#include "platform/system.h"

namespace orvane::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvane::testing::put;

// A display card in a fixture tree laid out as sysfs does: the class entry and the device
// link are relative symbolic links into /sys/devices, the driver a link to its folder.
void add_card(const fs::path& root, const std::string& card, const std::string& bus, const std::string& vendor,
              const std::string& device, const std::string& driver) {
  // Everything hangs below one PCI root folder, even the card that plays a device off the bus:
  // that one differs by its bus name and by having no vendor and device files.
  fs::path dev = root / "sys/devices/pci0000:00" / bus;
  fs::create_directories(dev);
  // An empty argument leaves the file out altogether instead of writing an empty one. The line
  // feed is there as in sysfs, so the expected texts also prove that it is trimmed.
  if (!vendor.empty()) put(dev / "vendor", vendor + "\n");
  if (!device.empty()) put(dev / "device", device + "\n");
  if (!driver.empty()) {
    fs::create_directories(root / "sys/bus/pci/drivers" / driver);
    // The target is resolved from the folder holding the link: three steps up from
    // sys/devices/pci0000:00/<bus> is sys, then down to bus/pci/drivers. An absolute target would
    // leave the temporary root and reach the real system.
    fs::create_directory_symlink("../../../bus/pci/drivers/" + driver, dev / "driver");
  }
  fs::path card_dir = dev / "drm" / card;
  fs::create_directories(card_dir);
  // From <bus>/drm/<card> three steps up is pci0000:00, so the link comes back to the card's own
  // bus folder, where vendor, device and driver lie.
  fs::create_directory_symlink("../../../" + bus, card_dir / "device");
  fs::create_directories(root / "sys/class/drm");
  // Two steps up from sys/class/drm is sys. This entry is what makes the card visible in the class
  // listing.
  fs::create_directory_symlink("../../devices/pci0000:00/" + bus + "/drm/" + card, root / "sys/class/drm" / card);
}

// In this list a vendor starts at the margin and its devices follow, indented by a tab. Ids are
// bare hexadecimal here while the sysfs files carry a 0x prefix, so 0x8086 has to match 8086.
const char* kPciIds =
    "8086  Intel Corporation\n"
    "\t5917  UHD Graphics 620\n"
    "10de  NVIDIA Corporation\n"
    "\t1c8d  GP107M [GeForce GTX 1050 Mobile]\n";

// Covers the ways a device gets its name (both ids known, vendor only, no names, no list, no PCI
// ids) and the ways the driver part is built or left out.
TEST(GpuList, DisplayDevicesFromTheKernelsListing) {
  struct Card {
    std::string card, bus, vendor, device, driver;
  };
  struct Case {
    const char* what;
    std::vector<Card> cards;
    bool pci_ids;
    std::vector<std::pair<std::string, std::string>> module_versions;
    std::string gpu;
  };
  const Case cases[] = {
      {"no drm folder", {}, true, {}, "unknown"},
      {"named by the id list, driver without version",
       {{"card0", "0000:00:02.0", "0x8086", "0x5917", "i915"}},
       true,
       {},
       "Intel Corporation UHD Graphics 620 (driver i915)"},
      {"driver with a module version, in card order",
       {{"card1", "0000:01:00.0", "0x10de", "0x1c8d", "nvidia"}, {"card0", "0000:00:02.0", "0x8086", "0x5917", "i915"}},
       true,
       {{"nvidia", "535.104.05"}},
       "Intel Corporation UHD Graphics 620 (driver i915); "
       "NVIDIA Corporation GP107M [GeForce GTX 1050 Mobile] (driver nvidia 535.104.05)"},
      {"two equal cards give one entry",
       {{"card0", "0000:00:02.0", "0x8086", "0x5917", "i915"}, {"card1", "0000:00:03.0", "0x8086", "0x5917", "i915"}},
       true,
       {},
       "Intel Corporation UHD Graphics 620 (driver i915)"},
      {"ids without names, no driver bound",
       {{"card0", "0000:00:02.0", "0x1af4", "0x1050", ""}},
       true,
       {},
       "PCI 1af4 device 1050"},
      {"no id list installed",
       {{"card0", "0000:00:02.0", "0x8086", "0x5917", "i915"}},
       false,
       {},
       "PCI 8086 device 5917 (driver i915)"},
      {"known vendor, unknown device",
       {{"card0", "0000:00:02.0", "0x8086", "0xffff", ""}},
       true,
       {},
       "Intel Corporation device ffff"},
      {"a device off the PCI bus", {{"card0", "vkms", "", "", "vkms"}}, true, {}, "vkms (driver vkms)"},
  };
  for (const auto& c : cases) {
    // A new root for each case, since cards or module versions left from the case before would
    // show up in the next text.
    orvane::testing::TempDir root;
    if (c.pci_ids) put(root / "usr/share/misc/pci.ids", kPciIds);
    // Cards are made in the order the case lists them. One case lists card1 before card0 and still
    // expects card0 first, so the order of creation must not decide the result.
    for (const auto& card : c.cards) add_card(root.path(), card.card, card.bus, card.vendor, card.device, card.driver);
    // Connectors and render nodes are listed beside the cards and are no devices of their own.
    if (!c.cards.empty()) {
      // These folders have no device link. They are made only beside cards, because creating them
      // creates sys/class/drm too, and the first case needs that folder to be absent.
      fs::create_directories(root / "sys/class/drm/card0-HDMI-A-1");
      fs::create_directories(root / "sys/class/drm/renderD128");
    }
    for (const auto& [module, version] : c.module_versions)
      put(root / "sys/module" / module / "version", version + "\n");
    EXPECT_EQ(gpu_list(root.path()), c.gpu) << c.what;
  }
}

// A null pointer in a case means that the file is not written, which is different from an empty
// file. The joined form, each part alone and the final "unknown" are all reached this way.
TEST(OsVersion, DistributionAndKernel) {
  struct Case {
    const char* what;
    const char* etc_os_release;
    const char* usr_os_release;
    const char* kernel;
    std::string text;
  };
  const Case cases[] = {
      {"both", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", nullptr, "6.1.0-18-amd64\n",
       "Debian GNU/Linux 12 (bookworm); kernel 6.1.0-18-amd64"},
      {"name and version id", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", nullptr, "6.1.0\n",
       "Debian GNU/Linux 12; kernel 6.1.0"},
      {"the vendor's copy under /usr/lib", nullptr, "PRETTY_NAME=Fallback\n", "6.1.0\n", "Fallback; kernel 6.1.0"},
      {"no os-release", nullptr, nullptr, "6.1.0\n", "kernel 6.1.0"},
      {"no kernel release", "PRETTY_NAME=Only\n", nullptr, nullptr, "Only"},
      {"nothing readable", nullptr, nullptr, nullptr, "unknown"},
      {"invalid UTF-8 is replaced", "PRETTY_NAME=\"Bad \xff name\"\n", nullptr, "6.1\n",
       "Bad \xef\xbf\xbd name; kernel 6.1"},
  };
  for (const auto& c : cases) {
    orvane::testing::TempDir root;
    if (c.etc_os_release) put(root / "etc/os-release", c.etc_os_release);
    if (c.usr_os_release) put(root / "usr/lib/os-release", c.usr_os_release);
    if (c.kernel) put(root / "proc/sys/kernel/osrelease", c.kernel);
    EXPECT_EQ(os_version(root.path()), c.text) << c.what;
  }
}

TEST(CpuText, TrimmedBrandAndThreadCount) {
  // Blanks go from both ends, the tab included, while those inside the brand stay.
  EXPECT_EQ(cpu_text({"  Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz \t", 8}),
            "Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz (8 threads)");
  // A brand of blanks only trims to nothing, yet the space before the bracket stays: the text is
  // empty only when no processor is listed, as in the next check.
  EXPECT_EQ(cpu_text({"   ", 2}), " (2 threads)");
  EXPECT_EQ(cpu_text({"", 0}), "");
  // The byte 0xfe cannot occur in UTF-8, so it becomes U+FFFD, written here as its three bytes.
  // The wording stays "threads" for a count of one.
  EXPECT_EQ(cpu_text({"Bad \xfe", 1}), "Bad \xef\xbf\xbd (1 threads)");
}

TEST(DeviceInfoRecord, NameVersionsAndTheStoredIdentifier) {
  orvane::testing::TempDir tmp;
  fs::path root = tmp / "root";
  put(root / "proc/sys/kernel/hostname", "workstation-7\n");
  put(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  put(root / "proc/sys/kernel/osrelease", "6.1.0\n");
  // Only the path is formed here. The file does not exist before the first call, so that call has
  // to take the branch that makes it.
  fs::path device_file = device_file_path(tmp / "local");
  // The expected identifier is derived from this same text, which ties the record to the machine
  // id without spelling out the derived value.
  platform::fake::FakeMachineId machine("0123456789abcdef0123456789abcdef");
  platform::fake::SequenceUuid uuids;

  DeviceInfo info = device_info(device_file, root, machine, uuids);
  EXPECT_EQ(info, (DeviceInfo{derive_device_id("0123456789abcdef0123456789abcdef"), "workstation-7", "linux",
                              "Debian GNU/Linux 12 (bookworm); kernel 6.1.0", platform::os_arch().arch, "0.1.9"}));
  EXPECT_TRUE(fs::exists(device_file)) << "a missing device file is made";
  // The record's keys in declaration order, as the bridge writes them for the page.
  EXPECT_EQ(nlohmann::ordered_json(info).dump(), R"({"deviceId":")" + info.deviceId +
                                                     R"(","deviceName":"workstation-7","os":"linux",)"
                                                     R"("osVersion":"Debian GNU/Linux 12 (bookworm); kernel 6.1.0",)"
                                                     R"("arch":")" +
                                                     platform::os_arch().arch + R"(","launcherVersion":"0.1.9"})");

  // The host name falls back to the empty text when it is not UTF-8 or cannot be read.
  put(root / "proc/sys/kernel/hostname", "bad\xc3\n");
  // The byte 0xc3 opens a two-byte sequence and the line feed after it cannot continue one. The
  // name is dropped whole, unlike the os and cpu texts, where a bad byte is replaced.
  EXPECT_EQ(device_info(device_file, root, machine, uuids).deviceName, "");
  fs::remove(root / "proc/sys/kernel/hostname");
  EXPECT_EQ(device_info(device_file, root, machine, uuids).deviceName, "");
}

class SystemInfoCommands : public ::testing::Test {
 protected:
  // Puts an application on disk as a manifest plus the executable it names. Without a version the
  // key is left out of the manifest, which the answer must show as an empty text.
  void install(const std::string& id, std::optional<std::string> version) {
    fs::path exe = state.dirs.local / "opt" / id / "app";
    put(exe, "#!/bin/sh\n");
    json m = {{"id", id}, {"exe", exe.string()}};
    if (version) m["version"] = *version;
    put(state.dirs.local / "apps" / (id + ".json"), m.dump());
  }

  orvane::testing::TestState state;
};

// An id that matches nothing gives an empty object and not an error, and that holds for a text
// shaped like a path as well.
TEST_F(SystemInfoCommands, ApplicationVersionsOfAllOrOneApplication) {
  install("org.example.notes", "1.2.0");
  install("org.example.draw", std::nullopt);
  struct Case {
    std::optional<std::string> app_id;
    json versions;
  };
  const Case cases[] = {
      {std::nullopt, {{"org.example.draw", ""}, {"org.example.notes", "1.2.0"}}},
      {"org.example.notes", {{"org.example.notes", "1.2.0"}}},
      {"org.example.NOTES", json::object()},  // byte for byte
      {"not-installed", json::object()},
      {"../../etc", json::object()},
  };
  for (const auto& c : cases) {
    auto answer = state.run(platform_collect_sys_info(*state, c.app_id));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["appVersions"], c.versions) << c.app_id.value_or("(none)");
  }

  auto answer = state.run(platform_collect_sys_info(*state, std::nullopt));
  ASSERT_TRUE(answer.has_value());
  // The running machine's values: only their shape is known here.
  EXPECT_EQ((*answer)["os"], "linux");
  EXPECT_EQ((*answer)["launcherVersion"], "0.1.9");
  EXPECT_TRUE((*answer)["ramBytes"].is_number_unsigned());
  EXPECT_GT((*answer)["ramBytes"].get<std::uint64_t>(), 0u);
  EXPECT_THAT((*answer)["cpu"].get<std::string>(), ::testing::EndsWith(" threads)"));
  EXPECT_FALSE((*answer)["gpu"].get<std::string>().empty());
  // The command takes the real root, so calling the function on "/" must give the same text.
  EXPECT_EQ((*answer)["osVersion"], os_version("/"));
}

TEST_F(SystemInfoCommands, DeviceInfoAnswersTheStoredIdentifier) {
  auto answer = state.run(platform_get_device_info(*state));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer must carry the identifier the state already holds, not a second one made for this
  // call.
  EXPECT_EQ((*answer)["deviceId"], state->device_id.get());
  EXPECT_EQ((*answer)["os"], "linux");
  EXPECT_EQ((*answer)["arch"], platform::os_arch().arch);
  EXPECT_EQ((*answer)["launcherVersion"], "0.1.9");
  // Six is the number of fields in the device record, so a key added to the answer fails here even
  // though the checks above would pass.
  EXPECT_EQ(answer->size(), 6u);
}

}  // namespace
}  // namespace orvane::diagnostics
