// The page bridge in a real WebKit view (needs an X display: ctest runs it under Xvfb).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "morvane-common/json.h"
#include "yelto-app/src/main/commands/dispatcher.h"
#include "yelto-app/src/main/platform/dialogs.h"
#include "yelto-app/src/main/platform/request_pool.h"
#include "yelto-app/src/main/platform/fakes.h"
#include "yelto-app/src/main/shell/bridge.h"
#include "yelto-app/src/main/shell/context.h"
#include "yelto-app/src/main/shell/file_scheme.h"
#include "yelto-app/tests/shell_fixture.h"
#include "yelto-app/tests/test_support.h"

namespace yelto::app {
const AssetTable& test_assets();

namespace {

namespace json = morvane::common::json;

class PageCommands final : public CommandHandler {
 public:
  platform::WebWindow* window = nullptr;
  std::string allowed_path, denied_path, slow_path;
  std::optional<json::Value> result;
  int echoes = 0;
  std::function<void()> release_file;
  std::shared_ptr<std::atomic<bool>> file_requested = std::make_shared<std::atomic<bool>>(false);

  std::optional<CommandOutput> invoke(AppHandle&, std::string_view name, const CommandInput& in) override {
    if (name == "echo") {
      ++echoes;
      return CommandOutput::json(*json::to_text(std::get<json::Value>(in)));
    }
    if (name == "reverse_bytes") {
      const std::string& b = std::get<std::string>(in);
      return CommandOutput::bytes(std::string(b.rbegin(), b.rend()));
    }
    if (name == "fails") return CommandOutput::error("estado bloqueado");
    if (name == "paths") {
      std::string out;
      json::Writer w(out);
      w.begin_object().key("allowed").string(allowed_path).key("denied").string(denied_path);
      w.key("slow").string(slow_path).end_object();
      return CommandOutput::json(out);
    }
    if (name == "file_requested") return CommandOutput::json(file_requested->load() ? "true" : "false");
    if (name == "release_file") {
      release_file();
      return CommandOutput::json("null");
    }
    if (name == "send_event") {
      // After the reply, like the worker would from its thread.
      g_idle_add(
          [](gpointer self) -> gboolean {
            static_cast<PageCommands*>(self)->window->emit("index:progress", R"({"done":3,"total":7,"path":"/a"})");
            return G_SOURCE_REMOVE;
          },
          this);
      return CommandOutput::json("null");
    }
    if (name == "report") {
      const json::Value& v = std::get<json::Value>(in);
      auto parsed = json::parse(v.as_object().find("value")->as_string());
      if (parsed.ok()) result = std::move(parsed).value();
      gtk_main_quit();
      return CommandOutput::json("null");
    }
    return std::nullopt;
  }
};

std::string text_of(const json::Value* v) { return v ? *json::to_text(*v) : "(absent)"; }

// Options of a window whose page is the one document `page`.
platform::WebViewOptions one_page_options(const std::string& title, const std::string& private_dir, std::string page) {
  platform::WebViewOptions options;
  options.window.title = title;
  options.private_dir = private_dir;
  options.serve_app = [page = std::move(page)](const std::string& path) {
    if (path != "/index.html") return platform::SchemeResponse::text(404, "not found");
    platform::SchemeResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = page;
    return r;
  };
  return options;
}

// A local-file request's lane: the first folder of its path ("/nas", "/docs").
std::string first_folder_lane(const std::string& uri) {
  auto path = path_of_file_url(uri).value_or("");
  return path.substr(0, path.find('/', 1));
}

TEST(WebViewBridge, RoundTripsCommandsBytesEventsAndRefusesForgedCalls) {
  yelto::testing::TempDir dir;
  testing::Rig rig;
  rig.dialogs.confirms = {true};
  rig.dialogs.picks = {std::vector<std::string>{"/picked folder"}};
  auto commands = std::make_shared<PageCommands>();
  commands->allowed_path = dir.write("allowed/note.txt", "contenido permitido");
  commands->denied_path = dir.write("denied/secret.txt", "no");
  commands->slow_path = dir.write("allowed/slow.txt", "");
  // The slow file is served only once the page's "release_file" command was answered (or after
  // ten seconds): a file request that held the window's thread would leave that command, and the
  // page's question whether the request arrived, waiting.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  commands->release_file = [release] { release->set_value(); };
  PageBridge bridge(new_bridge_token(), rig.app, commands);

  platform::WebViewOptions options;
  options.window.title = "bridge test";
  options.private_dir = dir.path();
  options.window.width = 800;
  options.window.height = 600;
  options.bridge_script = bridge_script(bridge.token());
  options.serve_app = [](const std::string& path) { return serve_asset(test_assets(), path); };
  platform::AdmissionRoots roots;
  roots.folders = {dir / "allowed"};
  options.serve_file = [roots, released, requested = commands->file_requested](const std::string& uri) {
    if (uri.ends_with("/slow.txt")) {
      requested->store(true);
      const bool in_time = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      auto r = platform::SchemeResponse::text(200, in_time ? "released" : "timed out");
      r.headers = {{"Access-Control-Allow-Origin", "yelto://app"}};
      return r;
    }
    return serve_file_url(uri, roots, "yelto://app");
  };
  options.on_message = [&](platform::PageMessage m, platform::ReplyFn reply) {
    bridge.on_message(std::move(m), std::move(reply));
  };
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  commands->window = window->get();
  guint timeout = g_timeout_add_seconds(std::getenv("YELTO_TEST_QUICK") ? 15 : 90, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  g_source_remove(timeout);

  if (!commands->result) {
    std::string state;
    (*window)->evaluate(
        "typeof window.yeltoHost + ' ' + typeof (window.webkit && window.webkit.messageHandlers && "
        "window.webkit.messageHandlers.yelto) + ' ' + document.getElementById('status').textContent + ' ' + "
        "(() => { try { window.webkit.messageHandlers.yelto.postMessage({t:'x',c:'y',a:'{}'}); return 'ok'; } "
        "catch (e) { return 'threw ' + e; } })() + ' ' + "
        "(() => { try { window.yeltoHost.invoke('echo', {}); return 'ok'; } catch (e) { return 'threw ' + e; } })()",
        [&](std::string s) {
          state = s;
          gtk_main_quit();
        });
    gtk_main();
    FAIL() << "the page never reported; host, handler, status: " << state;
  }
  const json::Object& r = commands->result->as_object();
  EXPECT_EQ(text_of(r.find("failure")), "(absent)");
  EXPECT_EQ(text_of(r.find("frozen")), "true");
  EXPECT_EQ(text_of(r.find("echo")), R"({"list":[1,null,true],"n":3,"text":"héllo"})");
  EXPECT_EQ(text_of(r.find("bytes")), "[255,0,3,2,1]");
  EXPECT_EQ(text_of(r.find("error")), R"(["string","estado bloqueado"])");
  EXPECT_EQ(text_of(r.find("unknown")), R"("Command nope not found")");
  // The shell's own services are not commands: the page's side answers them the same way.
  EXPECT_EQ(text_of(r.find("reserved")), R"("Command @confirm not found")");
  EXPECT_EQ(text_of(r.find("huge")), R"x("límite superado: argumentos de echo (más de 8 MiB)")x");
  EXPECT_EQ(text_of(r.find("hugeBytes")), R"x("límite superado: argumentos de reverse_bytes (más de 8 MiB)")x");
  EXPECT_EQ(commands->echoes, 1);
  EXPECT_EQ(text_of(r.find("confirm")), "true");
  EXPECT_EQ(text_of(r.find("folder")), R"("/picked folder")");
  EXPECT_EQ(text_of(r.find("fileUrl")), R"("yelto-file://localhost/tmp/a%20b/%C3%B1.pdf")");
  EXPECT_EQ(text_of(r.find("forged")), R"({"e":"refused"})");
  EXPECT_EQ(text_of(r.find("event")), R"({"event":"index:progress","payload":{"done":3,"path":"/a","total":7}})");
  EXPECT_EQ(text_of(r.find("allowedFile")), R"("contenido permitido")");
  EXPECT_EQ(text_of(r.find("deniedFile")), "403");
  EXPECT_EQ(text_of(r.find("slowFile")), R"("released")");
  EXPECT_EQ(text_of(r.find("remoteFetch")), R"("blocked")");
  EXPECT_EQ(rig.dialogs.calls[0], "confirm T: ¿Seguro? [Sí|No]");

  // The top frame cannot be taken away from the application origin.
  std::string where;
  (*window)->evaluate("location.href = 'http://127.0.0.1:9/'; 1", [](std::string) {});
  g_timeout_add(1500, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  (*window)->evaluate("location.href", [&](std::string s) {
    where = s;
    gtk_main_quit();
  });
  gtk_main();
  EXPECT_EQ(where, "yelto://app/index.html");
}

// A socket on the loopback interface that counts the connections it is offered.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Connections offered so far (each accepted and closed at once).
  int connections() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++count_;
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int count_ = 0;
};

// Nothing the view shows reaches the network, whatever tries: a fetch, a WebSocket, an image or a
// frame of http(s) or ws(s) from a page without any policy of its own (as a flaw in a viewer could
// run), and no connection is ever offered; nor may a frame be given a data: document.
TEST(WebViewNetwork, NoLoadReachesTheNetworkAndNoFrameGetsADataDocument) {
  Listener listener;
  const std::string host = "127.0.0.1:" + std::to_string(listener.port());
  const std::string page =
      "<!doctype html><html><body><script>\n'use strict';\n"
      "const http = 'http://" + host + "/', ws = 'ws://" + host + "/';\n"
      "const result = {};\n"
      "const tries = [\n"
      "  fetch(http + 'fetch').then(() => 'fetched', () => 'blocked').then((v) => { result.fetch = v; }),\n"
      "  new Promise((r) => { const s = new WebSocket(ws + 'socket'); s.onopen = () => r('open');\n"
      "    s.onerror = () => r('blocked'); }).then((v) => { result.socket = v; }),\n"
      "  new Promise((r) => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('blocked');\n"
      "    i.src = http + 'image.png'; }).then((v) => { result.image = v; }),\n"
      "];\n"
      "const frame = document.createElement('iframe'); frame.src = http + 'frame'; document.body.append(frame);\n"
      "const data = document.createElement('iframe');\n"
      "data.src = 'data:text/html,<p>hecho aqui</p>'; document.body.append(data);\n"
      "Promise.all(tries).then(() => setTimeout(() => {\n"
      "  try { result.dataFrame = data.contentWindow.location.href; } catch (e) { result.dataFrame = 'other origin'; }\n"
      "  window.outcome = JSON.stringify({ fetch: result.fetch, socket: result.socket, image: result.image,\n"
      "                                    dataFrame: result.dataFrame });\n"
      "}, 1500));\n"
      "</script></body></html>";

  yelto::testing::TempDir dir;
  platform::WebViewOptions options = one_page_options("network test", dir.path(), page);
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::getenv("YELTO_TEST_QUICK") ? 20 : 90);
  while (outcome.empty() && std::chrono::steady_clock::now() < deadline) {
    bool answered = false;
    (*window)->evaluate("window.outcome || ''", [&](std::string s) {
      outcome = s;
      answered = true;
    });
    while (!answered) gtk_main_iteration();
    listener.connections();  // closes what was offered, so that a socket that got through fails at once
    if (outcome.empty() || outcome.rfind("error", 0) == 0) {
      outcome.clear();
      g_usleep(100'000);
      while (gtk_events_pending()) gtk_main_iteration();
    }
  }
  ASSERT_FALSE(outcome.empty()) << "the page never finished";
  EXPECT_EQ(outcome, R"({"fetch":"blocked","socket":"blocked","image":"blocked","dataFrame":"about:blank"})");
  EXPECT_EQ(listener.connections(), 0);
}

// Runs the window's loop until `done` holds or the deadline passes; whether it holds.
bool pump_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!gtk_events_pending()) g_usleep(10'000);
    while (gtk_events_pending()) gtk_main_iteration();
  }
  return done();
}

// The page reads 200 files below a listed folder that stops answering, through the bridge and the
// program's dispatcher, then one file of a healthy folder: the hung reads hold at most two threads
// and wait in their folder's queue, and the healthy file is read meanwhile. Every read is answered
// once the folder answers again.
TEST(WebViewCommands, ReadsBelowAHungFolderHoldABoundedShareOfTheThreads) {
  yelto::testing::TempDir dir;
  const std::string far = dir.write("nas/a.txt", "lejos");
  const std::string near = dir.write("docs/b.txt", "cerca");
  testing::Rig rig(testing::config_with({dir / "nas", dir / "docs"}));
  struct Seen {
    std::mutex mu;
    std::set<std::thread::id> threads;
    int hung_now = 0, hung_most = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto seen = std::make_shared<Seen>();
  commands::CommandServices services;
  // The admitted path of a file below the hung folder waits here: its folder's lookup hangs.
  services.admitted = [seen, nas = dir / "nas/"](const std::string& admitted) {
    const bool hung = admitted.starts_with(nas);
    {
      std::lock_guard lock(seen->mu);
      seen->threads.insert(std::this_thread::get_id());
      if (hung) seen->hung_most = std::max(seen->hung_most, ++seen->hung_now);
    }
    if (!hung) return;
    seen->released.wait();
    std::lock_guard lock(seen->mu);
    --seen->hung_now;
  };
  PageBridge bridge(new_bridge_token(), rig.app, std::make_shared<commands::Dispatcher>(std::move(services)));
  std::string far_text, near_text;
  json::Writer(far_text).string(far);
  json::Writer(near_text).string(near);
  const std::string page =
      "<!doctype html><html><body><script>\n'use strict';\n"
      "window.done = 0;\n"
      "for (let i = 0; i < 200; i++) window.yeltoHost.invoke('read_file_bytes', { path: " + far_text + " })\n"
      "  .then(() => {}, () => {}).then(() => { window.done++; });\n"
      "window.yeltoHost.invoke('read_text_raw', { path: " + near_text + " })\n"
      "  .then((t) => { window.outcome = t; }, (e) => { window.outcome = 'failed ' + e; });\n"
      "</script></body></html>";
  platform::WebViewOptions options = one_page_options("commands test", dir.path(), page);
  options.bridge_script = bridge_script(bridge.token());
  options.on_message = [&](platform::PageMessage m, platform::ReplyFn reply) {
    bridge.on_message(std::move(m), std::move(reply));
  };
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  const auto value_of = [&](const char* script) {
    std::string out;
    bool answered = false;
    (*window)->evaluate(script, [&](std::string s) {
      out = std::move(s);
      answered = true;
    });
    while (!answered) gtk_main_iteration();
    return out;
  };
  const auto seconds = std::chrono::seconds(std::getenv("YELTO_TEST_QUICK") ? 20 : 90);
  std::string outcome;
  pump_until(std::chrono::steady_clock::now() + seconds, [&] {
    outcome = value_of("window.outcome || ''");
    return !outcome.empty() && outcome.rfind("error", 0) != 0;
  });
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(outcome, "cerca") << "the healthy file was not read while the other folder hung";
    EXPECT_GE(seen->hung_most, 1);
    EXPECT_LE(seen->hung_most, 2);
    EXPECT_LE(seen->threads.size(), platform::RequestPool::kMostThreads);
  }
  seen->release.set_value();
  EXPECT_TRUE(pump_until(std::chrono::steady_clock::now() + seconds, [&] { return value_of("String(window.done)") == "200"; }));
  std::lock_guard lock(seen->mu);
  EXPECT_LE(seen->hung_most, 2);
}

// The page fetches 200 files below a listed folder that does not answer, then one in a healthy
// folder: the hung requests hold at most the local-file threads' share of one lane, never more
// threads than the pool has, and the healthy file is served meanwhile.
TEST(WebViewFiles, FetchesBelowAHungFolderHoldABoundedShareOfTheThreads) {
  const std::string page =
      "<!doctype html><html><body><script>\n'use strict';\n"
      "for (let i = 0; i < 200; i++) fetch('yelto-file://localhost/nas/' + i + '.txt').catch(() => {});\n"
      "fetch('yelto-file://localhost/docs/ok.txt').then((r) => r.text())\n"
      "  .then((t) => { window.outcome = t; }, (e) => { window.outcome = 'failed ' + e; });\n"
      "</script></body></html>";
  struct Seen {
    std::mutex mu;
    std::set<std::thread::id> threads;
    int now = 0, most = 0, hung_now = 0, hung_most = 0, hung_arrived = 0;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto seen = std::make_shared<Seen>();
  yelto::testing::TempDir dir;
  platform::WebViewOptions options = one_page_options("files test", dir.path(), page);
  options.file_lane = first_folder_lane;
  options.serve_file = [seen](const std::string& uri) {
    const bool hung = uri.find("/nas/") != std::string::npos;
    {
      std::lock_guard lock(seen->mu);
      seen->threads.insert(std::this_thread::get_id());
      seen->most = std::max(seen->most, ++seen->now);
      if (hung) {
        ++seen->hung_arrived;
        seen->hung_most = std::max(seen->hung_most, ++seen->hung_now);
      }
    }
    if (hung) seen->released.wait();  // the folder's lookup hangs until the test lets it go
    std::lock_guard lock(seen->mu);
    --seen->now;
    if (hung) --seen->hung_now;
    auto r = platform::SchemeResponse::text(200, hung ? "tarde" : "servido");
    r.headers = {{"Access-Control-Allow-Origin", "yelto://app"}};
    return r;
  };
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  std::string outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::getenv("YELTO_TEST_QUICK") ? 20 : 90);
  while (outcome.empty() && std::chrono::steady_clock::now() < deadline) {
    bool answered = false;
    (*window)->evaluate("window.outcome || ''", [&](std::string s) {
      outcome = s;
      answered = true;
    });
    while (!answered) gtk_main_iteration();
    if (outcome.empty() || outcome.rfind("error", 0) == 0) {
      outcome.clear();
      g_usleep(100'000);
      while (gtk_events_pending()) gtk_main_iteration();
    }
  }
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(outcome, "servido") << "the healthy file was not served while the other folder hung";
    EXPECT_GE(seen->hung_arrived, 1);
    EXPECT_LE(seen->hung_most, static_cast<int>(platform::kFileThreadsPerLane));
    EXPECT_LE(seen->most, static_cast<int>(platform::kFileThreads));
    EXPECT_LE(seen->threads.size(), platform::kFileThreads);
  }
  seen->release.set_value();
}


// A script's result in a view, as text ("" when it failed).
std::string evaluate_in(WebKitWebView* view, const char* script) {
  struct Wait {
    std::string out;
    bool answered = false;
  } wait;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v != nullptr) {
          char* s = jsc_value_to_string(v);
          w->out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        w->answered = true;
      },
      &wait);
  pump_until(std::chrono::steady_clock::now() + std::chrono::seconds(30), [&] { return wait.answered; });
  return wait.out;
}

