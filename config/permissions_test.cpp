/*
 * Checks the permission rules from catalogue to verdict. The first tests resolve the built-in
 * capability and pin down the resulting table and its answers to sample calls; the others cover
 * address classification and hand-made capabilities with a deny, a remote grant and an unknown
 * permission.
 */
#include "config/permissions.h"

#include <map>

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. If resolving fails, the failure is
// recorded and callers go on with an empty table.
PermissionTable built_in_table() {
  const Capability cap = interface_capability();
  auto table = resolve_capabilities(permission_catalogue(), std::span(&cap, 1));
  EXPECT_TRUE(table) << table.error();
  return table.value_or(PermissionTable{});
}

TEST(PermissionTableTest, GrantsTheCoreDefaultsToBothInterfaceWindows) {
  const PermissionTable table = built_in_table();
  // The sum of the area counts below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92. A command added
  // to a core default set must change both this number and its area's count.
  ASSERT_EQ(table.size(), 92u);

  std::map<std::string, int> per_area;
  for (const auto& [name, grants] : table) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    // Cuts out the area between the 7 characters of "plugin:" and the bar: in "plugin:event|emit"
    // the bar is at 12, so 5 characters from position 7 give "event".
    per_area[name.substr(7, name.find('|') - 7)]++;
    // Compares complete grants: a single one carrying both windows, not one per window, and marked
    // local.
    EXPECT_EQ(grants, (std::vector<PermissionGrant>{{true, {"main", "quick-panel"}, {}}})) << name;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resources", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 28}}));
  EXPECT_TRUE(table.contains("plugin:event|emit"));
  EXPECT_TRUE(table.contains("plugin:window|title"));
  EXPECT_TRUE(table.contains("plugin:webview|internal_toggle_devtools"));
}

TEST(PermissionCheckTest, Cases) {
  const PermissionTable table = built_in_table();
  constexpr auto Own = PageOrigin::Own;
  constexpr auto Remote = PageOrigin::Remote;
  struct Case {
    std::string_view command;
    std::string_view window;
    PageOrigin origin;
    bool allowed;
  };
  // Near misses matter as much as hits here: "Main", "plugin:Event|listen" and a trailing space
  // are refused because labels and command names are compared exactly.
  const Case cases[] = {
      {"plugin:event|listen", "main", Own, true},
      {"plugin:event|listen", "quick-panel", Own, true},
      {"plugin:window|internal_toggle_maximize", "main", Own, true},
      {"plugin:event|listen", "settings", Own, false},
      {"plugin:event|listen", "Main", Own, false},
      {"plugin:event|listen", "", Own, false},
      {"plugin:event|listen", "main", Remote, false},
      {"plugin:Event|listen", "main", Own, false},
      {"plugin:event|listen ", "main", Own, false},
      // windows are shown, hidden, moved and closed only through the launcher's own commands
      {"plugin:window|show", "main", Own, false},
      {"plugin:window|hide", "main", Own, false},
      {"plugin:window|set_focus", "quick-panel", Own, false},
      {"plugin:window|close", "main", Own, false},
      {"plugin:window|set_size", "main", Own, false},
      {"plugin:window|start_dragging", "main", Own, false},
      {"plugin:webview|create_webview_window", "main", Own, false},
      // no plug-in command is granted
      {"plugin:updater|check", "main", Own, false},
      {"plugin:global-shortcut|register", "main", Own, false},
      {"plugin:dialog|message", "main", Own, false},
      {"plugin:opener|open_url", "main", Own, false},
      {"plugin:deep-link|register", "main", Own, false},
      // the launcher's own commands: any window, own pages only
      {"platform_show_window", "main", Own, true},
      {"platform_list_installed_apps", "quick-panel", Own, true},
      {"platform_hide_window", "some-other-window", Own, true},
      {"platform_show_window", "main", Remote, false},
      {"Platform_show_window", "main", Own, false},
  };
  for (const auto& c : cases) {
    auto r = check_command(table, c.command, c.window, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " from " << c.window;
    // The error may only be read when the call was refused, hence the guard.
    if (!r) {
      EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

TEST(PermissionCheckTest, PageOriginComesFromTheInterfaceScheme) {
  struct Case {
    std::string_view uri;
    PageOrigin origin;
  };
  for (auto c :
       {Case{"orvane-ui://app/index.html", PageOrigin::Own},
        Case{"orvane-ui://app/index.html#/palette", PageOrigin::Own}, Case{"ORVANE-UI://app/", PageOrigin::Own},
        Case{"orvane://auth", PageOrigin::Remote}, Case{"orvane-ui:", PageOrigin::Remote},
        Case{"orvane-uix://app/", PageOrigin::Remote}, Case{"https://orvane-ui.example/", PageOrigin::Remote},
        Case{"about:blank", PageOrigin::Remote}, Case{"", PageOrigin::Remote}}) {
    EXPECT_EQ(page_origin(c.uri), c.origin) << c.uri;
  }
}

TEST(CapabilityResolutionTest, DenyWinsAndUnknownPermissionsFail) {
  PermissionCatalogue catalogue = permission_catalogue();
  // An extra catalogue entry that mixes an allow set with a deny, so both are reached through
  // includes rather than named by the capability itself.
  catalogue["narrow"] = Permission{{}, {}, {"core:window:default", "core:window:deny-title"}};
  // The second capability is not local and names another window, which keeps its grant apart from
  // the first one's.
  const std::vector<Capability> caps = {
      {"narrow", true, {"main"}, {}, {"narrow"}},
      {"events", false, {"tool"}, {}, {"core:event:allow-emit"}},
  };
  auto table = resolve_capabilities(catalogue, caps);
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE(table->contains("plugin:window|title"));
  EXPECT_TRUE(table->contains("plugin:window|theme"));
  // The window default set has 28 commands; denying title leaves 27, and emit from the second
  // capability brings the total back to 28.
  EXPECT_EQ(table->size(), 28u);  // 27 window commands and event emit
  // Passes from a remote page because the "events" capability sets local to false; the label
  // "tool" still has to match.
  EXPECT_TRUE(check_command(*table, "plugin:event|emit", "tool", PageOrigin::Remote));

  // The area exists but the command does not, so the identifier is missing from the catalogue, and
  // the message must name it.
  const std::vector<Capability> bad = {{"bad", true, {"main"}, {}, {"core:window:allow-teleport"}}};
  auto failed = resolve_capabilities(catalogue, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "E-SYS-002");
  EXPECT_NE(failed.error().message.find("core:window:allow-teleport"), std::string::npos);
}

}  // namespace
}  // namespace orvane::config
