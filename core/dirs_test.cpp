/*
 * Checks the choice of folders against a table of fake environments, and the layout beneath them
 * with two fixed roots; the code under test only builds paths, so no folder has to exist.
 */
#include "core/dirs.h"

#include <gtest/gtest.h>

#include "platform/fake/fakes.h"

namespace orvane {
namespace {

using platform::fake::FakeEnvironment;

TEST(DataDirsTest, FoldersFollowOverridesThenXdgThenHome) {
  struct Case {
    FakeEnvironment env;
    const char* local;
    const char* program_data;
  };
  // The first row also sets XDG_DATA_HOME, which shows that the override wins, and the row with no
  // variables reaches the last fallback.
  Case cases[] = {
      {{{"ORVANE_LOCAL_DIR", "/data/me/"}, {"XDG_DATA_HOME", "/x"}, {"ORVANE_PROGRAMDATA_DIR", "/srv/od"}},
       "/data/me/",
       "/srv/od"},
      {{{"XDG_DATA_HOME", "/x/share"}, {"HOME", "/home/u"}}, "/x/share/orvane", "/var/lib/orvane"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/orvane", "/var/lib/orvane"},
      // Set but empty counts as unset; a relative XDG folder is ignored.
      {{{"ORVANE_LOCAL_DIR", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}, {"ORVANE_PROGRAMDATA_DIR", ""}},
       "/home/u/.local/share/orvane",
       "/var/lib/orvane"},
      {{{"XDG_DATA_HOME", "rel/share"}, {"HOME", "/home/u"}}, "/home/u/.local/share/orvane", "/var/lib/orvane"},
      {{}, "./orvane", "/var/lib/orvane"},
  };
  for (const auto& c : cases) {
    const DataDirs d = data_dirs(c.env);
    // Paths compare element by element, so "/data/me/" differs from "/data/me": the first row also
    // proves that the override keeps its trailing slash.
    EXPECT_EQ(d.local, c.local);
    EXPECT_EQ(d.programData, c.program_data);
  }
}

TEST(DataDirsTest, LayoutIsJoinedBelowTheFolders) {
  // The values fill the fields in declaration order, local then programData; swapping those fields
  // in DataDirs would break the checks below.
  const DataDirs d{"/l", "/m"};
  EXPECT_EQ(d.settings_file(), "/l/settings.json");
  EXPECT_EQ(d.jobs_file(), "/l/state/jobs.json");
  EXPECT_EQ(d.sizes_stamp_file(), "/l/state/sizes.stamp");
  EXPECT_EQ(d.device_file(), "/l/state/device.json");
  EXPECT_EQ(d.report_draft_file(), "/l/cache/report-draft.json");
  EXPECT_EQ(d.reports_outbox_dir(), "/l/outbox/reports");
  EXPECT_EQ(d.prereq_markers_file(), "/l/prereq/markers.json");
  EXPECT_EQ(d.local_apps_dir(), "/l/apps");
  EXPECT_EQ(d.machine_apps_dir(), "/m/apps");
  EXPECT_EQ(d.plugins_dir(), "/m/plugins");
}

}  // namespace
}  // namespace orvane
