/*
 * Shows GTK file pickers and message boxes without blocking: the public methods only open a dialog
 * and return, and the answer arrives later in a response handler. The caller's callback waits
 * meanwhile in a small heap record handed to the signal as its user data. The handler owns that
 * record: it takes the callback out, frees the record, lets go of the dialog and only then runs
 * the callback through run_guarded. The pickers share one chooser routine and the boxes share
 * another, and a cancelled or closed dialog still reaches the callback.
 */
#include "yelto-app/src/main/platform/dialogs.h"

#include <gtk/gtk.h>

#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

namespace {

struct ChooserCall {
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

// Turns the chooser's response into a list of paths, or nothing for any response but accept. It
// frees the call record, so it must run at most once per dialog.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  std::optional<std::vector<std::string>> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> files;
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = list; l != nullptr; l = l->next) {
      files.emplace_back(static_cast<char*>(l->data));
      // Both the list and each name in it belong to the caller, so the names are freed here and
      // the list cells after the loop.
      g_free(l->data);
    }
    g_slist_free(list);
    // An accept that yields no file counts as a cancel, so a list that is passed on has at least
    // one path.
    if (!files.empty()) picked = std::move(files);
  }
  // The callback is moved out before its record is deleted, and the dialog is released first, so a
  // callback that opens another dialog does not overlap this one.
  auto done = std::move(call->done);
  delete call;
  g_object_unref(dialog);
  run_guarded([&] { done(std::move(picked)); });
}

void run_chooser(GtkWindow* parent, const std::string& title, GtkFileChooserAction action,
                 bool multiple, const std::vector<FileFilter>& filters,
                 std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Only local files are offered, since the answer is read as file names and not as URIs.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  for (const FileFilter& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Case-insensitive pattern: "pst" -> "*.[pP][sS][tT]".
      std::string pattern = "*.";
      for (char c : ext) {
        if (g_ascii_isalpha(c)) {
          pattern += '[';
          pattern += g_ascii_tolower(c);
          pattern += g_ascii_toupper(c);
          pattern += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
          // These characters have a meaning in a glob, so "?" stands in and matches any one
          // character: "a*b" becomes "*.[aA]?[bB]".
          pattern += '?';
        } else {
          pattern += c;
        }
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    // The chooser takes over the new filter's floating reference, so it is not released here.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  auto* call = new ChooserCall{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct BoxCall {
  std::function<void(bool)> done;
};

void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<BoxCall*>(data);
  auto done = std::move(call->done);
  delete call;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  run_guarded([&] { done(response == GTK_RESPONSE_OK); });
}

// A null `cancel_label` means a box with OK alone; an empty label still gives the button, with the
// default text. The labels are read before this returns, so pointers to the caller's strings
// suffice.
void run_box(GtkWindow* parent, const std::string& text, const std::string& title,
             GtkMessageType type, const std::string* ok_label, const std::string* cancel_label,
             std::function<void(bool)> done) {
  // The text goes in as an argument of "%s", so a percent sign in it is shown as it is.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  if (cancel_label != nullptr)
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->empty() ? "Cancelar" : cancel_label->c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog),
                        ok_label != nullptr && !ok_label->empty() ? ok_label->c_str() : "Aceptar",
                        GTK_RESPONSE_OK);
  // A question with a Cancel button asks before something is removed or rebuilt: Enter, and the
  // focus as the box opens, go to Cancel, so only a deliberate press on OK goes ahead.
  const gint safe = cancel_label != nullptr ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), safe);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), safe)) gtk_widget_grab_focus(button);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* call = new BoxCall{std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_box_response), call);
  gtk_widget_show_all(dialog);
}

}  // namespace

// Reuses the file chooser in single selection and unwraps its list to the one path.
void GtkDialogs::pick_folder(const std::string& title,
                             std::function<void(std::optional<std::string>)> done) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, {},
              [done = std::move(done)](std::optional<std::vector<std::string>> files) {
                if (files && !files->empty()) {
                  done(std::move(files->front()));
                } else {
                  done(std::nullopt);
                }
              });
}

void GtkDialogs::pick_files(const std::string& title, bool multiple,
                            const std::vector<FileFilter>& filters,
                            std::function<void(std::optional<std::vector<std::string>>)> done) {
  run_chooser(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), title,
              GTK_FILE_CHOOSER_ACTION_OPEN, multiple, filters, std::move(done));
}

void GtkDialogs::message(const std::string& text, const std::string& title, MessageKind kind,
                         std::function<void()> done) {
  GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  // The box's answer is dropped: `done` runs whether OK was pressed or the box was closed.
  run_box(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), text, title, type, nullptr,
          nullptr, [done = std::move(done)](bool) { done(); });
}

void GtkDialogs::confirm(const std::string& text, const std::string& title,
                         const std::string& ok_label, const std::string& cancel_label,
                         std::function<void(bool)> done) {
  run_box(static_cast<GtkWindow*>(parent_ ? parent_() : nullptr), text, title,
          GTK_MESSAGE_QUESTION, &ok_label, &cancel_label, std::move(done));
}

}  // namespace yelto::platform
