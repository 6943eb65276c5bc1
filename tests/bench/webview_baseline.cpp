// The floor under the launcher's start-up and memory figures: a bare GTK window of the main
// window's size with one web view, set up as the launcher sets up its own (no GL, small caches,
// no script compilers in its page processes). Without arguments it shows one line of text.
// Given a folder (the floor page that tests/bench/run builds from ui/bench/floor: the
// interface's libraries alone), it serves that folder from its own URI scheme, as the launcher
// serves its interface, and shows its index.html. It prints "page loaded" once the page has
// loaded, and "first page drawn" once the page has put an element into #root and two animation
// frames have passed, as the launcher logs it, then stays idle until it is ended (SIGTERM). With
// --hidden first, the window is never shown, as the launcher's with --background, and only
// "page loaded" comes. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/launcher_process.h"
#include "platform/linux/webview_first_draw.h"

namespace {

constexpr char kScheme[] = "orvane-floor";
constexpr char kPage[] = "<!doctype html><html><body><div id=\"root\"><p>orvane</p></div></body></html>";

const char* content_type(const std::string& path) {
  auto ends = [&](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  return "application/octet-stream";
}

// Answers "orvane-floor://page/<path>" with <folder>/<path>; the folder's files are trusted.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer folder) {
  const std::string path = std::string(static_cast<const char*>(folder)) + webkit_uri_scheme_request_get_path(request);
  gchar* body = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (path.find("..") != std::string::npos || !g_file_get_contents(path.c_str(), &body, &size, &error)) {
    if (error == nullptr) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
}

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
  std::puts("page loaded");
  std::fflush(stdout);
  webkit_web_view_call_async_javascript_function(view, orvane::platform::gtk::kFirstDrawScript.data(),
                                                 static_cast<gssize>(orvane::platform::gtk::kFirstDrawScript.size()),
                                                 nullptr, "baseline", nullptr, nullptr, on_drawn, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // Its page processes take it from this environment, as the launcher's do.
  ::setenv(std::string(orvane::platform::kWebEngineJitVar).c_str(), "false", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("webview baseline: cannot open the display\n", stderr);
    return 1;
  }
  const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
  const int first_arg = hidden ? 2 : 1;
  const char* folder = argc > first_arg ? argv[first_arg] : nullptr;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (folder != nullptr) {
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, const_cast<char*>(folder), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
  }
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
  if (folder != nullptr) {
    webkit_web_view_load_uri(view, (std::string(kScheme) + "://page/index.html").c_str());
  } else {
    webkit_web_view_load_html(view, kPage, "about:blank");
  }
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(view));
  } else {
    gtk_widget_show_all(window);
  }
  gtk_main();
  g_object_unref(context);
  return 0;
}
