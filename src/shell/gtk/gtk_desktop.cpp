/*
 * Carries out the three desktop services with GTK and GIO, turning null results and GErrors into
 * failures whose text answer_desktop_call puts in its reply. The only state is the borrowed window
 * pointer, which gives the display and the dialog's parent when set. The calls are independent of
 * each other and need no order.
 */
#include "shell/gtk/gtk_desktop.hpp"

#include "shell/gtk/handles.hpp"

namespace tulvex::shell::gtk {

Result<void> GtkDesktop::open_uri(const std::string& url) {
  // The handler is looked up and started here, not through a portal that answers before anything
  // starts: a desktop without a browser, or one whose browser cannot be started, is reported.
  g_char_ptr scheme(g_uri_parse_scheme(url.c_str()));
  if (!scheme) return fail("not a URL: " + url);
  auto handler = adopt(g_app_info_get_default_for_uri_scheme(scheme.get()));
  if (!handler)
    return fail(std::string("no web browser is set up on this desktop to open ") + scheme.get() + " addresses");
  GdkDisplay* display = window_ ? gtk_widget_get_display(window_) : gdk_display_get_default();
  auto context = adopt(display ? gdk_display_get_app_launch_context(display) : nullptr);
  // A one-element list on the stack, borrowing the characters of `url`; nothing here is to be
  // freed with g_list_free.
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GError* raw = nullptr;
  const gboolean ok =
      g_app_info_launch_uris(handler.get(), &uris, context ? G_APP_LAUNCH_CONTEXT(context.get()) : nullptr, &raw);
  // Takes ownership before either return; on success `raw` is still null and nothing is freed.
  g_error_ptr error(raw);
  if (ok) return {};
  // The name belongs to `handler`, so it is not freed here.
  const char* name = g_app_info_get_display_name(handler.get());
  return fail(std::string(name ? name : "the browser") +
              " could not be started: " + (error ? error->message : "no reason given"));
}

Result<void> GtkDesktop::copy_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("there is no clipboard");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);  // kept after the window closes where a clipboard manager runs
  return {};
}

Result<bool> GtkDesktop::save_text(const std::string& name, const std::string& text) {
  GtkFileChooserNative* raw = gtk_file_chooser_native_new("Save", window_ ? GTK_WINDOW(window_) : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
  // Owns the new reference, so every return below releases the dialog; `raw` and `chooser` are
  // only views of the same object.
  g_object_ptr<GtkFileChooserNative> dialog(raw);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(raw);
  // The write below replaces an existing file, so the user has to agree to that here.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_current_name(chooser, name.c_str());
  // Runs a nested main loop until the user responds, so other main-thread handlers can run
  // meanwhile. Cancelling or closing is a successful result holding false, not a failure.
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(raw)) != GTK_RESPONSE_ACCEPT) return false;
  g_char_ptr path(gtk_file_chooser_get_filename(chooser));
  if (!path) return fail("the chosen place is not a local file");
  GError* error_raw = nullptr;
  // GLib writes a temporary file and renames it over the target, so a failed write does not leave
  // a half-written file there.
  const gboolean ok = g_file_set_contents(path.get(), text.data(), static_cast<gssize>(text.size()), &error_raw);
  g_error_ptr error(error_raw);
  if (!ok) return fail(error ? error->message : std::string("it could not be written"));
  return true;
}

}  // namespace tulvex::shell::gtk
