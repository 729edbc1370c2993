/*
 * Shows a tray icon with a menu by serving two objects on a D-Bus connection of its own and
 * registering them with the desktop's status-notifier watcher. create checks the icon and starts
 * the connection; on_connected then publishes the objects, listens to the watcher and asks for a
 * bus name. Registration goes out once both a name and a watcher are there, in whichever order
 * they come, and the icon counts as shown when the watcher has accepted it and a host is present.
 * Clicks travel from the D-Bus handlers through after_reply to the program's callbacks. The
 * callbacks share one State by raw pointer, so the destructor cancels pending work before freeing
 * it.
 */
#include "yelto-app/src/main/platform/tray.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "morvane-common/fmt.h"
#include "morvane-common/log.h"
#include "yelto-app/src/main/platform/guard.h"
#include "yelto-app/src/main/platform/tray_menu.h"

namespace yelto::platform {

namespace mc = morvane::common;

namespace {

constexpr const char* kLog = "yelto_app::platform::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Several trays in one process (the tests) each own a name of their own.
std::atomic<unsigned> tray_counter{0};

// True when the tray's destructor stopped the operation. Callbacks must then leave the State
// alone, as it may already be freed.
bool cancelled(const GError* e) { return e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// The icon as the protocol carries it: rows of 32-bit ARGB pixels in network byte order.
GVariant* icon_pixmaps(const RgbaImage& icon) {
  std::vector<std::uint8_t> argb(icon.pixels.size());
  // Moves alpha from last to first, byte by byte, so the result does not depend on the machine's
  // byte order: the pixel 10, 20, 30, 255 becomes 255, 10, 20, 30.
  for (std::size_t i = 0; i + 3 < icon.pixels.size(); i += 4) {
    argb[i] = icon.pixels[i + 3];
    argb[i + 1] = icon.pixels[i];
    argb[i + 2] = icon.pixels[i + 1];
    argb[i + 3] = icon.pixels[i + 2];
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  // Turns the builder's floating reference into a full one, which the State owns and the
  // destructor drops.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

// An empty array has no child to take its type from, so the element type must be spelled out. The
// result is floating: whoever receives it takes it over.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// Lives from a successful create to the destructor. An id of 0 means that step was not reached or
// failed, which lets the destructor undo a setup that stopped halfway.
struct StatusNotifierTray::State {
  TrayOptions options;
  GVariant* pixmaps = nullptr;
  GCancellable* cancel = g_cancellable_new();
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  GDBusConnection* bus = nullptr;
  gulong closed_handler = 0;
  guint item_object = 0;
  guint menu_object = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  guint host_registered_sub = 0;
  guint host_unregistered_sub = 0;
  guint properties_sub = 0;
  std::string service;  // the bus name given to the watcher
  bool watcher_present = false;
  // Set while a registration call is on its way, so that maybe_register does not send a second
  // one.
  bool registering = false;
  bool registered = false;
  bool host = false;
  bool shown = false;  // what on_shown last said
  // Counts the watchers seen go away: an answer from an earlier watcher is dropped.
  unsigned epoch = 0;
  // What clicks and menu items do, in the order their calls came, each waiting for its call's reply
  // to leave (after_reply); numbered so that a flush runs exactly the actions queued before it.
  std::deque<std::pair<std::uint64_t, std::function<void()>>> after_replies;
  std::uint64_t last_after_reply = 0;

  // The four flags describe one particular watcher and fall together. The service name is kept, so
  // a watcher that appears later can be given the item at once.
  void lose_watcher() {
    watcher_present = registering = registered = host = false;
    ++epoch;
    note_shown();
  }
  // Tells the program when the icon comes to be shown or stops being shown.
  void note_shown() {
    const bool now = registered && host;
    if (now == shown) return;
    // Stored before the callback runs, so that a nested call compares with the new value and does
    // not report the same change again.
    shown = now;
    if (options.on_shown) run_guarded([&] { options.on_shown(now); });
  }
};

namespace {

using State = StatusNotifierTray::State;

// An asynchronous call to the watcher. Its state is touched only when the call was not cancelled:
// cancelling happens only when the tray is destroyed.
struct Pending {
  State* state;
  // The epoch when the call was sent. A call sent in epoch 3 whose watcher vanishes finds the
  // State at 4, and its answer no longer counts.
  unsigned epoch;
};

using VariantPtr = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

struct Answer {
  State* state = nullptr;     // null when the call was cancelled
  bool same_watcher = false;  // asked of the watcher that is still there
  VariantPtr reply{nullptr, &g_variant_unref};  // null on an error
};

// Common end of the calls to the watcher: frees the Pending and sorts the outcome. A caller must
// check for a null state first, then same_watcher, and only then look at the reply.
Answer finish_watcher_call(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  Answer a;
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
  // Comes before any use of p->state, which may be gone after a cancellation.
  if (cancelled(e)) {
    g_error_free(e);
    return a;
  }
  a.state = p->state;
  a.same_watcher = p->epoch == a.state->epoch;
  if (e != nullptr) {
    // A call cut short because its watcher went away is expected to fail, so only errors from the
    // present watcher are logged.
    if (a.same_watcher) KEL_LOG_WARN(kLog, "the status-notifier watcher answered with an error: {}", e->message);
    g_error_free(e);
    return a;
  }
  a.reply.reset(reply);
  return a;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  Answer a = finish_watcher_call(source, result, data);
  if (a.state == nullptr || !a.same_watcher) return;
  State* s = a.state;
  // Starts from false, so an error or a value of the wrong type counts as no host.
  s->host = false;
  if (a.reply != nullptr) {
    GVariant* value = nullptr;
    // query_host demanded a reply of type (v), so the outer shape is already checked by GDBus;
    // only the type of the value inside is still open.
    g_variant_get(a.reply.get(), "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      s->host = g_variant_get_boolean(value);
    } else {
      KEL_LOG_WARN(kLog, "the status-notifier watcher's IsStatusNotifierHostRegistered is not a boolean");
    }
    g_variant_unref(value);
  }
  s->note_shown();
}

void query_host(State* s) {
  if (s->bus == nullptr || !s->watcher_present) return;
  // The flag keeps the bus from launching a watcher just to answer, and -1 selects the default
  // timeout of GDBus.
  g_dbus_connection_call(s->bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, s->cancel, &on_host_answer,
                         new Pending{s, s->epoch});
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  Answer a = finish_watcher_call(source, result, data);
  if (a.state == nullptr || !a.same_watcher) return;
  a.state->registering = false;
  // A refused item stays unregistered, and no timer tries again: the next attempt needs another
  // call of maybe_register, for instance when a watcher appears anew.
  if (a.reply == nullptr) return;
  a.state->registered = true;
  a.state->note_shown();  // a host may have announced itself already
  // The signal announces hosts only as they arrive; one that was there before the tray has to be
  // asked for.
  query_host(a.state);
}

// Called whenever one of its conditions may have become true; the call that finds the last one met
// sends the request. If the name comes first, that call stops at watcher_present and the watcher's
// appearance registers the item.
void maybe_register(State* s) {
  if (s->bus == nullptr || s->service.empty() || !s->watcher_present || s->registering || s->registered) return;
  s->registering = true;
  g_dbus_connection_call(s->bus, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", s->service.c_str()), G_VARIANT_TYPE("()"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, s->cancel, &on_registered, new Pending{s, s->epoch});
}

// Runs an action a peer asked for once its reply has left: "quit" ends the process, and the
// peer should have its answer first.
struct AfterReply {
  State* state;
  std::uint64_t number;
};

// Flushes finish in any order, but one that finishes has sent every reply queued before it: it
// runs every action up to its own that an earlier flush has not run yet, in the calls' order.
void on_flushed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<AfterReply> a(static_cast<AfterReply*>(data));
  GError* e = nullptr;
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, &e);
  // Only cancellation stops the actions. If the flush failed for another reason, such as a closed
  // bus, the user's click is still carried out.
  bool stop = cancelled(e);
  if (e != nullptr) g_error_free(e);
  if (stop) return;  // the tray is being destroyed: its state may be gone
  // An action may destroy the tray (and the state with it), which cancels this: checked after each.
  GCancellable* cancel = G_CANCELLABLE(g_object_ref(a->state->cancel));
  auto& queue = a->state->after_replies;
  // The cancel check must stay first: after an action destroyed the tray, the queue itself is
  // gone. If flush 2 finishes before flush 1, it runs actions 1 and 2, and flush 1 then finds
  // nothing left for it.
  while (!g_cancellable_is_cancelled(cancel) && !queue.empty() && queue.front().first <= a->number) {
    // Moved out and popped before it runs, so the action does not live inside a queue that it may
    // destroy or extend.
    std::function<void()> action = std::move(queue.front().second);
    queue.pop_front();
    run_guarded([&] { action(); });
  }
  g_object_unref(cancel);
}

// Call it only after the reply was handed to the connection, since the flush covers just the
// messages queued before it. Numbers start at 1 and grow with each action, which keeps the queue
// sorted.
void after_reply(State* s, std::function<void()> action) {
  const std::uint64_t number = ++s->last_after_reply;
  s->after_replies.emplace_back(number, std::move(action));
  g_dbus_connection_flush(s->bus, s->cancel, &on_flushed, new AfterReply{s, number});
}

void item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<State*>(data);
  // None of the item's methods returns a value, so one empty reply fits them all and can go out
  // before the method is looked at.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The left click is Activate; a middle click is SecondaryActivate. The menu is shown by the host
  // from the Menu property, so ContextMenu and Scroll change nothing.
  TrayIconEvent event;
  if (std::strcmp(method, "Activate") == 0) {
    event.button = TrayIconEvent::Button::Left;
  } else if (std::strcmp(method, "SecondaryActivate") == 0) {
    event.button = TrayIconEvent::Button::Middle;
  } else {
    return;
  }
  // The event is copied, but s is a bare pointer: this relies on on_flushed not running actions
  // once the tray is cancelled.
  after_reply(s, [s, event] {
    if (s->options.on_icon) s->options.on_icon(event);
  });
}

GVariant* item_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                        gpointer data) {
  auto* s = static_cast<State*>(data);
  auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
  if (is("Category")) return g_variant_new_string("ApplicationStatus");
  if (is("Id")) return g_variant_new_string(s->options.id.c_str());
  if (is("Title")) return g_variant_new_string(s->options.tooltip.c_str());
  if (is("Status")) return g_variant_new_string("Active");
  if (is("WindowId")) return g_variant_new_int32(0);
  // GDBus drops one reference to each value it is given, so the shared pixmaps need an extra one
  // for every read.
  if (is("IconPixmap")) return g_variant_ref(s->pixmaps);
  if (is("OverlayIconPixmap") || is("AttentionIconPixmap")) return no_pixmaps();
  if (is("IconName") || is("OverlayIconName") || is("AttentionIconName") || is("AttentionMovieName") ||
      is("IconThemePath"))
    return g_variant_new_string("");
  if (is("ToolTip"))
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), s->options.tooltip.c_str(), "");
  // Tells the host that a left click should call Activate instead of opening the menu.
  if (is("ItemIsMenu")) return g_variant_new_boolean(FALSE);
  if (is("Menu")) return g_variant_new_object_path(tray_menu::kPath);
  // A null result must come with an error set, as GDBus builds the reply to the peer from it.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// handle_call answers the invocation and reports clicked items by index. They are gathered as ids
// first and acted on afterwards, which counts on the callback running before handle_call returns.
void menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<State*>(data);
  std::vector<std::string> clicked;
  tray_menu::handle_call(s->options.menu, method, parameters, invocation,
                         [s, &clicked](std::size_t index) { clicked.push_back(s->options.menu[index].id); });
  if (clicked.empty()) return;
  // The items of one call act in their order, once its reply has left.
  after_reply(s, [s, clicked = std::move(clicked)] {
    for (const std::string& id : clicked)
      if (s->options.on_menu) s->options.on_menu(id);
  });
}

GVariant* menu_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                        gpointer) {
  GVariant* v = tray_menu::property(name);
  if (v == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

const GDBusInterfaceVTable kItemVTable = {&item_call, &item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {&menu_call, &menu_property, nullptr, {}};

// Also runs soon after the watch begins when a watcher is already there, so that case needs no
// separate query.
void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->watcher_present = true;
  maybe_register(s);
}

// Also runs at the beginning when there is no watcher; nothing was shown yet, so note_shown then
// stays silent.
void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  static_cast<State*>(data)->lose_watcher();
}

void on_name_acquired(GDBusConnection*, const char* name, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->service = name;
  maybe_register(s);
}

// GDBus also calls this when the connection closes, hence the checks on bus. Once a service name
// is set it is left as it is, even if the bus name is lost later.
void on_name_lost(GDBusConnection* bus, const char*, gpointer data) {
  auto* s = static_cast<State*>(data);
  // Someone else holds the name: the item is reached by the connection's own name instead.
  if (s->service.empty() && bus != nullptr && !g_dbus_connection_is_closed(bus)) {
    const char* unique = g_dbus_connection_get_unique_name(bus);
    if (unique != nullptr) s->service = unique;
    maybe_register(s);
  }
}

void on_host_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant*,
                    gpointer data) {
  auto* s = static_cast<State*>(data);
  // Nothing is missed by leaving early: the host is queried after registration anyway.
  if (!s->watcher_present) return;
  if (std::strcmp(signal, "StatusNotifierHostRegistered") == 0) {
    s->host = true;
    s->note_shown();
  } else {
    query_host(s);  // another host may still be there
  }
}

