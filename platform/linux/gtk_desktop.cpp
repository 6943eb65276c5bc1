// The shell's desktop services: tray icons, the global hotkey, the folder picker and link
// opening.
#include <keybinder.h>

#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "core/error_codes.h"
#include "core/log.h"
#include "platform/linux/gtk_accelerator.h"
#include "platform/linux/gtk_internal.h"

namespace orvane::platform::gtk {
namespace {

// Two cases get this answer: the `stopped` flag found set on the loop's thread, and work that a
// closed loop dropped without running.
AppError shell_stopped() { return AppError::make(codes::kSystem, "the shell has stopped"); }

AppError missing_tray(std::string_view id) {
  return AppError::make(codes::kSystem, fmt::format("tray {} missing", id));
}

// Finds the tray and runs `op` on it on the loop's thread, which owns the `trays` map. The caller
// blocks until the answer is there, so capturing `id` and `op` by reference is sound. `op` runs at
// most once, and not at all for an unknown id.
template <class Op>
Status with_tray(GtkShell::Impl& impl, std::string_view id, Op op) {
  return impl.loop.call_on_loop(
      [&]() -> Status {
        const auto it = impl.trays.find(id);
        if (it == impl.trays.end()) return std::unexpected(missing_tray(id));
        return op(*it->second);
      },
      Status(std::unexpected(shell_stopped())));
}

}  // namespace

// ---- Tray -------------------------------------------------------------------------------

Status GtkShell::create_tray(TraySpec spec) {
  return impl_->loop.call_on_loop(
      [&]() -> Status {
        // On the loop's own thread call_on_loop runs this inline even after close(), so its
        // fallback never applies there and the flag has to refuse the call.
        if (impl_->stopped) return std::unexpected(shell_stopped());
        if (impl_->trays.contains(spec.id)) return fail(codes::kSystem, fmt::format("tray {} already exists", spec.id));
        // Copied first, because the next line moves `spec` away and the map still needs the key.
        const std::string id = spec.id;
        ORVANE_ASSIGN_OR_RETURN(auto tray, make_tray_icon(std::move(spec)));
        impl_->trays.emplace(id, std::move(tray));
        return {};
      },
      Status(std::unexpected(shell_stopped())));
}

Status GtkShell::set_tray_icon(std::string_view id, const RgbaImage& icon) {
  return with_tray(*impl_, id, [&](TrayIcon& tray) { return tray.set_icon(icon); });
}

Status GtkShell::set_tray_tooltip(std::string_view id, std::string_view text) {
  return with_tray(*impl_, id, [&](TrayIcon& tray) { return tray.set_tooltip(text); });
}

Status GtkShell::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  // Moving the menu out is fine because with_tray calls this at most once.
  return with_tray(*impl_, id, [&](TrayIcon& tray) { return tray.set_menu(std::move(menu)); });
}

Status GtkShell::set_tray_visible(std::string_view id, bool visible) {
  return with_tray(*impl_, id, [&](TrayIcon& tray) { return tray.set_visible(visible); });
}

// ---- Hotkey -----------------------------------------------------------------------------

Hotkey::~Hotkey() { unbind(); }

void Hotkey::on_key(const char*, void* data) {
  auto* self = static_cast<Hotkey*>(data);
  if (!self->on_pressed_) return;
  // Runs a copy: a handler that unbinds or rebinds the hotkey clears `on_pressed_`, which would
  // otherwise destroy the function while it is running.
  auto handler = self->on_pressed_;
  try {
    handler();
  } catch (const std::exception& e) {
    log("error", "shell", fmt::format("hotkey handler failed: {}", e.what()));
  }
}

// Parses before it touches the current binding, so text that is no key combination leaves the old
// hotkey working. Past that point the old one is released, and a failure leaves no hotkey bound.
// `conflict` stays false for bad text and is true when there is no X11 display or the grab is
// refused.
HotkeyOutcome Hotkey::bind(std::string_view accelerator, std::function<void()> on_pressed) {
  HotkeyOutcome outcome;
  const auto gtk_text = to_gtk_accelerator(accelerator);
  guint key = 0;
  GdkModifierType mods{};
  if (gtk_text) gtk_accelerator_parse(gtk_text->c_str(), &key, &mods);
  // gtk_accelerator_parse has no return value to test; key 0 is how it reports failure.
  if (!gtk_text || key == 0) {
    outcome.error = fmt::format("{} is not a key combination", accelerator);
    return outcome;
  }
  // A function-local static, so keybinder is initialised once, at the first bind whose text
  // parses, and skipped by later calls.
  static const bool initialised = [] {
    keybinder_init();
    return true;
  }();
  (void)initialised;
  unbind();
  if (!keybinder_supported()) {
    outcome.conflict = true;
    outcome.error = "global hotkeys need an X11 display";
    return outcome;
  }
  // Stored before the grab so that on_key finds its handler from the first key press. `bound_` is
  // set only after success, which makes unbind() a no-op following a refused grab.
  on_pressed_ = std::move(on_pressed);
  if (!keybinder_bind(gtk_text->c_str(), &Hotkey::on_key, this)) {
    on_pressed_ = nullptr;
    outcome.conflict = true;
    outcome.error = "the key combination is taken by another program";
    return outcome;
  }
  bound_ = *gtk_text;
  outcome.registered = true;
  return outcome;
}

