// The program's one window: a GTK window holding a WebKitGTK view of the embedded page.
//
// The view serves two URL schemes of ours: the application scheme ("yelto://app/...", the embedded
// page and its assets) and the local-file scheme ("yelto-file://localhost/<path>"); both answer
// through callbacks. The page reaches the native side through a script message handler with a
// reply, and the native side pushes events into the page. The bridge script is injected into the
// top frame only, and only into pages of the application origin; messages are accepted only while
// the top document is the application's. Navigation of the top frame away from the application
// origin, any remote origin, new windows and downloads are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane-common/result.h"
#include "yelto-app/src/main/platform/image.h"

namespace yelto::platform {

// Window requests; each can fail (the window is gone), and the caller may ignore the failure.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual morvane::common::Result<bool, std::string> is_visible() = 0;
  virtual morvane::common::Result<bool, std::string> is_focused() = 0;
  virtual morvane::common::Status<std::string> show() = 0;
  virtual morvane::common::Status<std::string> hide() = 0;
  virtual morvane::common::Status<std::string> unminimize() = 0;
  virtual morvane::common::Status<std::string> set_focus() = 0;
  virtual morvane::common::Status<std::string> destroy() = 0;
  // A document of the local-file scheme (`url`, "yelto-file://localhost/...") shown in a view of its own
  // over `area` of the window's page (in the page's pixels), with a web process of its own: a large PDF
  // or HTML page is taken in and laid out there, never on the page's thread. The same url again only
  // moves the view. Windows without such a view refuse.
  virtual morvane::common::Status<std::string> show_document(const std::string& /*url*/, int /*x*/, int /*y*/,
                                                             int /*width*/, int /*height*/) {
    return morvane::common::err(std::string("esta ventana no muestra documentos aparte"));
  }
  // Hides that view and drops its document (its web process stops working on it).
  virtual morvane::common::Status<std::string> hide_document() { return morvane::common::ok_unit; }
};

struct WindowSettings {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  RgbaImage icon;
};

// An answer of one of our URL schemes. The body is either `body` or, when fd >= 0, the file behind
// fd (owned by the response) of `length` bytes.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int fd = -1;
  std::uint64_t length = 0;

  static SchemeResponse text(int status, std::string message) {
    SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(message);
    return r;
  }
};

// One message the page posted: its bridge token, a name and either a JSON text or bytes.
struct PageMessage {
  std::string token;
  std::string name;
  std::optional<std::string> json;
  std::optional<std::string> bytes;
};

struct PageReply {
  // Bytes cross to the page as Base64 text; Base64 is bytes already written so (by a thread that
  // answered off the main thread, which thus spares the main thread the encoding).
  enum class Kind { Json, Bytes, Base64, Error };
  Kind kind = Kind::Json;
  std::string data;  // JSON text, raw bytes, their Base64 text or the error text
  static PageReply json(std::string text) { return {Kind::Json, std::move(text)}; }
  static PageReply raw(std::string bytes) { return {Kind::Bytes, std::move(bytes)}; }
  static PageReply base64(std::string text) { return {Kind::Base64, std::move(text)}; }
  static PageReply error(std::string text) { return {Kind::Error, std::move(text)}; }
};

using ReplyFn = std::function<void(PageReply)>;

// The threads that serve local-file requests, and how many of them one lane may hold.
inline constexpr std::size_t kFileThreads = 4;
inline constexpr std::size_t kFileThreadsPerLane = 2;

struct WebViewOptions {
  WindowSettings window;
  std::string app_origin = "yelto://app";  // scheme "yelto", host "app"
  std::string start_path = "/index.html";
  std::string bridge_script;
  // Answers a request of the application scheme; the argument is the URL's path, still encoded.
  std::function<SchemeResponse(const std::string& path)> serve_app;
  // Answers a request of the local-file scheme; the argument is the whole URL. Called on one of the
  // local-file threads, never on the window's, so it may wait on the file system.
  std::function<SchemeResponse(const std::string& uri)> serve_file;
  // The lane of a local-file request (the listed place its file lies below), found from the URL's
  // text alone; unset: each request a lane of its own. The requests are served by a few threads
  // (kFileThreads), at most kFileThreadsPerLane of them for one lane at once.
  std::function<std::string(const std::string& uri)> file_lane;
  // A message from the page; answer through the ReplyFn exactly once (now or later).
  std::function<void(PageMessage, ReplyFn)> on_message;
  // A folder of the program's own where the view keeps what it compiles (its content rules); a
  // fresh private folder of the system's temporary folder when empty.
  std::string private_dir;
  // The window's close button (or any close request); the window stays open unless this acts.
  std::function<void()> on_close_request;
  // Lets a WebDriver server drive this window's view (end-to-end tests only): the view is marked as
  // controlled by automation and is handed to the automation session the driver starts. Off unless
  // the program was started for it; nothing in the page can turn it on.
  bool automation = false;
  // Called (by tests) with the URL of each document the document view lets in as its top document,
  // right after it does so (WindowOps::show_document).
  std::function<void(const std::string& uri)> document_let_in;
};

inline constexpr const char* kAppScheme = "yelto";
inline constexpr const char* kFileScheme = "yelto-file";
inline constexpr const char* kMessageHandler = "yelto";

class WebWindow : public WindowOps {
 public:
  // Calls the page's event dispatcher with the event name and its JSON payload text.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
  // The GtkWindow (for dialogs), null once destroyed.
  virtual void* native_window() = 0;
  // Runs a script in the page and hands its result as a string (for tests).
  virtual void evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
};

// A rectangle of the screen, in the desktop's logical pixels (as windows are placed).
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// Where a window hidden at `last` is shown again, among the monitors there are now (the primary one
// first). It stays where it was while its top edge lies on a monitor with at least 100 pixels of its
// width (or all of it, when narrower) and 50 of its height there: its title bar can be reached.
// Otherwise (its monitor was unplugged, or the screens were arranged anew) it is centred on the
// first monitor, its top left corner kept on that monitor. No monitor: where it was.
ScreenRect place_on_monitors(ScreenRect last, const std::vector<ScreenRect>& monitors);

// Requires GTK to be initialised. The window is created and shown.
morvane::common::Result<std::unique_ptr<WebWindow>, std::string> create_web_window(WebViewOptions options);

// Whether the view may navigate to `uri` (any frame): the application origin and our local
// schemes, blob:, about:blank and about:srcdoc; never a remote or other local origin, nor data:.
// Below every policy the view refuses every network load (gtk_view::kNetworkRules).
bool navigation_allowed(const std::string& uri, const std::string& app_origin);
// Whether `uri` lies in the application origin ("yelto://app/...").
bool is_app_url(const std::string& uri, const std::string& app_origin);
// Whether the document view may show `uri` as its document: a file of the local-file scheme, or the
// empty document it shows while hidden.
bool document_url_allowed(const std::string& uri);

}  // namespace yelto::platform
