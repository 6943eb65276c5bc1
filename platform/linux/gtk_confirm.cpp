// The warning dialog with two buttons: shown from the main loop without waiting for it; the
// answer goes to its callback on a thread of its own.
#include <system_error>
#include <thread>

#include "platform/linux/gtk_internal.h"

namespace orvane::platform::gtk {
namespace {

struct Confirm {
  GtkShell::Impl* shell = nullptr;
  std::function<void(bool)> on_answer;
  bool answered = false;

  void answer(bool confirmed) {
    if (answered) return;
    answered = true;
    auto callback = std::move(on_answer);
    if (!callback) return;
    try {
      std::thread([callback = std::move(callback), confirmed] { callback(confirmed); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: a cancel is harmless, a confirmation must not be lost.
      if (confirmed) callback(confirmed);
    }
  }
};

void on_confirm_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<Confirm*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_confirm_destroy(GtkWidget* dialog, gpointer data) {
  auto* confirm = static_cast<Confirm*>(data);
  std::erase(confirm->shell->open_dialogs, dialog);
  confirm->answer(false);
}

void free_confirm(gpointer data, GClosure*) { delete static_cast<Confirm*>(data); }

}  // namespace

void GtkShell::ask_confirmation(ConfirmDialogSpec spec, std::function<void(bool confirmed)> on_answer) {
  auto owned = std::make_unique<Confirm>();
  owned->shell = impl_.get();
  owned->on_answer = std::move(on_answer);
  impl_->loop.post([impl = impl_.get(), owned = std::move(owned), spec = std::move(spec)]() mutable {
    Confirm* confirm = owned.release();
    // Texts go in as plain text ("%s"), never as markup or a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                               spec.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
    GtkWidget* confirm_button =
        gtk_dialog_add_button(GTK_DIALOG(dialog), spec.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_button_set_use_underline(GTK_BUTTON(confirm_button), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_confirm_response), confirm);
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_confirm_destroy), confirm, free_confirm, GConnectFlags(0));
    impl->open_dialogs.push_back(dialog);
    gtk_widget_grab_focus(cancel);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace orvane::platform::gtk
