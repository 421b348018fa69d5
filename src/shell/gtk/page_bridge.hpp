// What the page asks of the backend: the embedded assets under app://localhost, and the commands it calls
// through the "ipc" script message handler, answered on the main thread whichever thread computed them.
#pragma once

#include <webkit2/webkit2.h>

namespace tulvex::shell::gtk {

/// Serves an app:// request from the embedded assets; `data` is the window's Session.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer data);

/// Takes one command call from the page; `data` is the window's Session.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data);

}  // namespace tulvex::shell::gtk