void on_watcher_properties(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, gpointer data) {
  auto* s = static_cast<State*>(data);
  // The type is checked first because g_variant_get requires a value that matches its format
  // string.
  if (!s->watcher_present || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* interface = nullptr;
  GVariant* changed = nullptr;
  const char** invalidated = nullptr;
  // The & parts borrow from parameters, while changed is a new reference. The invalidated array is
  // newly allocated but its strings are borrowed, so it is released with g_free and not
  // g_strfreev.
  g_variant_get(parameters, "(&s@a{sv}^a&s)", &interface, &changed, &invalidated);
  if (std::strcmp(interface, kWatcherInterface) == 0) {
    // A new value sent along is used directly; a name that is only listed as invalidated carries
    // no value and must be asked for.
    GVariant* host = g_variant_lookup_value(changed, "IsStatusNotifierHostRegistered", G_VARIANT_TYPE_BOOLEAN);
    if (host != nullptr) {
      s->host = g_variant_get_boolean(host);
      g_variant_unref(host);
      s->note_shown();
    } else if (invalidated != nullptr && g_strv_contains(invalidated, "IsStatusNotifierHostRegistered")) {
      query_host(s);
    }
  }
  g_variant_unref(changed);
  g_free(invalidated);
}

// The tray does not connect again: state_ stays set, so create goes on refusing and the icon stays
// away for this tray's lifetime.
void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto* s = static_cast<State*>(data);
  s->lose_watcher();
  KEL_LOG_WARN(kLog, "the session bus closed: the tray icon is gone");
}

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &e);
  if (bus == nullptr) {
    if (!cancelled(e)) KEL_LOG_WARN(kLog, "no session bus, so no tray icon: {}", e ? e->message : "");
    g_clear_error(&e);
    return;
  }
  // From here on the State owns the connection, and the destructor closes it even if a later step
  // fails.
  auto* s = static_cast<State*>(data);
  s->bus = bus;
  // The process outlives its bus: without one the icon is gone, and closing the window quits.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  s->closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(&on_closed), s);

  s->item_object = g_dbus_connection_register_object(bus, kItemPath, s->item_info->interfaces[0], &kItemVTable, s,
                                                     nullptr, &e);
  if (s->item_object != 0)
    s->menu_object = g_dbus_connection_register_object(bus, tray_menu::kPath, s->menu_info->interfaces[0],
                                                       &kMenuVTable, s, nullptr, &e);
  // One check covers both objects: if the item fails, the menu is not tried and its id stays 0.
  // That also keeps e from being filled twice.
  if (s->menu_object == 0) {
    KEL_LOG_WARN(kLog, "the tray icon could not be served: {}", e ? e->message : "");
    g_clear_error(&e);
    return;
  }

  // The subscriptions come before the name and the watch, so that a host arriving during
  // registration is not overlooked.
  s->host_registered_sub = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherInterface, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_host_signal, s, nullptr);
  s->host_unregistered_sub = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherInterface, "StatusNotifierHostUnregistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_host_signal, s, nullptr);
  // The last string is matched against the signal's first argument, so changes to other interfaces
  // of the same object are filtered out.
  s->properties_sub = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath, kWatcherInterface,
      G_DBUS_SIGNAL_FLAGS_NONE, &on_watcher_properties, s, nullptr);

  // The counter is raised before use: the first tray of process 4321 gets a name ending in
  // -4321-1, the second one in -4321-2.
  std::string name = mc::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++tray_counter);
  s->name_owner = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                               &on_name_acquired, &on_name_lost, s, nullptr);
  s->watcher_watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &on_watcher_appeared, &on_watcher_vanished, s, nullptr);
}

}  // namespace

