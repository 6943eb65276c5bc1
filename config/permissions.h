// Interface permissions: the resolved table of shell commands the interface may call, and the
// check applied to every call; the table is immutable, so any thread may check against it.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace orvane::config {

// Where the calling page was loaded from: one of the program's own embedded pages, or
// anything else (a remote address, a data or blank page).
enum class PageOrigin { Own, Remote };

// The URI scheme under which the shell serves the embedded interface.
inline constexpr std::string_view kInterfaceScheme = "orvane-ui";

// Own for an address of the interface scheme ("orvane-ui://..."; the scheme compared without
// regard to letter case), Remote for every other address.
PageOrigin page_origin(std::string_view page_uri);

// Who may call one command: own pages only when `local`, in windows whose label is one of
// `windows` (exact names) or web views named in `webviews`.
struct PermissionGrant {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;

  bool operator==(const PermissionGrant&) const = default;
};

// Full command name ("plugin:event|listen") -> its grants, ordered by name.
using PermissionTable = std::map<std::string, std::vector<PermissionGrant>, std::less<>>;

// One permission of the catalogue: the commands it allows and denies, and the permissions it
// stands for (a default set names the allow permissions of its commands).
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> includes;
};

// Permission identifier ("core:window:allow-title", "core:window:default", "core:default",
// "dialog:default") -> permission.
using PermissionCatalogue = std::map<std::string, Permission, std::less<>>;

// A set of permissions granted to some windows.
struct Capability {
  std::string identifier;
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

// Every permission that the shell's core areas (app, event, image, menu, path, resources, tray,
// webview, window) and its plug-ins (deep-link, dialog, global-shortcut, opener, updater)
// define: per area a default set, and an allow and a deny permission per command.
PermissionCatalogue permission_catalogue();

// The interface's one capability: the core default sets for the windows "main" and
// "quick-panel", own pages only.
Capability interface_capability();

// Turns capabilities into the table: every command that a capability's permissions allow and
// none of them denies, with that capability's grant. "E-SYS-002" for a permission the
// catalogue does not know.
Result<PermissionTable> resolve_capabilities(const PermissionCatalogue& catalogue,
                                             std::span<const Capability> capabilities);

// The text with which a refused call fails: "Command <name> not allowed by ACL".
std::string acl_refusal(std::string_view command);

// Whether a page may invoke a command. The launcher's own commands ("platform_...") are open
// to the program's own pages in any window and need no entry in the table; every other
// command needs a grant that matches the window label and the page origin. Refused calls
// carry the text of `acl_refusal`.
std::expected<void, std::string> check_command(const PermissionTable& table, std::string_view command,
                                               std::string_view window_label, PageOrigin origin);

}  // namespace orvane::config
