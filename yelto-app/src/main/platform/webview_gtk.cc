#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib defines these as macros; nothing below uses the X names.
#undef Status
#undef None
#undef Bool
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/platform/guard.h"

namespace yelto::platform {

namespace mc = morvane::common;

bool is_app_url(const std::string& uri, const std::string& app_origin) {
  return uri.size() > app_origin.size() && uri.compare(0, app_origin.size(), app_origin) == 0 &&
         uri[app_origin.size()] == '/';
}

bool navigation_allowed(const std::string& uri, const std::string& app_origin) {
  if (is_app_url(uri, app_origin)) return true;
  auto starts = [&](const char* p) { return uri.rfind(p, 0) == 0; };
  return starts("yelto-file://localhost/") || starts("blob:" ) || starts("data:") ||
         uri == "about:blank" || uri == "about:srcdoc";
}

namespace {

class GtkWebWindow;

struct Pending {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

class GtkWebWindow final : public WebWindow {
 public:
  explicit GtkWebWindow(WebViewOptions options) : options_(std::move(options)) {}
  ~GtkWebWindow() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  mc::Status<std::string> build();

  mc::Result<bool, std::string> is_visible() override {
    if (window_ == nullptr) return gone();
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  mc::Result<bool, std::string> is_focused() override {
    if (window_ == nullptr) return gone();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) return x11_has_focus(gdk);
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }

  // On X11 the toolkit's "active" state drops while the hotkey's key grab is held (the grab sends
  // the window a focus-out), which is exactly when the hotkey asks; the server's input focus does
  // not change under a grab, so ask the server.
  static bool x11_has_focus(GdkWindow* gdk) {
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    Window ours = GDK_WINDOW_XID(gdk);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 64; ++depth) {
      if (focus == ours) return true;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, focus, &root, &parent, &children, &n)) return false;
      if (children != nullptr) XFree(children);
      if (parent == root) return false;
      focus = parent;
    }
    return false;
  }
  mc::Status<std::string> show() override {
    if (window_ == nullptr) return gone();
    if (!gtk_widget_get_visible(window_) && have_position_)
      gtk_window_move(GTK_WINDOW(window_), last_x_, last_y_);
    gtk_widget_show(window_);
    return mc::ok_unit;
  }
  mc::Status<std::string> hide() override {
    if (window_ == nullptr) return gone();
    if (gtk_widget_get_visible(window_)) {
      gtk_window_get_position(GTK_WINDOW(window_), &last_x_, &last_y_);
      have_position_ = true;
    }
    gtk_widget_hide(window_);
    return mc::ok_unit;
  }
  mc::Status<std::string> unminimize() override {
    if (window_ == nullptr) return gone();
    gtk_window_deiconify(GTK_WINDOW(window_));
    return mc::ok_unit;
  }
  mc::Status<std::string> set_focus() override {
    if (window_ == nullptr) return gone();
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
    return mc::ok_unit;
  }
  mc::Status<std::string> destroy() override {
    if (window_ == nullptr) return gone();
    GtkWidget* w = window_;
    window_ = nullptr;
    view_ = nullptr;
    gtk_widget_destroy(w);
    return mc::ok_unit;
  }

  void emit(const std::string& event, const std::string& payload_json) override {
    if (view_ == nullptr) return;
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "e", "s", event.c_str());
    g_variant_dict_insert(&dict, "p", "s", payload_json.c_str());
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(view_),
        "if (typeof window.__yeltoEmit === 'function') window.__yeltoEmit(e, p);", -1,
        g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void* native_window() override { return window_; }

