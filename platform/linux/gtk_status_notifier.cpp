// The tray icon as a status notifier item on the session bus, for desktops whose tray is a
// status notifier host (the GNOME extension, KDE, and others) rather than an XEmbed tray. The
// item answers Activate (a left click: the quick panel) and SecondaryActivate (a middle click),
// publishes its picture, tooltip and status, and exports its menu over the dbusmenu protocol,
// which the host draws. It registers with the host's watcher whenever one appears, so a host
// that restarts (or starts after us) shows it again.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_internal.h"

namespace orvane::platform::gtk {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Every property is read-only, so the vtable in export_item has no setter. Each property named
// here needs a branch in on_get_property, and each signal name passed to signal() is declared
// here.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The picture as the protocol carries it: 32-bit ARGB pixels, each in network byte order.
GVariant* pixmap_of(const RgbaImage& image) {
  // A picture whose byte count does not match its size, or with no area, gives an empty array
  // instead of an error. A 2x2 picture must have 16 bytes. The sides are widened to size_t before
  // they are multiplied, so a large picture cannot overflow an int.
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  if (image.width > 0 && image.height > 0 &&
      image.pixels.size() == std::size_t(image.width) * std::size_t(image.height) * 4) {
    std::vector<std::uint8_t> argb(image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      // Alpha moves from the last byte to the first: the RGBA bytes 10, 20, 30, 255 become 255,
      // 10, 20, 30. Writing bytes rather than 32-bit words gives the same order on any processor.
      argb[i] = image.pixels[i + 3];
      argb[i + 1] = image.pixels[i];
      argb[i + 2] = image.pixels[i + 1];
      argb[i + 3] = image.pixels[i + 2];
    }
    // The fixed array copies the bytes, so the local vector may go once the value is built.
    g_variant_builder_add_value(
        &pixmaps, g_variant_new("(ii@ay)", image.width, image.height,
                                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
  }
  return g_variant_builder_end(&pixmaps);
}

// The element type has to be given, as an array without children has nothing to infer it from.
GVariant* no_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Hosts read "_" as the mark of a mnemonic; our labels have none.
std::string menu_label(std::string_view label) {
  // Doubling the mark makes it literal: "my_file" goes out as "my__file".
  std::string out;
  for (char ch : label) {
    out += ch;
    if (ch == '_') out += '_';
  }
  return out;
}

// spec_ holds what the host sees. The setters store the new value there first and then emit a
// signal, and on_get_property answers from spec_ when the host reads again. The D-Bus and menu
// callbacks carry a plain pointer to this object, so it must stay at one address while they are
// connected.
class StatusNotifierTray final : public TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> make(TraySpec spec) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return fail(codes::kSystem, "status notifier: " + take_message(error));
    // The tray takes over the bus reference and exists before anything is exported, so if
    // export_item fails halfway the destructor releases just what was acquired.
    auto tray = std::unique_ptr<StatusNotifierTray>(new StatusNotifierTray(std::move(spec), bus));
    if (auto exported = tray->export_item(); !exported) return std::unexpected(exported.error());
    return std::unique_ptr<TrayIcon>(std::move(tray));
  }

  ~StatusNotifierTray() override {
    // An id of 0 or a null pointer marks a step that export_item did not reach. The watch and the
    // name go first, as their callbacks use this object; the connection goes last, as the calls
    // before it need it.
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (own_id_ != 0) g_bus_unown_name(own_id_);
    if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
    if (menu_ != nullptr) g_object_unref(menu_);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  Status set_icon(const RgbaImage& icon) override {
    // The picture is not checked here: one of a wrong size is published as no picture, and the
    // call still succeeds.
    spec_.icon = icon;
    signal("NewIcon");
    return {};
  }

  Status set_tooltip(std::string_view text) override {
    spec_.tooltip = std::string(text);
    // Title and ToolTip are both made from this text, so the host has to be told about both.
    signal("NewTitle");
    signal("NewToolTip");
    return {};
  }

  Status set_menu(std::vector<TrayMenuItem> menu) override {
    spec_.menu = std::move(menu);
    publish_menu();
    return {};
  }

  Status set_visible(bool visible) override {
    visible_ = visible;
    // Unlike the other signals this one carries the new value. The item stays registered while
    // hidden; only its status changes.
    signal("NewStatus", g_variant_new("(s)", status()));
    return {};
  }

 private:
  StatusNotifierTray(TraySpec spec, GDBusConnection* bus) : spec_(std::move(spec)), bus_(bus) {}

  // Frees the error but clears only its own copy of the pointer, so a caller must not touch the
  // error afterwards. A null error gives "unknown error".
  static std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }

  const char* status() const { return visible_ ? "Active" : "Passive"; }

  // The order matters: the object and its menu are on the bus before the name is requested and the
  // watcher is told, so a host that reacts at once finds properties and a menu to read.
  Status export_item() {
    GError* error = nullptr;
    // The parsed description is kept in info_ because the registration below uses the interface
    // inside it; the destructor frees it after the object is unregistered.
    info_ = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (info_ == nullptr) return fail(codes::kSystem, "status notifier: " + take_message(error));
    static const GDBusInterfaceVTable vtable{&on_method, &on_get_property, nullptr, {}};
    object_id_ =
        g_dbus_connection_register_object(bus_, kItemPath, info_->interfaces[0], &vtable, this, nullptr, &error);
    if (object_id_ == 0) return fail(codes::kSystem, "status notifier: " + take_message(error));
    menu_ = dbusmenu_server_new(kMenuPath);
    publish_menu();
    // A name of our own, as the protocol asks: "org.kde.StatusNotifierItem-<pid>-<n>".
    static std::atomic<unsigned> count{0};
    // The counter is shared by all trays of the process, so a second one gets its own name: with
    // pid 4242 the first ends in "-4242-1" and the next in "-4242-2".
    name_ = fmt::format("{}-{}-{}", kItemInterface, ::getpid(), ++count);
    own_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, &on_name_acquired, nullptr,
                                           this, nullptr);
    // The watch reports the present state too, so a watcher that already runs leads to
    // on_watcher_appeared without a separate query.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &on_watcher_appeared,
                                               &on_watcher_vanished, this, nullptr);
    return {};
  }

  // Registers with the watcher once both our name and a watcher are there; again whenever a
  // watcher appears.
  void register_with_watcher() {
    // The name and the watcher are reported by separate callbacks in either order, and each calls
    // here; the later one gets past this test. After a watcher restarts, name_owned_ is still
    // true, so its appearance alone registers the item again.
    if (!name_owned_ || !watcher_present_) return;
    // The call does not block the main loop. The reply handler gets no pointer to the tray, so a
    // reply that arrives after the tray is gone touches nothing of it.
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           &on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A refused registration is only logged; the next watcher to appear brings another try.
    if (reply == nullptr) {
      log("warn", "shell", "status notifier registration: " + take_message(error));
      return;
    }
    g_variant_unref(reply);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    self->name_owned_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    self->watcher_present_ = true;
    self->register_with_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    // Holds back registration until a watcher appears again.
    static_cast<StatusNotifierTray*>(data)->watcher_present_ = false;
  }

  void signal(const char* name, GVariant* args = nullptr) {
    // No destination means a broadcast to whoever listens on the bus. The connection consumes a
    // floating `args`, so callers pass a fresh value and do not free it.
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, name, args, nullptr);
  }

  // The menu as a new tree of dbusmenu items; the host is told that the layout changed.
  void publish_menu() {
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    fill(root, spec_.menu);
    // The server takes its own reference to the root, so ours is dropped right after. Replacing
    // the root lets go of the previous tree.
    dbusmenu_server_set_root(menu_, root);
    g_object_unref(root);
  }

  // Calls itself for submenus. An item with a submenu only opens it: its id is not attached and it
  // reports no activation. An item with neither submenu nor id is shown but reports nothing
  // either.
  void fill(DbusmenuMenuitem* parent, const std::vector<TrayMenuItem>& items) {
    for (const auto& item : items) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      if (item.separator) {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(item.label).c_str());
        dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
        // Without a value the item has no check mark at all, which differs from an unchecked one.
        if (item.checked.has_value()) {
          dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
          dbusmenu_menuitem_property_set_int(
              entry, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
              *item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        }
        if (!item.submenu.empty()) {
          dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                         DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
          fill(entry, item.submenu);
        } else if (!item.id.empty()) {
          // The entry owns a copy of the id, freed along with it, so it does not depend on the
          // strings in spec_.menu, which set_menu replaces.
          g_object_set_data_full(G_OBJECT(entry), "orvane-item-id", g_strdup(item.id.c_str()), g_free);
          g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
        }
      }
      dbusmenu_menuitem_child_append(parent, entry);
      // The parent holds its own reference from here on.
      g_object_unref(entry);
    }
  }

  static void on_item_activated(DbusmenuMenuitem* entry, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "orvane-item-id"));
    if (id == nullptr || !self->spec_.on_menu) return;
    // The handler and the id are copied into the call, because the handler may set a new menu and
    // so free this entry and its id while it runs.
    call_tray_handler([handler = self->spec_.on_menu, item = std::string(id)] { handler(item); }, "tray menu");
  }

  // A click as the host reports it: the point it gives (none when it gives 0, 0) stands for
  // the icon's place.
  void click(TrayClick kind, int x, int y) {
    if (!spec_.on_icon) return;
    TrayIconEvent event;
    event.click = kind;
    // A host that gives 1200, 8 yields the rectangle {1200, 8, 0, 0}: a place without a size.
    if (x != 0 || y != 0) event.icon_rect = std::array<double, 4>{double(x), double(y), 0.0, 0.0};
    call_tray_handler([handler = spec_.on_icon, event] { handler(event); }, "tray icon");
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string_view name(method);
    if (name == "Activate" || name == "SecondaryActivate") {
      gint32 x = 0;
      gint32 y = 0;
      g_variant_get(parameters, "(ii)", &x, &y);
      // Answer first: the host waits for it, and the panel's window work may take a while.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->click(name == "Activate" ? TrayClick::left : TrayClick::middle, x, y);
      return;
    }
    // The host draws the menu itself (ContextMenu comes only from hosts that do not); scrolling
    // and activation tokens have no use here.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string_view name(property);
    const std::string& tip = self->spec_.tooltip;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->spec_.id.c_str());
    // The whole text, line breaks included; ToolTip below splits it.
    if (name == "Title") return g_variant_new_string(tip.c_str());
    if (name == "Status") return g_variant_new_string(self->status());
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmap_of(self->spec_.icon);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmap();
    if (name == "IconName" || name == "IconThemePath" || name == "OverlayIconName" || name == "AttentionIconName" ||
        name == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (name == "ToolTip") {
      // The first line as the tooltip's title, the others as its text.
      const std::size_t cut = tip.find('\n');
      // "Sync\n3 files\n1 error" gives the title "Sync" and the text "3 files\n1 error". Without a
      // line break `cut` is npos, so substr takes the whole text as the title and the body stays
      // empty.
      const std::string title = tip.substr(0, cut);
      const std::string body = cut == std::string::npos ? std::string() : tip.substr(cut + 1);
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), title.c_str(), body.c_str());
    }
    // False tells the host that a left click should come as Activate instead of opening the menu.
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  TraySpec spec_;
  // A reference owned by this object, taken over from make().
  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  DbusmenuServer* menu_ = nullptr;
  std::string name_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  bool visible_ = true;
};

}  // namespace

// Asks the bus daemon whether the watcher's name has an owner. No session bus, an error or no
// answer within 1000 ms all count as no host. The call blocks its caller, hence the short limit.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

Result<std::unique_ptr<TrayIcon>> make_status_notifier_tray(TraySpec spec) {
  return StatusNotifierTray::make(std::move(spec));
}

}  // namespace orvane::platform::gtk
