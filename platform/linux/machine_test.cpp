/*
 * Checks the machine parsers against short texts written in the tests, then runs three of the
 * readers on the live system. The parser tests mostly walk tables of cases and print the failing
 * case's label or ids, so a broken rule can be told from the output. The last test asks for no
 * exact values, since those differ from one machine to the next.
 */
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::platform {
namespace {

// Runs both steps together, parsing and then choosing the name, so a case can fail through either
// function.
TEST(OsRelease, NameFromTheFileForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string name;
  };
  // The unclosed-quote row shows the two steps meeting: PRETTY_NAME is dropped by the parser, so
  // the name falls back to NAME and "Fine" comes out.
  const Case cases[] = {
      {"Debian's file",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
       "VERSION_ID=\"12\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"no pretty name", "NAME=Fedora\nVERSION_ID=39\n", "Fedora 39"},
      {"empty pretty name", "PRETTY_NAME=\"\"\nNAME='Arch Linux'\n", "Arch Linux"},
      {"name alone", "NAME=\"Alpine Linux\"\n", "Alpine Linux"},
      {"version alone", "VERSION_ID=3.19\n", "3.19"},
      {"comments, blanks, CRLF and junk", "# a comment\n\n  \r\nnot an assignment\nPRETTY_NAME=\"Some OS\"\r\n",
       "Some OS"},
      {"escapes in double quotes", R"(PRETTY_NAME="A \"quoted\" \$name \\ here")", "A \"quoted\" $name \\ here"},
      {"single quotes keep backslashes", R"(PRETTY_NAME='C:\no')", "C:\\no"},
      {"joined quoted parts", "PRETTY_NAME=\"Debian\"' 12'\n", "Debian 12"},
      {"unclosed quote is no value", "PRETTY_NAME=\"broken\nNAME=Fine\n", "Fine"},
      {"later key wins", "NAME=one\nNAME=two\n", "two"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_release_name(parse_os_release(c.text)), c.name) << c.what;
  }
}

TEST(CpuInfo, BrandOfTheFirstProcessorAndTheCount) {
  struct Case {
    const char* what;
    std::string text;
    CpuFacts facts;
  };
  // Three blanks follow the first colon and one is removed, which leaves the two expected in front
  // of the brand; the trailing two stay as well. The differing later names would show if a later
  // processor replaced the first.
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:   Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz  \n"
      "flags\t\t: fpu vme\n\nprocessor\t: 1\nmodel name\t: Other Name\n\n"
      "processor\t: 2\nmodel name\t: Other Name\n\nprocessor\t: 3\nmodel name\t: Other Name\n";
  const Case cases[] = {
      {"x86, four threads", x86, {"  Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz  ", 4}},
      {"no model name (some ARM kernels)", "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\n", {"", 2}},
      {"all-blank brand", "processor\t: 0\nmodel name\t:    \n", {"   ", 1}},
      {"brand only in a later processor", "processor\t: 0\n\nprocessor\t: 1\nmodel name\t: Late\n", {"", 2}},
      {"no processor at all", "Hardware\t: BCM2835\n", {"", 0}},
      {"empty", "", {"", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cpuinfo(c.text), c.facts) << c.what;
  }
}

TEST(MemInfo, TotalInBytes) {
  EXPECT_EQ(parse_meminfo_total("MemTotal:       16303784 kB\nMemFree:  1 kB\n"), 16303784ull * 1024);
  // The total is found on a later line and without a closing line feed.
  EXPECT_EQ(parse_meminfo_total("MemFree:  1 kB\nMemTotal: 2 kB"), 2048u);
  EXPECT_EQ(parse_meminfo_total("MemTotal: lots kB\n"), std::nullopt);
  // The number itself parses as 12; it is the unit that makes the line unusable.
  EXPECT_EQ(parse_meminfo_total("MemTotal: 12 MB\n"), std::nullopt);
  // Twenty nines exceed the largest 64-bit value, about 1.8 times 10 to the 19th, so the
  // conversion itself fails before the bound on kilobytes is reached.
  EXPECT_EQ(parse_meminfo_total("MemTotal: 99999999999999999999 kB\n"), std::nullopt);
  EXPECT_EQ(parse_meminfo_total(""), std::nullopt);
}

TEST(PciIds, VendorAndDeviceNames) {
  // The ids repeat on purpose: 1234 is both a vendor and an Intel device, and 5917 occurs under
  // two vendors and in a subsystem line placed ahead of the real device. A lookup that ignored
  // indentation or the current vendor would return a wrong name.
  const std::string ids =
      "# comment\n"
      "1234  Other Vendor\n"
      "\t0001  Not This\n"
      "8086  Intel Corporation\n"
      "\t1234  Some Bridge\n"
      "\t\t1028 5917  A subsystem that names 5917 too\n"
      "\t5917  UHD Graphics 620\n"
      "10de  NVIDIA Corporation\n"
      "\t5917  Wrong vendor's device\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n";
  struct Case {
    const char* vendor;
    const char* device;
    std::string vendor_name;
    std::string device_name;
  };
  // For 8086:ffff the search ends at the 10de line, so the vendor's name is kept and the device's
  // stays empty.
  const Case cases[] = {
      {"8086", "5917", "Intel Corporation", "UHD Graphics 620"},
      {"8086", "ffff", "Intel Corporation", ""},
      {"10de", "5917", "NVIDIA Corporation", "Wrong vendor's device"},
      {"abcd", "5917", "", ""},
      {"0003", "0000", "", ""},  // class lines are not vendors
  };
  for (const auto& c : cases) {
    auto names = lookup_pci_names(ids, c.vendor, c.device);
    EXPECT_EQ(names.vendor, c.vendor_name) << c.vendor << ":" << c.device;
    EXPECT_EQ(names.device, c.device_name) << c.vendor << ":" << c.device;
  }
}

TEST(MachineReaders, RunningSystemGivesPlausibleValues) {
  // The running machine has a kernel, a processor and memory; names may be anything.
  EXPECT_FALSE(read_kernel_release("/").empty());
  EXPECT_GT(read_cpu("/").logical, 0u);
  // A missing value becomes 0 and fails the comparison, so this covers both reading the file and
  // parsing it.
  EXPECT_GT(read_total_memory("/").value_or(0), 0u);
}

}  // namespace
}  // namespace orvane::platform