// An empty `bound_` means nothing is grabbed, so repeated calls and the destructor's call do
// nothing more. The text is cleared last because keybinder needs the same string that was bound.
void Hotkey::unbind() {
  if (bound_.empty()) return;
  keybinder_unbind(bound_.c_str(), &Hotkey::on_key);
  bound_.clear();
  on_pressed_ = nullptr;
}

HotkeyOutcome GtkShell::register_hotkey(std::string_view accelerator, std::function<void()> on_pressed) {
  HotkeyOutcome stopped;
  stopped.conflict = true;
  stopped.error = "the shell has stopped";
  return impl_->loop.call_on_loop(
      [&]() -> HotkeyOutcome {
        if (impl_->stopped) return stopped;
        return impl_->hotkey.bind(accelerator, std::move(on_pressed));
      },
      stopped);
}

void GtkShell::unregister_hotkey() {
  // call_on_loop needs a result type to wait for; the true and false serve only that and are
  // ignored.
  impl_->loop.call_on_loop(
      [&] {
        impl_->hotkey.unbind();
        return true;
      },
      false);
}

// ---- Folder picker ----------------------------------------------------------------------

namespace {

using PickResult = Result<std::optional<std::string>>;

// One folder request. It belongs first to the posted work, then to the dialog's "destroy"
// connection, and carries the answer back to the thread blocked in pick_folder.
struct Pick {
  GtkShell::Impl* shell = nullptr;
  std::promise<PickResult> promise;
  bool answered = false;

  void answer(PickResult result) {
    // A promise may be set only once, yet a normal choice answers twice: picking /a/b answers with
    // that path, then destroying the dialog answers "cancelled", which is ignored here.
    if (answered) return;
    answered = true;
    promise.set_value(std::move(result));
  }
};

void on_pick_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    // The returned name is ours to free. Null means the choice has no local file name; `chosen`
    // then stays empty and the caller sees a cancel.
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  // Must come before the destroy, whose handler would otherwise answer "cancelled" first. `pick`
  // may be freed by the destroy, so nothing may use it afterwards.
  pick->answer(std::move(chosen));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_pick_destroy(GtkWidget* dialog, gpointer data) {
  auto* pick = static_cast<Pick*>(data);
  // The list holds bare pointers, so a dialog has to leave it before the widget is gone.
  std::erase(pick->shell->open_dialogs, dialog);
  // Closed without an answer (the shell is stopping): as if cancelled.
  pick->answer(std::optional<std::string>());
}

void free_pick(gpointer data, GClosure*) { delete static_cast<Pick*>(data); }

}  // namespace

PickResult GtkShell::pick_folder(std::optional<std::string> initial_path) {
  // The answer arrives through signals on this very loop, so waiting for it here would block for
  // ever.
  if (impl_->loop.is_loop_thread()) {
    return fail(codes::kSystem, "the folder picker cannot wait on the main thread");
  }
  auto owned = std::make_unique<Pick>();
  owned->shell = impl_.get();
  auto answer = owned->promise.get_future();
  // The work owns the request until the dialog takes it over; work dropped unrun (the shell
  // stopped) destroys it, and the waiting caller sees the broken promise.
  impl_->loop.post([impl = impl_.get(), owned = std::move(owned), initial = std::move(initial_path)]() mutable {
    Pick* pick = owned.release();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    std::error_code ec;
    // The `ec` overloads report failure instead of throwing, and a path that cannot be examined
    // counts as absent. An exception here would merely be logged by the loop, while `pick`,
    // already released, left the caller waiting.
    if (initial && std::filesystem::exists(*initial, ec)) {
      if (std::filesystem::is_directory(*initial, ec)) {
        gtk_file_chooser_set_current_folder(chooser, initial->c_str());
      } else {
        // For a file such as /a/b.txt the chooser opens in its parent, /a.
        gtk_file_chooser_set_filename(chooser, initial->c_str());
      }
    }
    g_signal_connect(dialog, "response", G_CALLBACK(on_pick_response), pick);
    // This connection takes ownership: free_pick runs when its closure goes away, after the
    // handler. The "response" connection shares the pointer but passes no free function, or `pick`
    // would be deleted twice.
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_pick_destroy), pick, free_pick, GConnectFlags(0));
    impl->open_dialogs.push_back(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(shell_stopped());
  }
}

// ---- Links ------------------------------------------------------------------------------

Status GtkShell::open_uri(std::string_view uri) {
  // A string_view need not end in a null character, which the C call requires.
  const std::string text(uri);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    // Copies the message, since clearing the error frees it.
    std::string why = error != nullptr ? error->message : "no program opens this address";
    g_clear_error(&error);
    return fail(codes::kSystem, why);
  }
  return {};
}

}  // namespace orvane::platform::gtk
