// The tray icon: GtkStatusIcon where an XEmbed system tray runs (it reports every click and
// the icon's rectangle), else a status notifier item where a status notifier host runs
// (gtk_status_notifier.cpp: the host reports clicks and draws the menu), else GtkStatusIcon
// again, which shows itself once a tray appears.
#include <array>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_internal.h"
#include "platform/linux/gtk_tray_clicks.h"

namespace orvane::platform::gtk {
namespace {

// Fails unless the bytes fill the picture exactly: 16x16 needs 1024. On success the caller owns
// the pixbuf and must unref it.
Result<GdkPixbuf*> pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * 4) {
    return fail(codes::kBadArgument, fmt::format("tray icon: {} bytes do not make a {}x{} RGBA image",
                                                 image.pixels.size(), image.width, image.height));
  }
  // The bytes are copied, and the pixbuf keeps its own reference to that copy, so it does not
  // depend on `image` after the return. Rows follow each other without padding, hence the row
  // length of width * 4.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Menus call back with the item's id; the owner outlives its menus.
struct MenuOwner {
  std::function<void(const std::string&)> on_menu;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* owner = static_cast<MenuOwner*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-item-id"));
  if (id == nullptr || !owner->on_menu) return;
  // Copies of the handler and the id go into the call, since a handler that sets a new menu
  // destroys this item, and its id with it, through refill_menu.
  call_tray_handler([handler = owner->on_menu, item = std::string(id)] { handler(item); }, "tray menu");
}

// Appends to whatever the shell already holds and calls itself for submenus. As in the status
// notifier's menu, an item with a submenu is not connected even if it has an id. The items keep
// the `owner` pointer, so it must stay valid as long as they do.
void fill_menu(GtkMenuShell* shell, const std::vector<TrayMenuItem>& items, MenuOwner* owner) {
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else if (item.checked.has_value()) {
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      if (!item.submenu.empty()) {
        GtkWidget* sub = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(sub), item.submenu, owner);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
      } else if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(widget), "orvane-item-id", g_strdup(item.id.c_str()), g_free);
        // Connected after the check state is set, so building the menu reports nothing.
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), owner);
      }
    }
    gtk_menu_shell_append(shell, widget);
  }
}

GtkWidget* build_menu(const std::vector<TrayMenuItem>& items, MenuOwner* owner) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu has only a floating reference; this makes it a real one of ours, which drop_menu
  // gives back.
  g_object_ref_sink(menu);
  fill_menu(GTK_MENU_SHELL(menu), items, owner);
  // New widgets start hidden. For a GtkMenu this shows the items and their submenus, not the menu
  // itself, which waits for popup().
  gtk_widget_show_all(menu);
  return menu;
}

