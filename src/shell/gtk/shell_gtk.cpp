// The shell on Linux: a GTK3 window holding a WebKit2GTK (4.1) web view. The embedded assets are served
// under app://localhost; the page's calls arrive through the "ipc" script message handler and are
// answered on this thread, whichever thread computed the answer.
#include "shell/gtk/handles.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/gtk/session.hpp"
#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace tulvex::shell {
namespace {

using gtk::adopt;
using gtk::g_char_ptr;
using gtk::kHandler;
using gtk::kOrigin;
using gtk::kScheme;
using gtk::on_app_scheme;
using gtk::on_script_message;
using gtk::Session;

/// Destroys the window from the main loop, outside the signal emission that asked for it.
void close_window_later(Session* s) {
  if (s->close_source) return;
  s->close_source = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Session*>(data);
        s->close_source = 0;
        if (s->window) gtk_widget_destroy(s->window);
        return G_SOURCE_REMOVE;
      },
      s);
}

// ---- Navigation and other requests from the page ----

bool may_navigate(const Session& s, const char* uri) {
  if (!uri) return false;
  if (origin_of(uri) == s.allowed_origin) return true;
  // WebDriver must be able to put a page of another origin in the window to show that it is refused.
  if (s.config.allow_automation) return g_str_has_prefix(uri, "data:") || g_strcmp0(uri, "about:blank") == 0;
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* s = static_cast<const Session*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (may_navigate(*s, uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);  // the application has one window and opens nothing else
      return TRUE;
    default: return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

/// The page (or WebDriver) closes the window: WebKit expects the view to be destroyed right here.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* s = static_cast<Session*>(data);
  if (s->window) gtk_widget_destroy(s->window);
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* s = static_cast<Session*>(data);
  s->failure = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web view's process exceeded its memory limit"
                                                                  : "the web view's process crashed";
  close_window_later(s);
}

// ---- Closing with open tunnels ----

void on_close_question_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* s = static_cast<Session*>(data);
  s->close_question = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response != GTK_RESPONSE_ACCEPT || !s->window) return;
  s->close_confirmed = true;
  gtk_window_close(GTK_WINDOW(s->window));
}

/// The user closes the window: with tunnels open it asks once, in one dialog, whether their public
/// addresses may stop; a second close while it is shown only brings the dialog forward.
gboolean on_window_delete(GtkWidget* window, GdkEvent*, gpointer data) {
  auto* s = static_cast<Session*>(data);
  if (s->close_confirmed || !s->config.open_tunnels) return FALSE;
  if (s->close_question) {
    gtk_window_present(GTK_WINDOW(s->close_question));
    return TRUE;
  }
  const std::size_t open = s->config.open_tunnels();
  if (open == 0) return FALSE;
  const std::string product = s->config.window.title;
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Close %s?", product.c_str());
  const std::string detail =
      open == 1 ? "1 tunnel is open. Its public URL stops working when the window closes."
                : std::to_string(open) + " tunnels are open. Their public URLs stop working when the window closes.";
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep open", GTK_RESPONSE_CANCEL, "_Close tunnels and quit",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(dialog), ("Close " + product + "?").c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_close_question_response), s);
  s->close_question = dialog;
  gtk_widget_show_all(dialog);
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Session*>(data);
  s->window = nullptr;
  s->view = nullptr;
  s->close_question = nullptr;  // destroyed with its parent
}

// ---- WebDriver ----

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Session*>(data)->view;  // WebDriver drives the main window; it gets no other
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* s = static_cast<Session*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->config.identity.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s->config.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), s);
}

// ---- The window ----

void set_icon(GtkWindow* window, const EmbeddedFile& icon) {
  auto png = contents(icon);
  if (!png) return;
  auto loader = adopt(gdk_pixbuf_loader_new());
  if (gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  }
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* s = static_cast<Session*>(data);
  const Config& c = s->config;

  auto context = adopt(webkit_web_context_new_ephemeral());  // nothing of the page is stored on disk
  webkit_web_context_register_uri_scheme(context.get(), kScheme, on_app_scheme, s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (c.allow_automation) {
    webkit_web_context_set_automation_allowed(context.get(), TRUE);
    g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), s);
  }

  auto content = adopt(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-with-reply-received::ipc", G_CALLBACK(on_script_message), s);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kHandler, nullptr);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                            content.get(), "is-controlled-by-automation",
                                            c.allow_automation ? TRUE : FALSE, nullptr));
  if (!view) {
    s->failure = "the web view could not be created";
    return;
  }
  // Until the page paints, the view and the window show the page's own background, not a light grey.
  const GdkRGBA background{((c.background_rgb >> 16) & 0xff) / 255.0, ((c.background_rgb >> 8) & 0xff) / 255.0,
                           (c.background_rgb & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, !c.dev_url.empty());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), s);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), s);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), s);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), s);

  GtkWidget* window = gtk_application_window_new(app);
  if (!window) {
    s->failure = "the window could not be created";
    g_object_ref_sink(view);
    g_object_unref(view);
    return;
  }
  s->window = window;
  s->view = view;
  gtk_widget_set_name(window, c.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), c.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), c.window.width, c.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), c.window.resizable);
  if (c.window_icon) set_icon(GTK_WINDOW(window), *c.window_icon);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), s);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_window_delete), s);
  {
    auto css = adopt(gtk_css_provider_new());
    g_char_ptr colour(gdk_rgba_to_string(&background));
    const std::string rule = std::string("window { background-color: ") + colour.get() + "; }";
    if (gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr))
      gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css.get()),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));  // the window owns the view from here on
  if (c.window.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));

  const std::string start = c.dev_url.empty() ? std::string(kOrigin) + "/" + c.page : c.dev_url;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show_all(window);
}

}  // namespace

Result<void> Builder::run(const Config& config) {
  // gtk_init would end the process when there is no display; the caller decides what a failure means.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    return fail(std::string("failed to initialize GTK: cannot open display") +
                (display ? std::string(" ") + display : ""));
  }
  if (!config.dev_url.empty() && origin_of(config.dev_url).empty())
    return fail("invalid development URL " + config.dev_url);
  if (config.dev_url.empty() && (!config.assets || !config.assets->find("/" + config.page)))
    return fail("the page " + config.page + " is not among the embedded assets");

  Session session{
      config, dispatcher_, config.dev_url.empty() ? kOrigin : origin_of(config.dev_url), nullptr, nullptr, {}, 0};
  auto app = adopt(gtk_application_new(config.identity.identifier.c_str(), G_APPLICATION_NON_UNIQUE));
  if (!app) return fail("invalid application identifier " + config.identity.identifier);
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &session);
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);  // the command line is not read
  if (session.close_source) g_source_remove(session.close_source);
  if (!session.failure.empty()) return fail(session.failure);
  if (status != 0) return fail("the application ended with status " + std::to_string(status));
  return {};
}

}  // namespace tulvex::shell