// The window's two views: the page's, and the document view once it was made (else null).
std::pair<WebKitWebView*, WebKitWebView*> views_of(platform::WebWindow& window) {
  GtkWidget* overlay = gtk_bin_get_child(GTK_BIN(static_cast<GtkWidget*>(window.native_window())));
  GtkWidget* page = gtk_bin_get_child(GTK_BIN(overlay));
  GtkWidget* doc = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* l = children; l != nullptr; l = l->next)
    if (l->data != page) doc = GTK_WIDGET(l->data);
  g_list_free(children);
  return {WEBKIT_WEB_VIEW(page), doc != nullptr ? WEBKIT_WEB_VIEW(doc) : nullptr};
}

// Options of a window whose page is a plain document, and whose local files are served by `serve`.
platform::WebViewOptions document_window_options(const std::string& private_dir,
                                                 std::function<platform::SchemeResponse(const std::string&)> serve) {
  platform::WebViewOptions options =
      one_page_options("documents test", private_dir, "<!doctype html><html><body>pagina</body></html>");
  options.serve_file = std::move(serve);
  return options;
}

// The page is loaded once its network rules are in: only then is there a document view to show.
bool page_loaded(WebKitWebView* page, std::chrono::steady_clock::time_point deadline) {
  return pump_until(deadline, [&] { return evaluate_in(page, "document.readyState") == "complete"; });
}

