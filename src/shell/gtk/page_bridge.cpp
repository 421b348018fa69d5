#include "shell/gtk/page_bridge.hpp"

#include "common/answer_once.hpp"
#include "common/shown_text.hpp"
#include "shell/gtk/gtk_desktop.hpp"
#include "shell/gtk/handles.hpp"
#include "shell/gtk/session.hpp"

#include <memory>
#include <string>

namespace tulvex::shell::gtk {
namespace {

// ---- Embedded assets ----

void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* reason, std::string_view mime,
            const std::string& csp) {
  auto stream = adopt(g_memory_input_stream_new_from_bytes(body));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(body))));
  webkit_uri_scheme_response_set_status(response.get(), status, reason);
  const std::string type(mime);
  // A bare MIME type: WebKit takes the text as the type itself, parameters included.
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The header list replaces the response's headers, so it carries the type as well (needed with nosniff).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* s = static_cast<const Session*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = nullptr;
  if (origin_of(uri) == kOrigin && s->config.assets && path) file = s->config.assets->find(path);
  if (!file) {
    static constexpr char kNotFound[] = "Not Found";
    g_bytes_ptr body(g_bytes_new_static(kNotFound, sizeof kNotFound - 1));
    return finish(request, body.get(), 404, "Not Found", "text/plain", s->config.content_security_policy);
  }
  auto bytes = contents(*file);
  if (!bytes) {
    g_error_ptr error(g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "embedded file %s is damaged", path));
    return webkit_uri_scheme_request_finish_error(request, error.get());
  }
  auto* copy = new std::string(std::move(*bytes));
  g_bytes_ptr body(g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
  finish(request, body.get(), 200, "OK", file->mime, s->config.content_security_policy);
}

namespace {

// ---- Command bridge ----

/// The page's pending call: the reply and the JavaScript context its result is built in. Only the main
/// thread touches the WebKit objects, so the last owner always releases them there.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  g_object_ptr<JSCContext> context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(retain(c)) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
};

/// Releases a PendingReply on the main thread, from whichever thread drops the last reference.
void release_on_main(PendingReply* p) {
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        delete static_cast<PendingReply*>(data);
        return G_SOURCE_REMOVE;
      },
      p);
}

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  bool ok;
  std::string payload;
};

/// Answers the page on the main thread. The reply and its context stay referenced until here, so an answer
/// that arrives after the page went away (reload, navigation) or the view was destroyed is simply dropped
/// by WebKit.
gboolean deliver(gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  WebKitScriptMessageReply* reply = d->pending->reply;
  if (d->ok) {
    auto value = adopt(jsc_value_new_from_json(d->pending->context.get(), d->payload.c_str()));
    if (value) {
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, "Internal error: the result is not valid JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(reply, d->payload.c_str());
  }
  return G_SOURCE_REMOVE;
}

Answer make_answer(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, context), release_on_main);
  return answer_once([pending](bool ok, std::string payload) {
    g_main_context_invoke(nullptr, deliver, new Delivery{pending, ok, std::move(payload)});
  });
}

std::string text_of(JSCValue* v) {
  g_char_ptr s(jsc_value_to_string(v));
  return s ? std::string(s.get()) : std::string();
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* s = static_cast<Session*>(data);
  Answer answer = make_answer(reply, jsc_value_get_context(message));

  g_object_ptr<JSCValue> name_v, args_v;
  if (jsc_value_is_object(message)) {
    name_v = adopt(jsc_value_object_get_property(message, "name"));
    args_v = adopt(jsc_value_object_get_property(message, "args"));
  }
  if (!name_v || !jsc_value_is_string(name_v.get())) {
    answer(false, "Invalid command call: expected {name, args} with a string name");
    return TRUE;
  }
  Call call{text_of(name_v.get()), {}, answer};

  // Only the embedded page may call commands: the view must show our own origin at the time of the call.
  const char* uri = s->view ? webkit_web_view_get_uri(s->view) : nullptr;
  if (!uri || origin_of(uri) != s->allowed_origin) {
    answer(false, "Command " + shown_text(call.name) + " refused: only the application's own page may call commands");
    return TRUE;
  }

  if (args_v && !jsc_value_is_undefined(args_v.get())) {
    g_char_ptr json(jsc_value_to_json(args_v.get(), 0));
    if (json) call.args_json = json.get();
  }
  GtkDesktop desktop(s->window);
  if (answer_desktop_call(desktop, s->config.is_public_url, call)) return TRUE;
  if (!s->dispatcher || !s->dispatcher(call)) answer(false, "Command " + shown_text(call.name) + " not found");
  return TRUE;  // answered now or later, always exactly once
}

}  // namespace tulvex::shell::gtk
