// The floor under the launcher's start-up and memory figures: a bare GTK window of the main
// window's size with one web view, set up as the launcher sets up its own (no GL, small
// caches), showing one line of text. It prints "first page drawn" once two animation frames
// have passed after the page loaded, then stays idle until it is ended (SIGTERM). Main thread
// only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr char kPage[] = "<!doctype html><html><body><div id=\"root\">orvane</div></body></html>";
constexpr char kTwoFrames[] =
    "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));"
    "return true;";

void on_drawn(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::fprintf(stderr, "webview baseline: %s\n", error != nullptr ? error->message : "no answer");
    g_clear_error(&error);
    return;
  }
  g_object_unref(value);
  std::puts("first page drawn");
  std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, "baseline", nullptr, nullptr, on_drawn,
                                                 nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("webview baseline: cannot open the display\n", stderr);
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(context);
  return 0;
}