// The document view over the pane. The user moves on to another document just as the one before
// it is let in, before it has begun to show: the older one still begins to arrive after the newer
// was asked for (the view's address already names the newer one then), and must not be shown under
// the newer one's head while that one is on its way; the newer one is shown once it arrives.
TEST(WebViewDocuments, AnOlderDocumentArrivingAfterANewerWasAskedForIsNotShown) {
  yelto::testing::TempDir dir;
  const std::string older = file_url(dir.path() + "/antes.html");
  // As the page names a PDF: a name written with escapes, and a fragment for the viewer.
  const std::string newer = file_url(dir.path() + "/después 1.html") + "#toolbar=1&view=FitH";
  struct Served {
    std::promise<void> asked;  // the newer document was asked for
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto served = std::make_shared<Served>();
  platform::WebViewOptions options = document_window_options(dir.path(), [served](const std::string& uri) {
    const bool late = uri.find("/despu") != std::string::npos;
    if (late) {
      served->asked.set_value();
      served->released.wait_for(std::chrono::seconds(60));
    }
    platform::SchemeResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = late ? "<!doctype html><body>despues</body>" : "<!doctype html><body>antes</body>";
    return r;
  });
  platform::WebWindow* shown_in = nullptr;
  bool moved_on = false;
  options.document_let_in = [&](const std::string& uri) {
    if (moved_on || uri != older) return;
    moved_on = true;
    EXPECT_TRUE(shown_in->show_document(newer, 10, 10, 300, 200).ok());
  };
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  shown_in = window->get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(page_loaded(views_of(**window).first, deadline));
  ASSERT_TRUE((*window)->show_document(older, 10, 10, 300, 200).ok());
  auto asked = served->asked.get_future();
  ASSERT_TRUE(pump_until(deadline, [&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the newer document was never asked for";
  while (gtk_events_pending()) gtk_main_iteration();
  WebKitWebView* doc = views_of(**window).second;
  ASSERT_NE(doc, nullptr) << "no document view";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(doc)))
      << "shown while the newer document is on its way: " << evaluate_in(doc, "document.body.textContent");
  served->release.set_value();
  std::string seen;
  EXPECT_TRUE(pump_until(deadline, [&] {
    if (!gtk_widget_get_visible(GTK_WIDGET(doc))) return false;
    seen = evaluate_in(doc, "document.body ? document.body.textContent : ''");
    return seen == "despues";
  })) << "the newer document never showed; shown: " << seen;
}

// The page's process ends (a crash) and the page is loaded anew, knowing of no document shown: the
// document view goes with the page that showed it, instead of staying over the new page's pane.
TEST(WebViewDocuments, APageLoadedAnewAfterItsProcessEndedHasNoDocumentOverIt) {
  yelto::testing::TempDir dir;
  auto window = platform::create_web_window(document_window_options(dir.path(), [](const std::string&) {
    platform::SchemeResponse r;
    r.content_type = "text/html; charset=utf-8";
    r.body = "<!doctype html><body>documento</body>";
    return r;
  }));
  ASSERT_TRUE(window.ok()) << window.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  WebKitWebView* page = views_of(**window).first;
  ASSERT_TRUE(page_loaded(page, deadline));
  ASSERT_TRUE((*window)->show_document(file_url(dir.path() + "/uno.html"), 10, 10, 300, 200).ok());
  WebKitWebView* doc = views_of(**window).second;
  ASSERT_NE(doc, nullptr);
  ASSERT_TRUE(pump_until(deadline, [&] { return gtk_widget_get_visible(GTK_WIDGET(doc)) != FALSE; }));
  evaluate_in(page, "window.before = 1");
  webkit_web_view_terminate_web_process(page);
  ASSERT_TRUE(pump_until(deadline, [&] {
    return evaluate_in(page, "document.readyState + (window.before ? ' old' : ' new')") == "complete new";
  })) << "the page was not loaded again";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(doc))) << "the document stayed over the page loaded anew";
  // The new page shows a document again as the first did.
  ASSERT_TRUE((*window)->show_document(file_url(dir.path() + "/dos.html"), 10, 10, 300, 200).ok());
  EXPECT_TRUE(pump_until(deadline, [&] { return gtk_widget_get_visible(GTK_WIDGET(doc)) != FALSE; }));
}