// New items in the same menu, which the status icon keeps.
void refill_menu(GtkWidget* menu, const std::vector<TrayMenuItem>& items, MenuOwner* owner) {
  gtk_container_foreach(
      GTK_CONTAINER(menu), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  fill_menu(GTK_MENU_SHELL(menu), items, owner);
  gtk_widget_show_all(menu);
}

// Takes the pointer by reference to null it, so a second call does nothing. Destroying takes the
// menu apart, and the unref then releases the reference from build_menu.
void drop_menu(GtkWidget*& menu) {
  if (menu == nullptr) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  menu = nullptr;
}

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3; the pair of macros silences the
// warnings for this class only.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayIcon {
 public:
  StatusIconTray(TraySpec spec, GdkPixbuf* pixbuf) : spec_(std::move(spec)) {
    // The menu items point at owner_, not at spec_, so it is filled before the menu is built and,
    // as a member, keeps its address until the destructor has dropped the menu.
    owner_.on_menu = spec_.on_menu;
    // No gtk_status_icon_set_name: once a tray has taken the icon, naming it makes GTK hide,
    // unrealize and show it again, and the tray's second embedding trips GDK's
    // "gdk_window_thaw_toplevel_updates" assertion. The icon's window keeps the program's class.
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    menu_ = build_menu(spec_.menu, &owner_);
    // Presses and releases share one handler, which tells them apart by the event type. The menu
    // already exists here, as the handlers open it.
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIconTray() override {
    // Disconnecting first keeps hiding and releasing the icon from calling back into an object
    // that is being torn down.
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    drop_menu(menu_);
  }

  Status set_icon(const RgbaImage& icon) override {
    auto pixbuf = pixbuf_of(icon);
    // A bad picture leaves the present icon in place.
    if (!pixbuf) return std::unexpected(pixbuf.error());
    gtk_status_icon_set_from_pixbuf(icon_, *pixbuf);
    g_object_unref(*pixbuf);
    return {};
  }

  Status set_tooltip(std::string_view text) override {
    // A string_view need not end in a zero byte, which GTK requires.
    const std::string t(text);
    gtk_status_icon_set_tooltip_text(icon_, t.c_str());
    gtk_status_icon_set_title(icon_, t.c_str());
    return {};
  }

  Status set_menu(std::vector<TrayMenuItem> menu) override {
    spec_.menu = std::move(menu);
    refill_menu(menu_, spec_.menu, &owner_);
    return {};
  }

  Status set_visible(bool visible) override {
    gtk_status_icon_set_visible(icon_, visible);
    return {};
  }

 private:
  // GTK gives the area in scaled units, and the result is in device pixels: on a monitor of scale
  // 2, an icon at 960, 0 of 24x24 is reported as 1920, 0 and 48x48. Without a screen or monitor
  // the scale stays 1, and without a geometry there is no rectangle.
  std::optional<std::array<double, 4>> icon_rect() const {
    GdkScreen* screen = nullptr;
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon_, &screen, &area, nullptr)) return std::nullopt;
    int scale = 1;
    if (GdkDisplay* display = screen != nullptr ? gdk_screen_get_display(screen) : nullptr) {
      if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, area.x, area.y)) {
        scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
      }
    }
    return std::array<double, 4>{double(area.x) * scale, double(area.y) * scale, double(area.width) * scale,
                                 double(area.height) * scale};
  }

  void popup(guint button, guint32 time) {
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
  }

  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    ButtonEvent kind = ButtonEvent::press;
    switch (event->type) {
      case GDK_BUTTON_PRESS:
        kind = ButtonEvent::press;
        break;
      case GDK_2BUTTON_PRESS:
        kind = ButtonEvent::double_press;
        break;
      case GDK_3BUTTON_PRESS:
        kind = ButtonEvent::triple_press;
        break;
      case GDK_BUTTON_RELEASE:
        kind = ButtonEvent::release;
        break;
      default:
        return FALSE;
    }
    const auto click = self->clicks_.read(kind, event->button);
    // No click yet, as on a left press or the release after a double-click. Buttons 1 to 3 are
    // still claimed, while others, such as 8, are left to GTK.
    if (!click) return event->button <= 3;
    TrayIconEvent report;
    report.click = *click;
    report.icon_rect = self->icon_rect();
    self->report(report);
    // The click is reported before its menu opens. A double or middle click opens none, and a left
    // one does only if the spec asks for it.
    const bool menu_click =
        report.click == TrayClick::right || (report.click == TrayClick::left && self->spec_.menu_on_left_click);
    if (menu_click) self->popup(event->button, event->time);
    // Claiming the event matters for the right button: otherwise GTK would emit popup-menu for the
    // same press and open the menu a second time.
    return TRUE;
  }

  void report(const TrayIconEvent& event) {
    if (spec_.on_icon) call_tray_handler([handler = spec_.on_icon, event] { handler(event); }, "tray icon");
  }

  // Serves requests that do not pass through on_button, such as the menu key.
  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
    static_cast<StatusIconTray*>(data)->popup(button, time);
  }

  TraySpec spec_;
  MenuOwner owner_;
  // Lives as long as the icon, because a click is recognised from a press and a later release.
  TrayClickReader clicks_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace

// Runs the handler at once, on the caller's stack. GTK and GLib call the signal handlers from C
// code, which an exception must not cross, so it is logged here and the event counts as handled.
void call_tray_handler(const std::function<void()>& call, std::string_view what) {
  try {
    call();
  } catch (const std::exception& e) {
    log("error", "shell", fmt::format("{} handler failed: {}", what, e.what()));
  }
}

Result<std::unique_ptr<TrayIcon>> make_tray_icon(TraySpec spec) {
  // With neither kind of tray the status icon waits for one.
  if (!xembed_tray_present() && status_notifier_host_present()) return make_status_notifier_tray(std::move(spec));
  auto pixbuf = pixbuf_of(spec.icon);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  std::unique_ptr<TrayIcon> tray = std::make_unique<StatusIconTray>(std::move(spec), *pixbuf);
  // The status icon holds its own reference by now.
  g_object_unref(*pixbuf);
  return tray;
}

}  // namespace orvane::platform::gtk