// An address from the environment wins and is not examined; an empty variable counts as unset.
// Otherwise the socket named bus in the runtime folder is used if it exists.
std::optional<std::string> session_bus_address(const Environment& env) {
  if (auto address = env.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return *address;
  if (auto dir = env.get("XDG_RUNTIME_DIR"); dir && !dir->empty()) {
    std::string path = *dir + "/bus";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // Characters such as the comma separate parts of a D-Bus address, so they must be escaped
      // when they occur in the path.
      gchar* escaped = g_dbus_address_escape_value(path.c_str());
      std::string address = std::string("unix:path=") + escaped;
      g_free(escaped);
      return address;
    }
  }
  return std::nullopt;
}

StatusNotifierTray::StatusNotifierTray(std::optional<std::string> bus_address)
    : bus_address_(std::move(bus_address)) {}

StatusNotifierTray::~StatusNotifierTray() {
  State* s = state_;
  // Null when create was not called or refused its options.
  if (s == nullptr) return;
  // Comes first, so that operations still under way end as cancelled and their callbacks keep away
  // from the State freed below.
  g_cancellable_cancel(s->cancel);
  if (s->watcher_watch != 0) g_bus_unwatch_name(s->watcher_watch);
  if (s->name_owner != 0) g_bus_unown_name(s->name_owner);
  if (s->bus != nullptr) {
    for (guint sub : {s->host_registered_sub, s->host_unregistered_sub, s->properties_sub})
      if (sub != 0) g_dbus_connection_signal_unsubscribe(s->bus, sub);
    if (s->menu_object != 0) g_dbus_connection_unregister_object(s->bus, s->menu_object);
    if (s->item_object != 0) g_dbus_connection_unregister_object(s->bus, s->item_object);
    // Disconnected before the close, or on_closed could run with a freed State and log a lost bus
    // for a normal shutdown.
    g_signal_handler_disconnect(s->bus, s->closed_handler);
    g_dbus_connection_close(s->bus, nullptr, nullptr, nullptr);
    g_object_unref(s->bus);
  }
  g_dbus_node_info_unref(s->item_info);
  g_dbus_node_info_unref(s->menu_info);
  g_variant_unref(s->pixmaps);
  g_object_unref(s->cancel);
  delete s;
}