// A fetch the page gave up while it waited behind a folder that hangs is never served: once the
// folder answers, the fetch queued after it is, and the one given up is not. Each step of the page
// waits for a file of a healthy folder to be served, which the view asks for after what came before
// it (the request given up, then its cancellation).
TEST(WebViewFiles, AFetchThePageGaveUpIsNotServedWhenItsTurnComes) {
  const std::string page =
      "<!doctype html><html><body><script>\n'use strict';\n"
      "const base = 'yelto-file://localhost/';\n"
      "const text = (name, init) => fetch(base + name, init).then((r) => r.text());\n"
      "for (let i = 0; i < 2; i++) text('nas/hung' + i).catch(() => {});\n"
      "const abort = new AbortController();\n"
      "text('nas/given-up', { signal: abort.signal }).catch(() => {});\n"
      "const last = text('nas/last');\n"
      "text('docs/asked').then(() => { abort.abort(); return text('docs/cancelled'); })\n"
      "  .then(() => { window.stage = 'waiting'; return last; })\n"
      "  .then((t) => { window.stage = 'served ' + t; }, (e) => { window.stage = 'failed ' + e; });\n"
      "</script></body></html>";
  struct Seen {
    std::mutex mu;
    std::vector<std::string> served;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto seen = std::make_shared<Seen>();
  yelto::testing::TempDir dir;
  platform::WebViewOptions options = one_page_options("cancel test", dir.path(), page);
  options.file_lane = first_folder_lane;
  options.serve_file = [seen](const std::string& uri) {
    const std::string name = path_of_file_url(uri).value_or("");
    {
      std::lock_guard lock(seen->mu);
      seen->served.push_back(name);
    }
    if (name.rfind("/nas/hung", 0) == 0) seen->released.wait();  // the folder hangs until the test lets it go
    auto r = platform::SchemeResponse::text(200, name);
    r.headers = {{"Access-Control-Allow-Origin", "yelto://app"}};
    return r;
  };
  auto window = platform::create_web_window(std::move(options));
  ASSERT_TRUE(window.ok()) << window.error();
  const auto stage_once = [&] {
    std::string stage;
    bool answered = false;
    (*window)->evaluate("window.stage || ''", [&](std::string s) {
      stage = s;
      answered = true;
    });
    while (!answered) gtk_main_iteration();
    return stage;
  };
  const auto wait_stage = [&](const std::function<bool(const std::string&)>& reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string stage = stage_once();
    while (!reached(stage) && std::chrono::steady_clock::now() < deadline) {
      g_usleep(50'000);
      while (gtk_events_pending()) gtk_main_iteration();
      stage = stage_once();
    }
    return stage;
  };
  EXPECT_EQ(wait_stage([](const std::string& s) { return !s.empty(); }), "waiting");
  seen->release.set_value();
  EXPECT_EQ(wait_stage([](const std::string& s) { return s.rfind("waiting", 0) != 0; }), "served /nas/last");
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(std::count(seen->served.begin(), seen->served.end(), "/nas/given-up"), 0)
      << "the fetch the page gave up was served";
  EXPECT_EQ(std::count(seen->served.begin(), seen->served.end(), "/nas/last"), 1);
}

// The box the page's confirmations use asks before something is removed or rebuilt: Enter (the
// box's default) must answer Cancel, and only a press on OK answers yes.
TEST(GtkDialogs, TheConfirmBoxAnswersCancelOnEnter) {
  platform::GtkDialogs dialogs([]() -> void* { return nullptr; });
  auto box_on_screen = [](const char* title) -> GtkWindow* {
    for (int i = 0; i < 200; ++i) {
      while (gtk_events_pending()) gtk_main_iteration();
      GList* all = gtk_window_list_toplevels();
      GtkWindow* found = nullptr;
      for (GList* l = all; l != nullptr; l = l->next) {
        GtkWindow* w = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(w);
        if (t != nullptr && std::string(t) == title && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
      }
      g_list_free(all);
      if (found != nullptr) return found;
      g_usleep(20'000);
    }
    return nullptr;
  };
  std::optional<bool> answer;
  dialogs.confirm("¿Reconstruir el índice desde cero?", "Confirmar", "Aceptar", "Cancelar",
                  [&](bool yes) { answer = yes; });
  GtkWindow* box = box_on_screen("Confirmar");
  ASSERT_NE(box, nullptr);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  ASSERT_NE(cancel, nullptr);
  EXPECT_TRUE(gtk_widget_has_default(cancel));
  EXPECT_EQ(gtk_window_get_focus(box), cancel);  // Enter as the box opens lands on Cancel
  gtk_window_set_focus(box, nullptr);
  EXPECT_TRUE(gtk_window_activate_default(box));  // and so does the default, with nothing focused
  // An activated button shows itself pressed for a moment before it is clicked.
  for (int i = 0; i < 200 && !answer; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    g_usleep(10'000);
  }
  EXPECT_EQ(answer, std::optional<bool>(false));

  answer.reset();
  dialogs.confirm("¿Quitar esta carpeta del índice?", "Confirmar otra vez", "Aceptar", "Cancelar",
                  [&](bool yes) { answer = yes; });
  box = box_on_screen("Confirmar otra vez");
  ASSERT_NE(box, nullptr);
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  while (gtk_events_pending()) gtk_main_iteration();
  EXPECT_EQ(answer, std::optional<bool>(true));
}

}  // namespace
}  // namespace yelto::app

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run this test under tests/xvfb/run-xvfb.sh\n");
    return 1;
  }
  int rc = RUN_ALL_TESTS();
  // The toolkit keeps its allocations until the process ends; leave without the leak report.
  std::fflush(stdout);
  ::_exit(rc);
}
