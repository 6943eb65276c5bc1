// The web context and its web views: the interface's URI scheme, the navigation policy, the
// injected bridge script, page messages and their answers, WebDriver automation, and the
// timing of the first page drawn.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "config/permissions.h"
#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_internal.h"
#include "platform/linux/webview_bridge.h"
#include "platform/linux/webview_first_draw.h"
#include "platform/linux/webview_scheme.h"

namespace orvane::platform::gtk {

// ---- Answers to the page ----------------------------------------------------------------

struct InvocationReply::State {
  GtkEventLoop::Poster poster;
  std::string command;                        // for the log line of a dropped answer
  WebKitScriptMessageReply* reply = nullptr;  // main thread only
  JSCContext* context = nullptr;              // main thread only
  std::atomic<bool> answered{false};
  std::atomic<bool> forsaken{false};  // never answer: the page keeps waiting

  ~State() {
    WebKitScriptMessageReply* r = forsaken ? nullptr : reply;
    JSCContext* c = context;
    if (r == nullptr && c == nullptr) return;
    auto release = [r, c] {
      if (r != nullptr) webkit_script_message_reply_unref(r);
      if (c != nullptr) g_object_unref(c);
    };
    // WebKit objects are released on the main thread; when it no longer runs they are left
    // to the end of the process.
    if (poster.is_loop_thread()) {
      release();
    } else {
      poster.post(release);
    }
  }
};

namespace {

constexpr std::string_view kDroppedAnswer = "the command ended without an answer";
constexpr std::string_view kBadAnswer = "the command's answer is not valid JSON";

// The page's error text for a failure of the bridge itself.
std::string bridge_error_text(std::string_view message) {
  return AppError::make(codes::kSystem, std::string(message)).display();
}

std::string origin_for_log(std::string_view uri) {
  // Scheme and host only: paths and queries may carry what should not be logged.
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri.substr(0, uri.find(':')));
  const std::size_t host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

}  // namespace

InvocationReply::InvocationReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

InvocationReply& InvocationReply::operator=(InvocationReply&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered) reject_with_text(bridge_error_text(kDroppedAnswer));
    state_ = std::move(other.state_);
  }
  return *this;
}

InvocationReply::~InvocationReply() {
  if (state_ && !state_->answered) {
    log("warn", "shell", fmt::format("command {} ended without an answer", state_->command));
    reject_with_text(bridge_error_text(kDroppedAnswer));
  }
}