  void evaluate(const std::string& script, std::function<void(std::string)> done) override {
    if (view_ == nullptr) {
      done("");
      return;
    }
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(view_), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* f = static_cast<std::function<void(std::string)>*>(data);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
          std::string out;
          if (v != nullptr) {
            char* s = jsc_value_to_string(v);
            out = s ? s : "";
            g_free(s);
            g_object_unref(v);
          } else {
            out = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
          }
          (*f)(out);
          delete f;
        },
        cb);
  }

  // --- signal handlers ---
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    run_guarded([&] {
      if (w->options_.on_close_request) w->options_.on_close_request();
    });
    return TRUE;  // the close itself is always refused
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    run_guarded([&] { answer_scheme(request, self); });
  }

  static void answer_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    SchemeResponse r;
    if (scheme == kAppScheme) {
      const char* path = webkit_uri_scheme_request_get_path(request);
      std::string uri = webkit_uri_scheme_request_get_uri(request);
      if (!is_app_url(uri, w->options_.app_origin) && uri != w->options_.app_origin) {
        r = SchemeResponse::text(404, "not found");
      } else {
        r = w->options_.serve_app ? w->options_.serve_app(path ? path : "")
                               : SchemeResponse::text(404, "not found");
      }
    } else {
      r = w->options_.serve_file ? w->options_.serve_file(webkit_uri_scheme_request_get_uri(request))
                              : SchemeResponse::text(404, "not found");
    }
    finish(request, std::move(r));
  }

  static void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
    GInputStream* stream;
    gint64 length;
    if (r.fd >= 0) {
      stream = g_unix_input_stream_new(r.fd, TRUE);
      length = static_cast<gint64>(r.length);
    } else {
      length = static_cast<gint64>(r.body.size());
      auto* body = new std::string(std::move(r.body));
      GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                                 [](gpointer p) { delete static_cast<std::string*>(p); },
                                                 body);
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    // WebKit takes the bare media type here ("text/javascript; charset=utf-8" would not be
    // recognised as a script); our texts are UTF-8, the web's default.
    std::string mime = r.content_type.substr(0, r.content_type.find(';'));
    while (!mime.empty() && mime.back() == ' ') mime.pop_back();
    if (!mime.empty()) webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The headers replace the response's own, so they carry the type too.
    if (!mime.empty()) soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    run_guarded([&] { handle_message(value, reply, self); });
    return TRUE;
  }

  static void handle_message(JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    JSCContext* ctx = jsc_value_get_context(value);
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto pending = std::make_shared<Pending>(Pending{reply, ctx});
    ReplyFn answer = [pending](PageReply r) {
      if (pending->reply == nullptr) return;
      JSCValue* obj = jsc_value_new_object(pending->context, nullptr, nullptr);
      JSCValue* field;
      const char* key = "j";
      std::string text;
      if (r.kind == PageReply::Kind::Bytes) {
        key = "b";
        gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.data.data()), r.data.size());
        text = b64;
        g_free(b64);
      } else {
        if (r.kind == PageReply::Kind::Error) key = "e";
        text = std::move(r.data);
      }
      GBytes* utf8 = g_bytes_new(text.data(), text.size());
      field = jsc_value_new_string_from_bytes(pending->context, utf8);
      g_bytes_unref(utf8);
      jsc_value_object_set_property(obj, key, field);
      g_object_unref(field);
      webkit_script_message_reply_return_value(pending->reply, obj);
      g_object_unref(obj);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      pending->reply = nullptr;
    };

    const char* current = w->view_ ? webkit_web_view_get_uri(WEBKIT_WEB_VIEW(w->view_)) : nullptr;
    if (current == nullptr || !is_app_url(current, w->options_.app_origin) || !jsc_value_is_object(value)) {
      answer(PageReply::error("refused"));
      return;
    }
    PageMessage m;
    auto text = [&](const char* name) -> std::optional<std::string> {
      JSCValue* v = jsc_value_object_get_property(value, name);
      std::optional<std::string> out;
      if (v != nullptr && jsc_value_is_string(v)) {
        GBytes* b = jsc_value_to_string_as_bytes(v);
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
        out = std::string(d ? d : "", n);
        g_bytes_unref(b);
      }
      if (v != nullptr) g_object_unref(v);
      return out;
    };
    m.token = text("t").value_or("");
    m.name = text("c").value_or("");
    m.json = text("a");
    // Typed arrays do not survive the message's serialisation; bytes travel as Base64 text.
    if (auto b64 = text("b")) {
      gsize n = 0;
      guchar* raw = g_base64_decode(b64->c_str(), &n);
      m.bytes = std::string(reinterpret_cast<const char*>(raw), raw ? n : 0);
      g_free(raw);
    }
    if (!w->options_.on_message) {
      answer(PageReply::error("refused"));
      return;
    }
    w->options_.on_message(std::move(m), std::move(answer));
    return;
  }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && navigation_allowed(uri, w->options_.app_origin)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(resp));
        bool main = webkit_response_policy_decision_is_main_frame_main_resource(resp);
        if ((main && (uri == nullptr || !is_app_url(uri, w->options_.app_origin))) ||
            !webkit_response_policy_decision_is_mime_type_supported(resp)) {
          webkit_policy_decision_ignore(decision);  // never leave the page, never download
        } else {
          webkit_policy_decision_use(decision);
        }
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // The page's process ended (a crash, or memory pressure): show the page again.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    std::fprintf(stderr, "the page's web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    if (++w->restarts_ <= 3) webkit_web_view_reload(view);
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // A WebDriver server connected: its session drives the one view the window already has (it asks
  // for a browsing context when it starts; no second window is made).
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelvoran-search");
    webkit_application_info_set_version(info, 1, 0, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                       auto* w = static_cast<GtkWebWindow*>(data);
                       return w->view_ ? WEBKIT_WEB_VIEW(w->view_) : nullptr;
                     }),
                     self);
  }

 private:
  static mc::Err<std::string> gone() { return mc::err(std::string("the window no longer exists")); }

  WebViewOptions options_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  bool have_position_ = false;
  int last_x_ = 0;
  int last_y_ = 0;
  int restarts_ = 0;
};

mc::Status<std::string> GtkWebWindow::build() {
  // Ephemeral: the page keeps nothing on disk (its state lives in the program's settings).
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&GtkWebWindow::on_automation_started), this);
  }
  webkit_web_context_register_uri_scheme(context, kAppScheme, &GtkWebWindow::on_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, kFileScheme, &GtkWebWindow::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kFileScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::yelto",
                   G_CALLBACK(&GtkWebWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  std::string pattern = options_.app_origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(options_.bridge_script.c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, std::getenv("YELTO_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              std::getenv("YELTO_CONSOLE") != nullptr);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                  content, "settings", settings, "is-controlled-by-automation",
                                  static_cast<gboolean>(options_.automation), nullptr));
  g_object_unref(context);
  g_object_unref(content);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkWebWindow::on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options_.window.width, options_.window.height);
  GdkGeometry hints{};
  hints.min_width = options_.window.min_width;
  hints.min_height = options_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (options_.window.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  const RgbaImage& icon = options_.window.icon;
  if (icon.width > 0 && icon.pixels.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
    auto* copy = new std::vector<std::uint8_t>(icon.pixels);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkWebWindow::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), view_);

  std::string start = options_.app_origin + options_.start_path;
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), start.c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return mc::ok_unit;
}

}  // namespace

mc::Result<std::unique_ptr<WebWindow>, std::string> create_web_window(WebViewOptions options) {
  auto w = std::make_unique<GtkWebWindow>(std::move(options));
  KEL_TRY_STATUS(w->build());
  return std::unique_ptr<WebWindow>(std::move(w));
}

}  // namespace yelto::platform
