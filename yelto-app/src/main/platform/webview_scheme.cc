#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "yelto-app/src/main/platform/request_pool.h"
#include "yelto-app/src/main/platform/guard.h"
#include "yelto-app/src/main/platform/webview_gtk.h"

namespace yelto::platform::gtk_view {

namespace {

void finish(WebKitURISchemeRequest* request, SchemeResponse r) {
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

// A local-file request is answered on one of a few threads: admitting the path looks up folders and
// walks below them, and the file is opened; on a folder that hangs (a network mount) any of these
// may wait, and the window's thread must not. Requests wait in a queue for a thread, and those of
// one lane (the listed place the file lies below) hold at most kFileThreadsPerLane of them, so a
// folder that hangs never takes every thread. The answer goes back to the window's loop, which
// alone finishes requests. The request is kept alive until then. The queue is bounded: a request
// for which there is no room is refused with 503 at once.
RequestPool& file_pool() {
  // For the whole run: a thread may be stuck in a request when the program ends.
  static RequestPool* pool = new RequestPool(kFileThreads, kFileThreadsPerLane);
  return *pool;
}

// The web view's request while it waits for, or is served by, a local-file thread. It holds the
// request through a toggle reference, which tells when ours is the last one: the view has let the
// request go (the page cancelled the fetch, or left), and it is then dropped unserved. The
// reference is let go on the window's loop, which alone touches the view's requests.
class HeldRequest {
 public:
  explicit HeldRequest(WebKitURISchemeRequest* request) : request_(request) {
    g_object_add_toggle_ref(G_OBJECT(request_), &HeldRequest::toggled, this);
  }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;

  WebKitURISchemeRequest* request() const { return request_; }
  bool given_up() const { return given_up_.load(std::memory_order_acquire); }

  // Lets the request go on the window's loop, and `self` with it.
  static void release(HeldRequest* self) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* held = static_cast<HeldRequest*>(data);
          g_object_remove_toggle_ref(G_OBJECT(held->request_), &HeldRequest::toggled, held);
          delete held;
          return G_SOURCE_REMOVE;
        },
        self, nullptr);
  }

 private:
  static void toggled(gpointer data, GObject*, gboolean is_last_ref) {
    if (is_last_ref) static_cast<HeldRequest*>(data)->given_up_.store(true, std::memory_order_release);
  }

  WebKitURISchemeRequest* request_;
  std::atomic<bool> given_up_{false};
};

// Refused as the local-file scheme refuses: seen by the page, never sniffed, run nowhere.
void refuse_busy(WebKitURISchemeRequest* request, const WebViewOptions& options) {
  SchemeResponse refused = SchemeResponse::text(503, "no thread to read the file");
  refused.headers = {{"Access-Control-Allow-Origin", options.app_origin},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-store"},
                     {"Content-Security-Policy", "sandbox; default-src 'none'"}};
  finish(request, std::move(refused));
}

void answer_file_request(WebKitURISchemeRequest* request, const WebViewOptions& options) {
  struct Pending {
    std::shared_ptr<HeldRequest> held;
    SchemeResponse response;
  };
  std::shared_ptr<HeldRequest> held(new HeldRequest(request), &HeldRequest::release);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string lane = options.file_lane ? options.file_lane(uri) : uri;
  auto work = [held, serve = options.serve_file, uri] {
    auto* pending = new Pending{held, SchemeResponse{}};
    run_guarded([&] { pending->response = serve ? serve(uri) : SchemeResponse::text(404, "not found"); });
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          if (!p->held->given_up()) finish(p->held->request(), std::move(p->response));
          delete p;
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
  };
  auto dropped = [held = std::weak_ptr<HeldRequest>(held)] {
    auto h = held.lock();
    return h != nullptr && h->given_up();
  };
  if (file_pool().submit(std::move(lane), std::move(work), std::move(dropped))) return;
  refuse_busy(request, options);
}

}  // namespace

void answer_scheme_request(WebKitURISchemeRequest* request, const WebViewOptions& options) {
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  SchemeResponse r;
  if (scheme == kAppScheme) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_app_url(uri, options.app_origin) && uri != options.app_origin) {
      r = SchemeResponse::text(404, "not found");
    } else {
      r = options.serve_app ? options.serve_app(path ? path : "") : SchemeResponse::text(404, "not found");
    }
  } else {
    answer_file_request(request, options);
    return;
  }
  finish(request, std::move(r));
}

}  // namespace yelto::platform::gtk_view