void InvocationReply::settle(std::string envelope) {
  if (!state_ || state_->answered.exchange(true)) return;
  auto state = state_;
  state->poster.post([state, envelope = std::move(envelope)] {
    if (state->reply == nullptr) return;
    JSCValue* value = jsc_value_new_string(state->context, envelope.c_str());
    webkit_script_message_reply_return_value(state->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(state->reply);
    state->reply = nullptr;
    g_clear_object(&state->context);
  });
}

void InvocationReply::resolve(std::string json_text) {
  if (!nlohmann::json::accept(json_text)) {
    reject_with_text(bridge_error_text(kBadAnswer));
    return;
  }
  settle(resolve_envelope(json_text));
}

void InvocationReply::resolve_value(const nlohmann::ordered_json& value) { settle(resolve_value_envelope(value)); }

void InvocationReply::reject(std::string json_text) {
  if (!nlohmann::json::accept(json_text)) {
    reject_with_text(bridge_error_text(kBadAnswer));
    return;
  }
  settle(reject_envelope(json_text));
}

void InvocationReply::reject_with_text(std::string_view text) { settle(reject_text_envelope(text)); }

void InvocationReply::never_answer() {
  if (!state_) return;
  state_->forsaken = true;
  state_->answered = true;
}

bool InvocationReply::answered() const { return state_ && state_->answered; }

// ---- Web context ------------------------------------------------------------------------

namespace {

void free_body(gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SchemeAnswer answer = answer_request(impl->options.assets, uri != nullptr ? uri : "");
  auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
  const auto size = static_cast<gint64>(body->size());
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_body, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  if (!answer.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
  impl->release_memory_when_quiet();
}

#if ORVANE_AUTOMATION
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  ShellWindow* main = impl->find(config::kMainWindowLabel);
  if (main == nullptr || !webkit_web_view_is_controlled_by_automation(main->view)) {
    log("warn", "shell", "automation: no main window under automation control");
    return nullptr;
  }
  return main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.product_name.c_str());
  if (const auto v = config::parse_version(impl->options.version)) {
    webkit_application_info_set_version(info, static_cast<guint64>(v->major), static_cast<guint64>(v->minor),
                                        static_cast<guint64>(v->patch));
  }
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
  log("info", "shell", "automation session started");
}
#endif

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_interface_address(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log("warn", "shell",
            fmt::format("window {}: navigation to {} refused", w->label, origin_for_log(uri != nullptr ? uri : "")));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      log("warn", "shell", fmt::format("window {}: a page asked for a new window; refused", w->label));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // What the view cannot show is not downloaded either.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The interface needs no device, location or notification access from the web view.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) w->shell->install_bridge_script(w);
  if (event == WEBKIT_LOAD_COMMITTED) w->keys.load_committed();
  if (event == WEBKIT_LOAD_FINISHED && w->label == config::kMainWindowLabel) w->shell->watch_first_draw(w);
}

// Milliseconds since this process started (the kernel keeps the start in clock ticks, so the
// figure is as fine as one tick, usually 10 ms); nothing when /proc cannot tell.
std::optional<long long> ms_since_process_start() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name (field 2) may hold blanks and parentheses: count fields after its end.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int n = 3; n <= 22 && fields >> field; ++n) {
    if (n == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (start_ticks == 0 || ticks_per_second <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const long long now_ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return now_ms - static_cast<long long>(start_ticks * 1000 / static_cast<unsigned long long>(ticks_per_second));
}

void on_first_draw(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    // The page went away (or was replaced) before it drew.
    log("debug", "shell", fmt::format("first page draw not seen: {}", error != nullptr ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  // The route the page showed (its query left out), so a reader can tell which page was timed.
  std::string route;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    route = text != nullptr ? text : "";
    g_free(text);
  }
  g_object_unref(value);
  const auto ms = ms_since_process_start();
  std::string line = ms ? fmt::format("first page drawn in {} ms", *ms) : std::string("first page drawn");
  // The interface's own routes are short printable ASCII; anything else is left out.
  const bool plain =
      route.size() <= 64 && std::all_of(route.begin(), route.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  if (!route.empty() && plain) line += " at " + route;
  log("info", "shell", line);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->keys.load_failed();
  log("warn", "shell",
      fmt::format("window {}: loading {} failed: {}", w->label, origin_for_log(uri != nullptr ? uri : ""),
                  error != nullptr ? error->message : "unknown error"));
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  if (w->shell->stopped || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log("error", "shell",
      fmt::format("window {}: the page's web process ended ({})", w->label,
                  reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash"));
}

gboolean on_page_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* w = static_cast<ShellWindow*>(data);
  w->shell->on_page_message(w, value, reply);
  return TRUE;
}

}  // namespace

void GtkShell::Impl::setup_web_context() {
  if (options.web_data_dir.empty()) {
    web_context = webkit_web_context_new();
  } else {
    // Beside the launcher's own files, never mixed with them. The engine makes the folder when
    // it first stores something, after start-up has checked the data folder around it.
    const std::string data = options.web_data_dir.string();
    const std::string cache = (options.web_data_dir / "cache").string();
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  }
  const std::string scheme(config::kInterfaceScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // A secure context of its own, like an https origin: pages get the web's secure-only APIs.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // One local page, no browsing: no back/forward cache and small memory caches.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  trust_certificate();
#if ORVANE_AUTOMATION
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
#endif
}

void GtkShell::Impl::trust_certificate() {
  if (!options.trusted_certificate) return;
  const auto& trusted = *options.trusted_certificate;
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted.pem_file.c_str(), &error);
  if (certificate == nullptr) {
    // Pages then reach the host only with a certificate the system trusts.
    log("warn", "shell",
        fmt::format("certificate {} not trusted for {}: {}", trusted.pem_file, trusted.host,
                    error != nullptr ? error->message : "unreadable"));
    g_clear_error(&error);
    return;
  }
  webkit_web_context_allow_tls_certificate_for_host(web_context, certificate, trusted.host.c_str());
  g_object_unref(certificate);
  log("info", "shell", fmt::format("web views trust the certificate {} for {}", trusted.pem_file, trusted.host));
}

WebKitWebView* GtkShell::Impl::new_web_view(ShellWindow* w) {
  w->content = webkit_user_content_manager_new();
  const std::string handler(kMessageHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, handler.c_str(), nullptr);
  g_signal_connect(w->content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_page_message_signal), w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  webkit_settings_set_allow_modal_dialogs(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, options.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
  // Plug-ins (NPAPI, Java) no longer exist in this WebKit; nothing to switch off.
  // The interface is a plain page: drawn on the CPU it needs no GL driver in the web process,
  // which keeps that process about 100 MB smaller and starts it faster where the only GL is a
  // software one (measured with tests/bench/run cold_start idle_memory).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  bool automated = false;
#if ORVANE_AUTOMATION
  automated = options.automation;
#endif
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            w->content, "settings", settings, "is-controlled-by-automation",
                                            automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  return view;
}

void GtkShell::Impl::install_bridge_script(ShellWindow* w) {
  webkit_user_content_manager_remove_all_scripts(w->content);
  std::string script;
  try {
    script = bridge_script(w->keys.start_load(new_page_key()), options.service_base);
  } catch (const std::exception& e) {
    // Without a key the page gets no bridge at all (it then says so itself).
    log("error", "shell", fmt::format("window {}: no invocation key: {}", w->label, e.what()));
    w->keys.load_failed();
    return;
  }
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(w->content, user_script);
  webkit_user_script_unref(user_script);
}

void GtkShell::Impl::watch_first_draw(ShellWindow* w) {
  if (first_draw_watched) return;
  first_draw_watched = true;
  webkit_web_view_call_async_javascript_function(w->view, kFirstDrawScript.data(),
                                                 static_cast<gssize>(kFirstDrawScript.size()), nullptr, "orvane-shell",
                                                 nullptr, nullptr, on_first_draw, nullptr);
}

void GtkShell::Impl::release_memory_when_quiet() {
  // Starting up, loading the interface's files (each decompressed into a buffer of its own) and
  // answering commands leave the heaps of the main thread and the workers full of freed
  // blocks that malloc keeps for reuse; an idle launcher gives them back.
  constexpr guint kQuietSeconds = 2;
  if (stopped) return;
  if (quiet_trim_source != 0) g_source_remove(quiet_trim_source);
  quiet_trim_source = g_timeout_add_seconds(
      kQuietSeconds,
      [](gpointer data) -> gboolean {
        static_cast<Impl*>(data)->quiet_trim_source = 0;
        ::malloc_trim(0);
        return G_SOURCE_REMOVE;
      },
      this);
}

void GtkShell::Impl::on_page_message(ShellWindow* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  release_memory_when_quiet();
  const auto refuse = [&](std::string_view why) {
    log("warn", "shell", fmt::format("window {}: page message refused: {}", w->label, why));
    webkit_script_message_reply_return_error_message(reply, std::string(why).c_str());
  };
  const char* page = webkit_web_view_get_uri(w->view);
  if (page == nullptr || !is_interface_address(page)) {
    refuse("messages are taken only from the interface's own pages");
    return;
  }
  if (!jsc_value_is_string(value)) {
    refuse("a message must be JSON text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  auto message = parse_bridge_message(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message) {
    refuse(message.error().message);
    return;
  }
  if (!w->keys.accepts(message->key)) {
    refuse("the invocation key does not belong to this page");
    return;
  }

  // From here on the message is a genuine invocation of this page and is answered through
  // the envelope that its bridge reads.
  auto state = std::make_shared<InvocationReply::State>();
  state->poster = loop.poster();
  state->command = message->command;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  InvocationReply answer(std::move(state));

  if (auto allowed = config::check_command(options.permissions, message->command, w->label, config::page_origin(page));
      !allowed) {
    answer.reject_with_text(allowed.error());
    return;
  }
  if (!message->args.is_null() && !message->args.is_object()) {
    answer.reject_with_text(
        fmt::format("invalid args for command `{}`: the arguments must be a JSON object", message->command));
    return;
  }
  if (message->args.is_null()) message->args = nlohmann::json::object();
  if (!invoke_handler) {
    answer.reject_with_text(fmt::format("Command {} not found", message->command));
    return;
  }
  auto handler = invoke_handler;
  try {
    handler(Invocation{w->label, std::move(message->command), std::move(message->args), std::move(answer)});
  } catch (const std::exception& e) {
    log("error", "shell", fmt::format("invoke handler failed: {}", e.what()));
  }
}

}  // namespace orvane::platform::gtk
