// The tray icon: GtkStatusIcon where an XEmbed system tray runs (it reports every click and
// the icon's rectangle), else a status notifier item through libayatana-appindicator where a
// status notifier host runs (the desktop shows the menu; no clicks or rectangle are
// reported), else GtkStatusIcon again, which shows itself once a tray appears.
#include <libayatana-appindicator/app-indicator.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_internal.h"
#include "platform/linux/gtk_tray_clicks.h"

namespace orvane::platform::gtk {
namespace {

Result<GdkPixbuf*> pixbuf_of(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != std::size_t(image.width) * std::size_t(image.height) * 4) {
    return fail(codes::kBadArgument, fmt::format("tray icon: {} bytes do not make a {}x{} RGBA image",
                                                 image.pixels.size(), image.width, image.height));
  }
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
  auto handler = owner->on_menu;
  try {
    handler(id);
  } catch (const std::exception& e) {
    log("error", "shell", fmt::format("tray menu handler failed: {}", e.what()));
  }
}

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
  g_object_ref_sink(menu);
  fill_menu(GTK_MENU_SHELL(menu), items, owner);
  gtk_widget_show_all(menu);
  return menu;
}

// New items in the same menu: the status notifier code keeps using the menu object it was
// given (replacing it and destroying the old one crashes it), so the menu itself stays.
void refill_menu(GtkWidget* menu, const std::vector<TrayMenuItem>& items, MenuOwner* owner) {
  gtk_container_foreach(
      GTK_CONTAINER(menu), [](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  fill_menu(GTK_MENU_SHELL(menu), items, owner);
  gtk_widget_show_all(menu);
}

void drop_menu(GtkWidget*& menu) {
  if (menu == nullptr) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  menu = nullptr;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIconTray final : public TrayIcon {
 public:
  StatusIconTray(TraySpec spec, GdkPixbuf* pixbuf) : spec_(std::move(spec)) {
    owner_.on_menu = spec_.on_menu;
    // No gtk_status_icon_set_name: once a tray has taken the icon, naming it makes GTK hide,
    // unrealize and show it again, and the tray's second embedding trips GDK's
    // "gdk_window_thaw_toplevel_updates" assertion. The icon's window keeps the program's class.
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    gtk_status_icon_set_title(icon_, spec_.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    menu_ = build_menu(spec_.menu, &owner_);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~StatusIconTray() override {
    g_signal_handlers_disconnect_by_data(icon_, this);
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    drop_menu(menu_);
  }

  Status set_icon(const RgbaImage& icon) override {
    auto pixbuf = pixbuf_of(icon);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    gtk_status_icon_set_from_pixbuf(icon_, *pixbuf);
    g_object_unref(*pixbuf);
    return {};
  }

  Status set_tooltip(std::string_view text) override {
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
      case GDK_BUTTON_PRESS: kind = ButtonEvent::press; break;
      case GDK_2BUTTON_PRESS: kind = ButtonEvent::double_press; break;
      case GDK_3BUTTON_PRESS: kind = ButtonEvent::triple_press; break;
      case GDK_BUTTON_RELEASE: kind = ButtonEvent::release; break;
      default: return FALSE;
    }
    const auto click = self->clicks_.read(kind, event->button);
    if (!click) return event->button <= 3;
    TrayIconEvent report;
    report.click = *click;
    report.icon_rect = self->icon_rect();
    self->report(report);
    const bool menu_click =
        report.click == TrayClick::right || (report.click == TrayClick::left && self->spec_.menu_on_left_click);
    if (menu_click) self->popup(event->button, event->time);
    return TRUE;
  }

  void report(const TrayIconEvent& event) {
    if (!spec_.on_icon) return;
    auto handler = spec_.on_icon;
    try {
      handler(event);
    } catch (const std::exception& e) {
      log("error", "shell", fmt::format("tray icon handler failed: {}", e.what()));
    }
  }

  static void on_popup_menu(GtkStatusIcon*, guint button, guint time, gpointer data) {
    static_cast<StatusIconTray*>(data)->popup(button, time);
  }

  TraySpec spec_;
  MenuOwner owner_;
  TrayClickReader clicks_;
  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class IndicatorTray final : public TrayIcon {
 public:
  static Result<std::unique_ptr<IndicatorTray>> make(TraySpec spec, GdkPixbuf* pixbuf) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("orvane-tray-XXXXXX", &error);
    if (dir == nullptr) {
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail(codes::kSystem, "tray icon folder: " + why);
    }
    auto tray = std::unique_ptr<IndicatorTray>(new IndicatorTray(std::move(spec), dir));
    g_free(dir);
    auto name = tray->write_icon(pixbuf);
    if (!name) return std::unexpected(name.error());
    tray->indicator_ = app_indicator_new_with_path(tray->spec_.id.c_str(), name->c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS, tray->dir_.c_str());
    app_indicator_set_title(tray->indicator_, tray->spec_.tooltip.c_str());
    tray->menu_ = build_menu(tray->spec_.menu, &tray->owner_);
    app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
    app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
  }

  ~IndicatorTray() override {
    if (indicator_ != nullptr) {
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    drop_menu(menu_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Status set_icon(const RgbaImage& icon) override {
    auto pixbuf = pixbuf_of(icon);
    if (!pixbuf) return std::unexpected(pixbuf.error());
    auto name = write_icon(*pixbuf);
    g_object_unref(*pixbuf);
    if (!name) return std::unexpected(name.error());
    app_indicator_set_icon_full(indicator_, name->c_str(), spec_.tooltip.c_str());
    return {};
  }

  Status set_tooltip(std::string_view text) override {
    spec_.tooltip = std::string(text);
    app_indicator_set_title(indicator_, spec_.tooltip.c_str());
    return {};
  }

  Status set_menu(std::vector<TrayMenuItem> menu) override {
    spec_.menu = std::move(menu);
    refill_menu(menu_, spec_.menu, &owner_);
    return {};
  }

  Status set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }

 private:
  IndicatorTray(TraySpec spec, const char* dir) : spec_(std::move(spec)), dir_(dir) { owner_.on_menu = spec_.on_menu; }

  // Each picture gets a new name: the desktop keeps icons by name.
  Result<std::string> write_icon(GdkPixbuf* pixbuf) {
    const std::string name = fmt::format("icon-{}", ++icon_count_);
    const std::string path = fmt::format("{}/{}.png", dir_, name);
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) {
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail(codes::kSystem, "tray icon: " + why);
    }
    if (!current_icon_.empty()) std::remove(current_icon_.c_str());
    current_icon_ = path;
    return name;
  }

  TraySpec spec_;
  MenuOwner owner_;
  std::string dir_;
  std::string current_icon_;
  unsigned icon_count_ = 0;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

// Whether a status notifier host listens on the session bus.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> make_tray_icon(TraySpec spec) {
  auto pixbuf = pixbuf_of(spec.icon);
  if (!pixbuf) return std::unexpected(pixbuf.error());
  std::unique_ptr<TrayIcon> tray;
  // With neither kind of tray the status icon waits for one; the notifier library would fall
  // back to a status icon of its own, whose code reads past the icon search path.
  if (xembed_tray_present() || !status_notifier_host_present()) {
    tray = std::make_unique<StatusIconTray>(std::move(spec), *pixbuf);
  } else {
    auto indicator = IndicatorTray::make(std::move(spec), *pixbuf);
    if (!indicator) {
      g_object_unref(*pixbuf);
      return std::unexpected(indicator.error());
    }
    tray = std::move(*indicator);
  }
  g_object_unref(*pixbuf);
  return tray;
}

}  // namespace orvane::platform::gtk
