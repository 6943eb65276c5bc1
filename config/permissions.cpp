/*
 * Builds a catalogue of named permissions from static command lists, flattens capabilities into a
 * table from command name to grants, and checks single calls against that table. Data flows one
 * way: areas become catalogue entries, resolve_capabilities follows their includes, and
 * check_command only looks up the result. Both ends depend on command_name's spelling, since the
 * lookup compares whole strings.
 */
#include "config/permissions.h"
#include "core/error_codes.h"

#include <algorithm>
#include <set>

namespace orvane::config {

namespace {

// One area of commands: those in its default set, and those it defines besides.
struct Area {
  std::string_view name;
  std::vector<std::string_view> defaults;
  // Commands listed here still get allow and deny permissions, but the area's default set does not
  // include them, so a capability has to name them explicitly.
  std::vector<std::string_view> others;
};

const std::vector<Area>& core_areas() {
  static const std::vector<Area> areas = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "version", "shell_version"},
       {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview_window"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {"create", "show", "hide", "set_focus", "set_position", "set_size", "minimize", "maximize", "start_dragging",
        "close"}},
  };
  return areas;
}

// The plug-ins' commands; their default sets are part of the catalogue, never of a grant.
const std::vector<Area>& plugin_areas() {
  static const std::vector<Area> areas = {
      {"deep-link", {"register", "unregister", "is_registered"}, {}},
      {"dialog", {"message"}, {}},
      {"global-shortcut", {}, {"register", "unregister"}},
      {"opener", {"open_url"}, {}},
      {"updater", {"check"}, {}},
  };
  return areas;
}

std::string command_name(std::string_view area, std::string_view command) {
  return "plugin:" + std::string(area) + "|" + std::string(command);
}

// Registers two permissions per command plus the area's default set. With prefix "core:" and area
// "event", the command "emit" yields "core:event:allow-emit" and "core:event:deny-emit", both
// about "plugin:event|emit". The prefix appears in permission identifiers only, never in the
// command name.
void add_area(PermissionCatalogue& catalogue, std::string_view prefix, const Area& area) {
  const std::string base = std::string(prefix) + std::string(area.name) + ":";
  Permission default_set;
  auto add_command = [&](std::string_view command, bool in_default) {
    const std::string full = command_name(area.name, command);
    catalogue[base + "allow-" + std::string(command)] = Permission{{full}, {}, {}};
    catalogue[base + "deny-" + std::string(command)] = Permission{{}, {full}, {}};
    // The default set refers to allow permissions by identifier instead of copying commands, so
    // resolving it takes one more step through the catalogue.
    if (in_default) default_set.includes.push_back(base + "allow-" + std::string(command));
  };
  for (auto c : area.defaults) add_command(c, true);
  for (auto c : area.others) add_command(c, false);
  catalogue[base + "default"] = std::move(default_set);
}

// A local grant turns away remote pages before the label is looked at; a grant that is not local
// accepts either origin. Labels are compared exactly, and an empty window list matches nothing.
bool matches(const PermissionGrant& grant, std::string_view label, PageOrigin origin) {
  if (grant.local && origin != PageOrigin::Own) return false;
  return std::find(grant.windows.begin(), grant.windows.end(), label) != grant.windows.end();
}

}  // namespace

PageOrigin page_origin(std::string_view page_uri) {
  const std::string_view scheme = kInterfaceScheme;
  // The three extra characters are "://". The scheme has 9, so anything under 12 characters is
  // Remote, and the loop and the substr below cannot run past the end.
  if (page_uri.size() < scheme.size() + 3) return PageOrigin::Remote;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = page_uri[i];
    // Only the page's letters are lowered, and only ASCII ones, so kInterfaceScheme itself must
    // stay in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return PageOrigin::Remote;
  }
  return page_uri.substr(scheme.size(), 3) == "://" ? PageOrigin::Own : PageOrigin::Remote;
}

PermissionCatalogue permission_catalogue() {
  PermissionCatalogue catalogue;
  Permission core_default;
  for (const auto& area : core_areas()) {
    add_area(catalogue, "core:", area);
    core_default.includes.push_back("core:" + std::string(area.name) + ":default");
  }
  catalogue["core:default"] = std::move(core_default);
  // Plug-in identifiers carry no prefix, as in "dialog:default", and their default sets are not
  // added to "core:default".
  for (const auto& area : plugin_areas()) add_area(catalogue, "", area);
  return catalogue;
}

Capability interface_capability() { return Capability{"default", true, {"main", "quick-panel"}, {}, {"core:default"}}; }

// Walks each capability's permissions depth first with an explicit stack, gathering allowed and
// denied commands, then subtracts the denied ones. Granting "core:default" expands to the area
// defaults, those to allow permissions, and those to commands.
Result<PermissionTable> resolve_capabilities(const PermissionCatalogue& catalogue,
                                             std::span<const Capability> capabilities) {
  PermissionTable table;
  for (const auto& cap : capabilities) {
    // These sets start afresh for each capability, so a deny in one does not take away what
    // another grants.
    std::set<std::string, std::less<>> allowed, denied, seen;
    // Filled in reverse because the stack is popped from the back; permissions are thus visited in
    // listed order, which decides which unknown one is reported first.
    std::vector<std::string> pending(cap.permissions.rbegin(), cap.permissions.rend());
    while (!pending.empty()) {
      std::string id = std::move(pending.back());
      pending.pop_back();
      // Skipping identifiers already seen handles duplicates and also ends the walk when
      // permissions include each other in a circle.
      if (!seen.insert(id).second) continue;
      auto it = catalogue.find(id);
      if (it == catalogue.end()) {
        // One unknown identifier fails the whole resolution; the partly filled table is dropped.
        return fail(codes::kBadArgument, "capability " + cap.identifier + ": unknown permission " + id);
      }
      allowed.insert(it->second.allow.begin(), it->second.allow.end());
      denied.insert(it->second.deny.begin(), it->second.deny.end());
      pending.insert(pending.end(), it->second.includes.rbegin(), it->second.includes.rend());
    }
    const PermissionGrant grant{cap.local, cap.windows, cap.webviews};
    for (const auto& command : allowed) {
      // Subtracting after the walk makes deny win wherever it was listed. A command allowed by two
      // capabilities gets two grants, in capability order.
      if (!denied.contains(command)) table[command].push_back(grant);
    }
  }
  return table;
}

std::string acl_refusal(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::expected<void, std::string> check_command(const PermissionTable& table, std::string_view command,
                                               std::string_view window_label, PageOrigin origin) {
  // This prefix is decided before the table is consulted, so a table entry for such a command
  // would have no effect. The comparison respects letter case.
  if (command.starts_with("platform_")) {
    if (origin == PageOrigin::Own) return {};
    return std::unexpected(acl_refusal(command));
  }
  if (auto it = table.find(command); it != table.end()) {
    // One matching grant is enough; the others are not combined with it.
    for (const auto& grant : it->second) {
      if (matches(grant, window_label, origin)) return {};
    }
  }
  return std::unexpected(acl_refusal(command));
}

}  // namespace orvane::config
