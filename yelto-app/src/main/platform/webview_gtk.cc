// The window: a GTK window holding the web view, built with its schemes, its message handler and
// its policies (webview_gtk.h), and the window requests of WindowOps.
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib defines these as macros; nothing below uses the X names.
#undef Status
#undef None
#undef Bool
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "yelto-app/src/main/platform/guard.h"
#include "yelto-app/src/main/platform/webview.h"
#include "yelto-app/src/main/platform/webview_gtk.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

class GtkWebWindow final : public WebWindow {
 public:
  explicit GtkWebWindow(WebViewOptions options) : options_(std::move(options)) {}
  ~GtkWebWindow() override {
    if (rules_ != nullptr) rules_->window = nullptr;  // a compilation still under way finds no window
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (filter_ != nullptr) webkit_user_content_filter_unref(filter_);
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
    if (!gtk_widget_get_visible(window_) && have_position_) {
      // Back where it was, unless that is no longer on any monitor.
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
      const ScreenRect at = place_on_monitors({last_x_, last_y_, width, height}, monitors());
      gtk_window_move(GTK_WINDOW(window_), at.x, at.y);
      // GTK asks for no move to the place it asked for last, and the window may have been moved since
      // by the user (through the window manager): the window itself is moved too, or it would stay.
      if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk != nullptr) gdk_window_move(gdk, at.x, at.y);
    }
    gtk_widget_show(window_);
    return mc::ok_unit;
  }

  // The monitors of the window's display, the primary one first.
  std::vector<ScreenRect> monitors() const {
    std::vector<ScreenRect> out;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      gdk_monitor_get_geometry(m, &g);
      const ScreenRect r{g.x, g.y, g.width, g.height};
      if (m == primary) out.insert(out.begin(), r);
      else out.push_back(r);
    }
    return out;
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
    doc_ = nullptr;
    // Off the screen first, the server told at once: tearing the web view down takes a while, and at
    // quit the loop may not run again to send what is queued.
    GdkDisplay* display = gtk_widget_get_display(w);
    gtk_widget_hide(w);
    gdk_display_flush(display);
    gtk_widget_destroy(w);
    gdk_display_flush(display);
    return mc::ok_unit;
  }

  // The document view: made on first use, in the page's context (our schemes answer it) but as a view
  // of its own, so WebKit gives it a web process of its own; it lies over the page in the window's
  // overlay, at the place the page gives in its own pixels (the view is not zoomed, so they are the
  // window's). It has the page's network rules, but no bridge: nothing in it can reach the program.
  mc::Status<std::string> show_document(const std::string& url, int x, int y, int width, int height) override {
    if (window_ == nullptr) return gone();
    if (!document_url_allowed(url) || url == "about:blank") return mc::err(std::string("documento no permitido: ") + url);
    if (filter_ == nullptr) return mc::err(std::string("la vista de documentos aún no está lista"));
    if (doc_ == nullptr) make_document_view();
    gtk_widget_set_margin_start(doc_, std::max(0, x));
    gtk_widget_set_margin_top(doc_, std::max(0, y));
    gtk_widget_set_size_request(doc_, std::max(1, width), std::max(1, height));
    if (url != doc_url_) {
      // Shown once the new document has begun to arrive, never the last one over another's head.
      doc_url_ = url;
      doc_committed_ = false;
      gtk_widget_hide(doc_);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(doc_), url.c_str());
      // The address as the view writes it, which is what its document's resource will say.
      const char* asked = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(doc_));
      doc_asked_ = asked != nullptr ? asked : url;
    }
    if (doc_committed_) gtk_widget_show(doc_);
    return mc::ok_unit;
  }

  mc::Status<std::string> hide_document() override {
    if (window_ == nullptr) return gone();
    drop_document();
    return mc::ok_unit;
  }

  void drop_document() {
    if (doc_ == nullptr || doc_url_.empty()) return;
    gtk_widget_hide(doc_);
    // The empty page in its place ends the work on the document (a viewer still drawing pages).
    doc_url_.clear();
    doc_committed_ = false;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(doc_), "about:blank");
  }

  // The document that began to arrive is the one asked for last only if its resource says so: one
  // asked for before it may still begin to arrive after the newer was asked for, when the view's
  // address already names the newer one, and it is not shown under the newer one's head.
  static void on_document_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    if (event != WEBKIT_LOAD_COMMITTED || w->doc_url_.empty()) return;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    const char* uri = resource != nullptr ? webkit_web_resource_get_uri(resource) : nullptr;
    if (uri == nullptr || without_fragment(uri) != without_fragment(w->doc_asked_)) return;
    w->doc_committed_ = true;
    gtk_widget_show(GTK_WIDGET(view));
  }

  static std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

  void make_document_view() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_add_filter(content, filter_);
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    doc_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(WEBKIT_WEB_VIEW(view_)),
                                   "user-content-manager", content, "settings", settings,
                                   "is-controlled-by-automation", static_cast<gboolean>(options_.automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(doc_, "decide-policy", G_CALLBACK(&GtkWebWindow::on_decide_document), this);
    g_signal_connect(doc_, "create", G_CALLBACK(&GtkWebWindow::on_create), this);
    g_signal_connect(doc_, "web-process-terminated", G_CALLBACK(&GtkWebWindow::on_document_process_terminated), this);
    g_signal_connect(doc_, "load-changed", G_CALLBACK(&GtkWebWindow::on_document_load), this);
    gtk_widget_set_halign(doc_, GTK_ALIGN_START);
    gtk_widget_set_valign(doc_, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), doc_);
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
    auto* w = static_cast<GtkWebWindow*>(self);
    run_guarded([&] { gtk_view::answer_scheme_request(request, w->options_); });
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    run_guarded([&] {
      gtk_view::answer_page_message(value, reply, w->view_ ? WEBKIT_WEB_VIEW(w->view_) : nullptr, w->options_);
    });
    return TRUE;
  }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    return gtk_view::decide_policy(decision, type, static_cast<GtkWebWindow*>(self)->options_) ? TRUE : FALSE;
  }

  // The page's process ended (a crash, or memory pressure): show the page again. The document it
  // showed goes with it: the page loaded anew knows of none, and would leave it over its pane.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    std::fprintf(stderr, "the page's web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    w->drop_document();
    if (++w->restarts_ <= 3) webkit_web_view_reload(view);
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_decide_document(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    return gtk_view::decide_document_policy(decision, type, w->options_, w->doc_url_) ? TRUE : FALSE;
  }

  // The document's process ended (a document that crashed its viewer, or memory pressure): the page
  // goes on; the document is not loaded again by itself.
  static void on_document_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* w = static_cast<GtkWebWindow*>(self);
    std::fprintf(stderr, "the document view's web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
    if (w->doc_ != nullptr) gtk_widget_hide(w->doc_);
    w->doc_url_.clear();
    w->doc_committed_ = false;
  }

  // The content rules that refuse every network load (gtk_view::kNetworkRules) are compiled before
  // the page is loaded: no script of the page, nor of anything it shows, runs without them.
  struct RulesCompilation {
    GtkWebWindow* window;
  };

  void compile_rules_then_load() {
    std::string dir = options_.private_dir;
    if (dir.empty()) {
      gchar* made = g_dir_make_tmp("yelto-view-XXXXXX", nullptr);
      if (made != nullptr) dir = made;
      g_free(made);
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir.c_str());
    GBytes* rules = g_bytes_new_static(gtk_view::kNetworkRules, std::strlen(gtk_view::kNetworkRules));
    rules_ = new RulesCompilation{this};
    webkit_user_content_filter_store_save(store, "network", rules, nullptr, &GtkWebWindow::on_rules_compiled, rules_);
    g_bytes_unref(rules);
    g_object_unref(store);
  }

  static void on_rules_compiled(GObject* source, GAsyncResult* result, gpointer data) {
    auto* compilation = static_cast<RulesCompilation*>(data);
    GError* error = nullptr;
    WebKitUserContentFilter* filter =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
    GtkWebWindow* w = compilation->window;
    delete compilation;
    if (w != nullptr) w->rules_ = nullptr;
    if (w != nullptr && w->view_ != nullptr) {
      if (filter != nullptr) {
        webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(w->view_)),
                                               filter);
        // Kept for the document view, which gets the same rules; without them it is never made.
        w->filter_ = webkit_user_content_filter_ref(filter);
      } else {
        // The fixed rules always compile; should they not, the view's policies still refuse every
        // navigation away from the program's own schemes.
        std::fprintf(stderr, "the web view's network rules were not compiled: %s\n", error ? error->message : "?");
      }
      std::string start = w->options_.app_origin + w->options_.start_path;
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(w->view_), start.c_str());
    }
    if (filter != nullptr) webkit_user_content_filter_unref(filter);
    g_clear_error(&error);
  }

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
  GtkWidget* overlay_ = nullptr;
  GtkWidget* doc_ = nullptr;  // the document view, once made
  std::string doc_url_;       // what it shows; empty while hidden
  std::string doc_asked_;     // doc_url_ as the view wrote it when it was asked to load it
  bool doc_committed_ = false;  // doc_url_'s document has begun to arrive
  WebKitUserContentFilter* filter_ = nullptr;  // the network rules, once compiled
  bool have_position_ = false;
  int last_x_ = 0;
  int last_y_ = 0;
  int restarts_ = 0;
  RulesCompilation* rules_ = nullptr;  // owned by its callback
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
  // The page is flat: a list, a preview pane, dialogs; nothing in it needs GL layers. Drawn without compositing,
  // the web process starts its first load without setting up GL first and draws the first results at once:
  // with a software GL (a virtual machine, a remote desktop) that set-up held the first frame for about a second.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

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
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), view_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  compile_rules_then_load();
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