// Success means that the options were accepted, not that an icon is visible: the connection is
// made later, and its outcome shows in on_shown and icon_shown.
mc::Status<std::string> StatusNotifierTray::create(TrayOptions options) {
  if (state_ != nullptr) return mc::err(std::string("the tray icon exists already"));
  // Exactly four bytes per pixel are required, as icon_pixmaps relies on whole pixels: a 22 by 22
  // icon needs 1936 bytes.
  if (options.icon.width <= 0 || options.icon.height <= 0 ||
      options.icon.pixels.size() != static_cast<std::size_t>(options.icon.width * options.icon.height * 4))
    return mc::err(std::string("the tray needs an icon"));
  auto* s = new State();
  s->options = std::move(options);
  s->pixmaps = icon_pixmaps(s->options.icon);
  s->item_info = g_dbus_node_info_new_for_xml(kItemIntrospection, nullptr);
  s->menu_info = g_dbus_node_info_new_for_xml(tray_menu::kIntrospection, nullptr);
  state_ = s;
  // The State is kept without a bus too, so activate_item still finds the menu items.
  if (!bus_address_) {
    KEL_LOG_INFO(kLog, "no session bus, so no tray icon");
    return mc::ok_unit;
  }
  g_dbus_connection_new_for_address(
      bus_address_->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, s->cancel, &on_connected, s);
  return mc::ok_unit;
}

bool StatusNotifierTray::icon_shown() const { return state_ != nullptr && state_->registered && state_->host; }

// Runs the item's action at once, without after_reply, because no D-Bus peer waits for an answer.
// The first item with the id is taken, and the result is true even when on_menu is empty.
bool StatusNotifierTray::activate_item(std::string_view id) {
  if (state_ == nullptr) return false;
  for (const TrayMenuItem& item : state_->options.menu) {
    if (item.id == id) {
      if (state_->options.on_menu) run_guarded([&] { state_->options.on_menu(item.id); });
      return true;
    }
  }
  return false;
}

}  // namespace yelto::platform
