// The status-notifier tray on a private bus (a dbus-daemon of the test's own), against a stand-in
// watcher and a stand-in host written here: registration, the icon's properties, the menu, the
// clicks, whether a host shows the icon, and what peers may send.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "yelto-app/src/main/platform/tray.h"

namespace yelto::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Property-name lists of the menu's calls (an empty one asks for all).
const char* const kAll[] = {nullptr};
// GLib reads these lists through the ^as format, which stops at the null entry, so the closing
// nullptr has to stay in each of them.
const char* const kLabel[] = {"label", nullptr};
// No menu entry carries a property of this name, so a layout asked for with it comes back with
// empty property sets, as in the "no recursion" case, where even the root's children-display is
// left out.
const char* const kUnknown[] = {"x", nullptr};

// Iterates the main loop until `done` holds (false after five seconds).
bool run_until(const std::function<bool()>& done, int ms = 5000) {
  // The condition is tested before the clock, so something that already holds succeeds at once
  // even with a limit of zero, and the last loop iteration before the deadline still counts.
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    // The iteration must not block, or a quiet loop would sleep past the deadline. The thread
    // pauses for a millisecond only when nothing was dispatched, so a burst of messages is handled
    // without delays in between.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Lets queued messages arrive and be handled.
void settle(int ms = 200) { run_until([] { return false; }, ms); }

// A dbus-daemon of this test process, stopped at the end of the test.
class PrivateBus {
 public:
  // Starts the daemon and blocks until it has printed its address, so a constructed bus can be
  // connected to at once. A failure is kept in error_ instead of thrown, and the fixture's SetUp
  // turns it into a test failure.
  PrivateBus() {
    // With --nofork the process spawned is the daemon itself, so pid_ is the one to signal later.
    // --print-address=1 sends the address to standard output, which is the pipe read below.
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
    gint out = -1;
    GError* e = nullptr;
    // GLib reaps the child itself because no flag asks it not to, so the destructor has to signal
    // the daemon but not wait for it. Standard error is discarded, and only standard output gets a
    // pipe.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr,
                                  &pid_, nullptr, &out, nullptr, &e)) {
      error_ = std::string("cannot start dbus-daemon (scripts/setup.sh installs it): ") + e->message;
      g_error_free(e);
      return;
    }
    std::FILE* f = fdopen(out, "r");
    char line[1024] = {};
    // This waits for a whole line or the end of the pipe. A daemon that exits without printing
    // closes the pipe, fgets returns null, address_ stays empty and the check below records an
    // error.
    if (std::fgets(line, sizeof line, f) != nullptr) address_ = line;
    std::fclose(f);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    if (address_.empty()) error_ = "dbus-daemon printed no address";
  }
  ~PrivateBus() {
    // pid_ is still 0 when the spawn failed, and kill with 0 would signal the whole process group,
    // this test included.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      g_spawn_close_pid(pid_);
    }
  }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

  // Opens a new connection at every call instead of a shared one, so watcher and client have
  // unique names of their own and can be closed separately. The caller owns the reference. On
  // failure the result is null and the reason is dropped, which is why SetUp checks it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GPid pid_ = 0;
  std::string address_;
  std::string error_;
};

// Owns the reference to the answer and releases it on destruction. It travels in a unique_ptr, so
// the address given to the pending callback stays the same and the value is released once.
struct Reply {
  GVariant* value = nullptr;
  std::string error;  // the D-Bus error name, empty on success
  ~Reply() {
    if (value != nullptr) g_variant_unref(value);
  }
};

// One call made while the main loop runs (the tray answers from this thread's loop).
std::unique_ptr<Reply> call(GDBusConnection* bus, const std::string& dest, const char* path, const char* interface,
                            const char* method, GVariant* parameters) {
  // What the callback needs: where to put the result, and the flag that ends the loop in call().
  struct Wait {
    Reply* reply;
    bool done = false;
  };
  auto reply = std::make_unique<Reply>();
  Wait wait{reply.get()};
  // A floating parameters value is consumed here, so a caller can build it in place but cannot use
  // it for a second call. The null reply type accepts any answer, and the tests check its shape
  // themselves.
  g_dbus_connection_call(
      bus, dest.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<Wait*>(data);
        GError* e = nullptr;
        w->reply->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
        if (e != nullptr) {
          // Recovers the name the peer sent, such as org.freedesktop.DBus.Error.InvalidArgs, which
          // tests compare literally. An error raised on this side, such as a timeout, has no such
          // name, and its message is stored instead so that error is not left empty.
          gchar* name = g_dbus_error_get_remote_error(e);
          w->reply->error = name != nullptr ? name : e->message;
          g_free(name);
          g_error_free(e);
        }
        w->done = true;
      },
      &wait);
  // The call's own limit of 5000 ms ends it with an error well before these ten seconds. The
  // callback has to run before this function returns, because it writes through wait, which lives
  // in this stack frame.
  run_until([&] { return wait.done; }, 10000);
  return reply;
}

// GDBus checks incoming calls against this description before they reach on_call, so a
// registration arrives there with exactly one string. The constructor registers interfaces[0], so
// the watcher's interface has to stay the first one.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// The desktop's watcher, as far as an item sees it. It can also answer wrongly.
class StandInWatcher {
 public:
  enum class HostAnswer { Boolean, Text };

  // The object is registered before the name is requested: an item that reacts to the name's
  // appearance calls at once and must find the object in place.
  StandInWatcher(const PrivateBus& bus, bool host) : host(host) {
    conn_ = bus.connect();
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInWatcher::on_call, &StandInWatcher::on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    // call() runs the main loop, so a tray that already waits can register and ask for the host
    // before this constructor returns. The members have their initial values by then, but switches
    // such as hold_items can be set only afterwards.
    auto r = call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    // If the request fails, code stays 0 and owned_ becomes false. Tests that depend on the name
    // assert owned().
    guint32 code = 0;
    if (r->value != nullptr) g_variant_get(r->value, "(u)", &code);
    owned_ = code == 1;
  }
  // Registrations still held get an error first, while the connection can carry it. Closing the
  // connection then makes the bus drop the name, which is how a test lets the watcher disappear.
  ~StandInWatcher() {
    for (GDBusMethodInvocation* held : held_)
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "gone");
    g_dbus_connection_unregister_object(conn_, object_);
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_dbus_node_info_unref(info_);
  }
  bool owned() const { return owned_; }

  // Says whether a host is there, by the signal the watcher sends.
  void set_host(bool present) {
    // The stored value changes before the signal goes out, because an item may answer the signal
    // by reading the property and must then get the new state. The two methods below keep the same
    // order.
    host = present;
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  present ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                  nullptr, nullptr);
  }
  // Says it by a change of the property instead.
  void announce_host(bool present) {
    host = present;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "IsStatusNotifierHostRegistered", g_variant_new_boolean(present));
    // The new value travels in the changed dictionary and the invalidated list is empty, so a
    // listener can take the state from the signal without asking.
    g_dbus_connection_emit_signal(
        conn_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(s@a{sv}^as)", "org.kde.StatusNotifierWatcher", g_variant_builder_end(&changed), kAll),
        nullptr);
  }
  // Says that the property changed without its value, so that the item has to ask.
  void invalidate_host(bool present) {
    host = present;
    const char* const invalidated[] = {"IsStatusNotifierHostRegistered", nullptr};
    // The reverse of announce_host: the changed dictionary is empty and the property's name stands
    // in the invalidated list. The element type has to be given because an array without members
    // cannot supply it.
    g_dbus_connection_emit_signal(
        conn_, nullptr, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(s@a{sv}^as)", "org.kde.StatusNotifierWatcher",
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), invalidated),
        nullptr);
  }
  // Sends the parameters as they are, without comparing them with the interface description, so
  // tests can emit signals of the wrong shape.
  void emit_raw(const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", interface, signal, parameters, nullptr);
  }

  // Gives the watcher's name up while the connection stays, as a panel on its way out may.
  bool release_name() {
    // The object stays registered and the connection open, so registrations in held_ can still be
    // answered after the name is gone. AnAnswerOfAWatcherThatHasGoneIsDropped depends on that
    // order.
    auto r = call(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
    guint32 code = 0;
    if (r->value != nullptr) g_variant_get(r->value, "(u)", &code);
    owned_ = false;
    return code == 1;  // DBUS_RELEASE_NAME_REPLY_RELEASED
  }
  // Answers the registrations held so far as accepted.
  void accept_held() {
    // An invocation may be answered once, so the list is cleared right after; otherwise the
    // destructor would answer the same ones again. The null value is the empty reply of a method
    // without results.
    for (GDBusMethodInvocation* held : held_) g_dbus_method_invocation_return_value(held, nullptr);
    held_.clear();
  }
  std::size_t held() const { return held_.size(); }

  bool host;
  HostAnswer host_answer = HostAnswer::Boolean;
  bool refuse_items = false;
  bool hold_items = false;  // never answers a registration
  // Service names of the accepted registrations in order of arrival. Held and refused ones are not
  // added, not even when accept_held() answers them later.
  std::vector<std::string> items;
  // Counts reads of the host property, whatever the answer was. Tests use it to tell an item that
  // asked from one that took the value out of a signal.
  int host_queries = 0;

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* w = static_cast<StandInWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      // Holding is tested before refusing, so it wins if both are set. The caller stays without an
      // answer until accept_held() or the destructor gives one.
      if (w->hold_items) {
        w->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        return;
      }
      if (w->refuse_items) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
        return;
      }
      w->items.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                               gpointer data) {
    auto* w = static_cast<StandInWatcher*>(data);
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered") {
      // Counted before the kind of answer is chosen, so a test can wait for the query even when
      // the reply is of the wrong type.
      ++w->host_queries;
      if (w->host_answer == HostAnswer::Text) return g_variant_new_string("yes");
      return g_variant_new_boolean(w->host);
    }
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // The one declared property left is the list of items, and it is answered as empty whatever
    // items holds.
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
  std::vector<GDBusMethodInvocation*> held_;
};

// What the tray handed to the program.
struct Recorded {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent::Button> icon;
  std::vector<bool> shown;  // what on_shown said, in order
};

// The callbacks keep a reference to r, so a Recorded has to outlive the tray it is given to. The
// tests declare it before the tray, and destruction in reverse order then does the rest.
TrayOptions options(Recorded& r, std::vector<TrayMenuItem> menu = {{"show", "Mostrar Kelvoran Search"},
                                                                   {"quit", "Salir"}}) {
  TrayOptions o;
  o.id = "kelvoran-search";
  o.tooltip = "Kelvoran Search";
  // Two pixels: opaque red, half-transparent blue.
  o.icon = RgbaImage{2, 1, {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80}};
  o.menu = std::move(menu);
  // The id is a view, so it is copied into a string that stays valid after the callback returns.
  o.on_menu = [&r](std::string_view id) { r.menu.emplace_back(id); };
  o.on_icon = [&r](const TrayIconEvent& e) {
    EXPECT_EQ(e.kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(e.state, TrayIconEvent::State::Up);
    r.icon.push_back(e.button);
  };
  o.on_shown = [&r](bool shown) { r.shown.push_back(shown); };
  return o;
}

// Gives each test a daemon of its own, so names and watchers of one test cannot reach another.
// client plays the outside peer that calls the tray over the bus.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, and client is then null.
    if (!bus.error().empty()) GTEST_FAIL() << bus.error();
    client = bus.connect();
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override {
    if (client != nullptr) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
    }
  }

  std::unique_ptr<Reply> item(const std::string& service, const char* method, GVariant* parameters) {
    return call(client, service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, parameters);
  }
  // The path is fixed here; the first test checks that the icon's Menu property names the same
  // one.
  std::unique_ptr<Reply> menu(const std::string& service, const char* method, GVariant* parameters) {
    return call(client, service, "/MenuBar", "com.canonical.dbusmenu", method, parameters);
  }

  PrivateBus bus;
  GDBusConnection* client = nullptr;
};

TEST_F(TrayTest, RegistersAndServesTheIconAndItsMenu) {
  StandInWatcher watcher(bus, true);
  ASSERT_TRUE(watcher.owned());
  Recorded rec;
  StatusNotifierTray tray(bus.address());
  ASSERT_TRUE(tray.create(options(rec)).ok());
  // create() returning ok does not mean that an icon is visible. Connecting, registering and
  // asking for the host happen while the loop runs, so the tests wait for icon_shown().
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));
  ASSERT_EQ(watcher.items.size(), 1u);
  const std::string service = watcher.items[0];
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;

  auto all = call(client, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                  g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_EQ(all->error, "");
  // The reply is a tuple with one dictionary. The strings looked up with & below point into this
  // value, so it is released only after the last of them has been read.
  GVariant* props = g_variant_get_child_value(all->value, 0);
  auto text = [&](const char* name) {
    const char* s = nullptr;
    return g_variant_lookup(props, name, "&s", &s) ? std::string(s) : std::string("<absent>");
  };
  EXPECT_EQ(text("Id"), "kelvoran-search");
  EXPECT_EQ(text("Title"), "Kelvoran Search");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  const char* menu_path = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Menu", "&o", &menu_path));
  EXPECT_STREQ(menu_path, "/MenuBar");
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_lookup(props, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);  // a left click is Activate, not the menu
  GVariant* tooltip = g_variant_lookup_value(props, "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)"));
  ASSERT_NE(tooltip, nullptr);
  const char* tip_title = nullptr;
  // A null pointer skips an element, so only the third one, the title, is read. It is borrowed
  // from tooltip and has to be compared before the unref.
  g_variant_get(tooltip, "(&s@a(iiay)&s&s)", nullptr, nullptr, &tip_title, nullptr);
  EXPECT_STREQ(tip_title, "Kelvoran Search");
  g_variant_unref(tooltip);
  // The pixels as the protocol wants them: ARGB, most significant byte first.
  GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  gsize n = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Alpha moves from last to first: red ff 00 00 ff becomes ff ff 00 00, and blue 00 00 ff 80
  // becomes 80 00 00 ff. The blue stays ff, so colours are not multiplied by alpha, which would
  // have given 80.
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + n),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  g_variant_unref(props);

  // Parent 0 is the root of the menu and depth -1 sets no limit, so the whole tree comes back.
  auto layout = menu(service, "GetLayout", g_variant_new("(ii^as)", 0, -1, kAll));
  ASSERT_EQ(layout->error, "");
  gchar* printed = g_variant_print(layout->value, FALSE);
  // Items are numbered from 1 in the order of TrayOptions::menu, below the root 0. The empty child
  // lists print as @av [] because they sit inside a variant, where nothing else tells their type.
  EXPECT_STREQ(printed,
               "(1, (0, {'children-display': <'submenu'>}, "
               "[<(1, {'type': <'standard'>, 'label': <'Mostrar Kelvoran Search'>, 'enabled': <true>, "
               "'visible': <true>}, @av [])>, "
               "<(2, {'type': <'standard'>, 'label': <'Salir'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
  g_free(printed);

  // The four icon calls and three menu events all succeed, but only some reach the program:
  // Activate as a left click, SecondaryActivate as a middle one, and the two "clicked" events.
  // ContextMenu, Scroll and "hovered" must leave no trace in rec.
  EXPECT_EQ(item(service, "Activate", g_variant_new("(ii)", 10, 20))->error, "");
  EXPECT_EQ(item(service, "SecondaryActivate", g_variant_new("(ii)", 10, 20))->error, "");
  EXPECT_EQ(item(service, "ContextMenu", g_variant_new("(ii)", 10, 20))->error, "");
  EXPECT_EQ(item(service, "Scroll", g_variant_new("(is)", 3, "vertical"))->error, "");
  EXPECT_EQ(menu(service, "Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u))->error, "");
  EXPECT_EQ(menu(service, "Event", g_variant_new("(isvu)", 2, "hovered", g_variant_new_int32(0), 0u))->error, "");
  EXPECT_EQ(menu(service, "Event", g_variant_new("(isvu)", 2, "clicked", g_variant_new_int32(0), 0u))->error, "");
  // The lists below are compared exactly, so the loop runs a little longer first, to let a late or
  // surplus event show up.
  settle();
  EXPECT_EQ(rec.icon, (std::vector{TrayIconEvent::Button::Left, TrayIconEvent::Button::Middle}));
  EXPECT_EQ(rec.menu, (std::vector<std::string>{"show", "quit"}));
}

TEST_F(TrayTest, WhatPeersSendIsChecked) {
  StandInWatcher watcher(bus, true);
  Recorded rec;
  StatusNotifierTray tray(bus.address());
  ASSERT_TRUE(tray.create(options(rec, {{"a_b", "Guardar_como"}})).ok());
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));
  const std::string service = watcher.items.at(0);
  const char* invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  struct Case {
    const char* what;
    bool on_menu;
    const char* method;
    GVariant* parameters;
    std::string error;
    std::string answer;  // printed reply when it succeeds
  };
  // The menu has one item, so 0 and 1 are the valid ids. A single request for another id is an
  // error, while group requests succeed: they leave the id out or list it as not found, as 4 and
  // 12 here. The parameters are floating values consumed by their call, so a row can be used once.
  Case cases[] = {
      {"no such parent", true, "GetLayout", g_variant_new("(ii^as)", 7, -1, kAll), invalid, ""},
      {"a negative id", true, "GetLayout", g_variant_new("(ii^as)", -1, -1, kAll), invalid, ""},
      {"arguments of other types", true, "GetLayout", g_variant_new("(ss)", "0", "x"), invalid, ""},
      {"no arguments", true, "Event", nullptr, invalid, ""},
      {"a click on no item", true, "Event", g_variant_new("(isvu)", 9, "clicked", g_variant_new_int32(0), 0u),
       invalid, ""},
      {"the largest id", true, "Event",
       g_variant_new("(isvu)", G_MAXINT32, "clicked", g_variant_new_int32(0), 0u), invalid, ""},
      {"no such property", true, "GetProperty", g_variant_new("(is)", 1, "icon-data"), invalid, ""},
      {"a property of no item", true, "GetProperty", g_variant_new("(is)", 5, "label"), invalid, ""},
      {"an unknown method", true, "Explode", nullptr, "org.freedesktop.DBus.Error.UnknownMethod", ""},
      {"the underscore of a label is doubled", true, "GetProperty", g_variant_new("(is)", 1, "label"), "",
       "(<'Guardar__como'>,)"},
      {"asked properties only", true, "GetLayout",
       g_variant_new("(ii^as)", 1, 0, kLabel), "",
       "(1, (1, {'label': <'Guardar__como'>}, []))"},
      {"no recursion", true, "GetLayout", g_variant_new("(ii^as)", 0, 0, kUnknown), "",
       "(1, (0, {}, []))"},
      {"unknown ids of a group", true, "GetGroupProperties",
       g_variant_new_parsed("([1, 3, -4], ['enabled'])"),
       "", "([(1, {'enabled': <true>})],)"},
      {"a group of events, one for no item", true, "EventGroup",
       g_variant_new_parsed("([(1, 'opened', <0>, uint32 0), (4, 'clicked', <0>, uint32 0)],)"), "", "([4],)"},
      {"about to show no item", true, "AboutToShowGroup",
       g_variant_new_parsed("([0, 1, 12],)"), "", "([], [12])"},
      {"about to show", true, "AboutToShow", g_variant_new("(i)", 0), "", "(false,)"},
      {"activate with other types", false, "Activate", g_variant_new("(s)", "left"), invalid, ""},
      {"scroll with no arguments", false, "Scroll", nullptr, invalid, ""},
  };
  for (Case& c : cases) {
    auto r = c.on_menu ? menu(service, c.method, c.parameters) : item(service, c.method, c.parameters);
    EXPECT_EQ(r->error, c.error) << c.what;
    if (c.error.empty() && r->value != nullptr) {
      gchar* printed = g_variant_print(r->value, FALSE);
      EXPECT_EQ(printed, c.answer) << c.what;
      g_free(printed);
    }
  }
  // Title may not be written from outside. Which error comes back is left open, so the test asks
  // only that there is one.
  auto set = call(client, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Set",
                  g_variant_new("(ssv)", "org.kde.StatusNotifierItem", "Title", g_variant_new_string("x")));
  EXPECT_NE(set->error, "");
  settle();
  // No row may have reached the program, including the "opened" event on the valid item 1 and the
  // clicks on ids 9 and 4.
  EXPECT_TRUE(rec.menu.empty());
  EXPECT_TRUE(rec.icon.empty());
  // Still serving.
  EXPECT_EQ(menu(service, "Event", g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u))->error, "");
  settle();
  // The program gets the id exactly as it gave it, a_b; the doubling of underscores applies to the
  // label alone.
  EXPECT_EQ(rec.menu, (std::vector<std::string>{"a_b"}));
}

// A group names each item as often as a peer likes; the program acts on, and answers for, each
// item once, so a small message cannot make it repeat an action or build a large reply.
TEST_F(TrayTest, AGroupActsOnAndAnswersForEachItemOnce) {
  StandInWatcher watcher(bus, true);
  Recorded rec;
  StatusNotifierTray tray(bus.address());
  ASSERT_TRUE(tray.create(options(rec)).ok());
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));
  const std::string service = watcher.items.at(0);
  constexpr int kRepeats = 10000;

  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  // Builds 20000 events, the two items taking turns with item 2 first, which should come down to
  // one "quit" and one "show".
  for (int i = 0; i < kRepeats; ++i) {
    g_variant_builder_add(&events, "(isvu)", 2, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&events, "(isvu)", 1, "clicked", g_variant_new_int32(0), 0u);
  }
  auto clicks = menu(service, "EventGroup", g_variant_new("(@a(isvu))", g_variant_builder_end(&events)));
  ASSERT_EQ(clicks->error, "");
  ASSERT_NE(clicks->value, nullptr);
  // The first element of the reply lists the ids that were not found. Both items exist, so repeats
  // must not appear here either.
  GVariant* errors = g_variant_get_child_value(clicks->value, 0);
  EXPECT_EQ(g_variant_n_children(errors), 0u);
  g_variant_unref(errors);
  settle();
  // The size is asserted first, so if repeats did come through, the test ends here and does not
  // print thousands of entries.
  ASSERT_EQ(rec.menu.size(), 2u);
  EXPECT_EQ(rec.menu, (std::vector<std::string>{"quit", "show"}));  // in the order first clicked

  // 10000 times item 1, then the root, then item 1 again: 10002 ids that must shrink to two
  // answers, ordered by first appearance.
  std::vector<gint32> ids(kRepeats, 1);
  ids.push_back(0);
  ids.push_back(1);
  auto props = menu(service, "GetGroupProperties",
                    g_variant_new("(@ai^as)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32)),
                                  kLabel));
  ASSERT_EQ(props->error, "");
  ASSERT_NE(props->value, nullptr);
  GVariant* answered = g_variant_get_child_value(props->value, 0);
  ASSERT_EQ(g_variant_n_children(answered), 2u);
  gchar* printed = g_variant_print(answered, FALSE);
  // The root has no label but is a valid id, so it is answered with an empty set, unlike an
  // unknown id, which is left out.
  EXPECT_STREQ(printed, "[(1, {'label': <'Mostrar Kelvoran Search'>}), (0, {})]");
  g_free(printed);
  g_variant_unref(answered);
}

TEST_F(TrayTest, ShownOnlyWhileAHostIsRegistered) {
  Recorded rec;
  StatusNotifierTray tray(bus.address());
  ASSERT_TRUE(tray.create(options(rec)).ok());
  settle();
  EXPECT_FALSE(tray.icon_shown());  // no watcher yet

  auto watcher = std::make_unique<StandInWatcher>(bus, false);
  // Waits for both steps of the item: it registers, and it asks for the host once. Without the
  // query count, the check below could pass before the answer had arrived.
  ASSERT_TRUE(run_until([&] { return watcher->items.size() == 1 && watcher->host_queries == 1; }));
  settle();
  EXPECT_FALSE(tray.icon_shown());  // registered, but nothing draws it

  watcher->set_host(true);
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));
  watcher->set_host(false);  // the item asks again: another host could still be there
  ASSERT_TRUE(run_until([&] { return !tray.icon_shown(); }));
  // One query followed the registration and one the signal that a host left. The signal that a
  // host came added none, so the item takes that one at its word.
  EXPECT_EQ(watcher->host_queries, 2);
  watcher->announce_host(true);
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));

  watcher->invalidate_host(false);  // the item asks
  ASSERT_TRUE(run_until([&] { return !tray.icon_shown(); }));
  watcher->invalidate_host(true);
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));

  // Signals that are not what the watcher sends change nothing.
  watcher->emit_raw("org.freedesktop.DBus.Properties", "PropertiesChanged",
                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"));
  watcher->emit_raw("org.freedesktop.DBus.Properties", "PropertiesChanged",
                    g_variant_new_parsed("('org.kde.StatusNotifierWatcher', "
                                         "{'IsStatusNotifierHostRegistered': <'no'>}, @as [])"));
  // Time for the two malformed signals to arrive. The icon has to stay shown, as neither a missing
  // value nor a text counts as an answer.
  settle();
  EXPECT_TRUE(tray.icon_shown());

  // The panel restarts: its watcher goes, a new one comes, and the item registers with it.
  watcher.reset();
  ASSERT_TRUE(run_until([&] { return !tray.icon_shown(); }));
  StandInWatcher again(bus, true);
  ASSERT_TRUE(run_until([&] { return tray.icon_shown(); }));
  EXPECT_EQ(again.items.size(), 1u);
  // The program heard of each change once, and of nothing else.
  EXPECT_EQ(rec.shown, (std::vector<bool>{true, false, true, false, true, false, true}));
}

// Each block has its own scope, so the first watcher is destroyed and its name free before the
// second one asks for it. In both blocks on_shown must stay silent, since the icon was not shown
// at any time.
TEST_F(TrayTest, AWatcherThatAnswersWronglyShowsNoIcon) {
  {
    StandInWatcher watcher(bus, true);
    watcher.host_answer = StandInWatcher::HostAnswer::Text;
    Recorded rec;
    StatusNotifierTray tray(bus.address());
    ASSERT_TRUE(tray.create(options(rec)).ok());
    ASSERT_TRUE(run_until([&] { return watcher.host_queries == 1; }));
    settle();
    EXPECT_FALSE(tray.icon_shown());
    EXPECT_TRUE(rec.shown.empty());
  }
  {
    StandInWatcher watcher(bus, true);
    watcher.refuse_items = true;
    Recorded rec;
    StatusNotifierTray tray(bus.address());
    ASSERT_TRUE(tray.create(options(rec)).ok());
    settle(500);
    EXPECT_FALSE(tray.icon_shown());
    // The item asks for the host only after its registration was accepted, so a refusal leaves the
    // count at 0.
    EXPECT_EQ(watcher.host_queries, 0);
    EXPECT_TRUE(rec.shown.empty());
  }
}

TEST_F(TrayTest, AnAnswerOfAWatcherThatHasGoneIsDropped) {
  auto old_watcher = std::make_unique<StandInWatcher>(bus, true);
  old_watcher->hold_items = true;
  Recorded rec;
  StatusNotifierTray tray(bus.address());
  ASSERT_TRUE(tray.create(options(rec)).ok());
  ASSERT_TRUE(run_until([&] { return old_watcher->held() == 1; }));
  // The old watcher lets its name go, and only then accepts the item: that acceptance says
  // nothing of the watcher that comes next, with which the item must register again.
  ASSERT_TRUE(old_watcher->release_name());
  // Lets the tray notice that the name has no owner before the late acceptance is sent; the order
  // of the two is what this test is about.
  settle();
  old_watcher->accept_held();
  settle();
  StandInWatcher watcher(bus, true);
  ASSERT_TRUE(watcher.owned());
  EXPECT_TRUE(run_until([&] { return tray.icon_shown(); }));
  // The new watcher has to receive a registration of its own. If the tray had counted the late
  // acceptance for it, this list would be empty.
  EXPECT_EQ(watcher.items.size(), 1u);
}

TEST_F(TrayTest, ANameAlreadyTakenGivesWayToTheConnectionsOwn) {
  StandInWatcher watcher(bus, true);
  Recorded rec;
  StatusNotifierTray first(bus.address());
  ASSERT_TRUE(first.create(options(rec)).ok());
  ASSERT_TRUE(run_until([&] { return first.icon_shown(); }));
  // The names count up within the process: someone else takes the next one first.
  const std::string taken = watcher.items.at(0);
  // Splits off the number after the last dash and adds one: a name ending in -7-1 gives a next
  // name ending in -7-2. This holds only if no other tray is created in this process in between.
  const std::size_t dash = taken.rfind('-');
  ASSERT_NE(dash, std::string::npos);
  const std::string next = taken.substr(0, dash + 1) + std::to_string(std::stoul(taken.substr(dash + 1)) + 1);
  // The client keeps this name until TearDown closes its connection, so the second tray finds it
  // taken.
  auto owned = call(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", next.c_str(), 4u));
  ASSERT_EQ(owned->error, "");

  StatusNotifierTray second(bus.address());
  ASSERT_TRUE(second.create(options(rec)).ok());
  ASSERT_TRUE(run_until([&] { return second.icon_shown(); }));
  ASSERT_EQ(watcher.items.size(), 2u);
  const std::string service = watcher.items[1];
  // Unique connection names begin with a colon, so this shows that the tray registered without a
  // well-known name. The Get below then shows that the icon is served under that name too.
  EXPECT_EQ(service.front(), ':') << service;
  auto id = call(client, service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"));
  EXPECT_EQ(id->error, "");
}

// The watcher stands outside both blocks and outlives the trays, so its answers and the cancelled
// calls can still arrive after they are gone. The first tray goes with its registration pending;
// the second goes before the loop has run at all.
TEST_F(TrayTest, DestroyedWhileTheWatcherHasNotAnswered) {
  StandInWatcher watcher(bus, true);
  watcher.hold_items = true;
  {
    Recorded rec;
    StatusNotifierTray tray(bus.address());
    ASSERT_TRUE(tray.create(options(rec)).ok());
    settle(300);
    EXPECT_FALSE(tray.icon_shown());
  }
  {
    Recorded rec;
    StatusNotifierTray tray(bus.address());
    ASSERT_TRUE(tray.create(options(rec)).ok());  // still connecting when it goes
  }
  settle(300);  // the cancelled calls finish here, touching nothing that is gone
}

// No address, a path without a socket, and a text that cannot be parsed are treated alike:
// create() succeeds and the icon is not shown, so a program must not read ok as a visible icon.
TEST_F(TrayTest, NoBusMeansNoIcon) {
  for (std::optional<std::string> address :
       {std::optional<std::string>(), std::optional<std::string>("unix:path=/nonexistent/bus"),
        std::optional<std::string>("not an address")}) {
    Recorded rec;
    StatusNotifierTray tray(address);
    ASSERT_TRUE(tray.create(options(rec)).ok());
    settle(100);
    EXPECT_FALSE(tray.icon_shown());
    EXPECT_TRUE(tray.activate_item("quit"));  // the program's own activation still works
    EXPECT_FALSE(tray.activate_item("nothing"));
    // Nothing ran the loop since activate_item, so the callback was called directly from it, and
    // the unknown id did not reach it.
    EXPECT_EQ(rec.menu, (std::vector<std::string>{"quit"}));
  }
}

TEST(TrayCreate, RefusesAnIconThatIsNoPicture) {
  Recorded rec;
  // An image without size, and one of 2 by 2 pixels that needs 2 * 2 * 4 = 16 bytes but has 15.
  for (RgbaImage icon : {RgbaImage{}, RgbaImage{2, 2, std::vector<std::uint8_t>(15)}}) {
    StatusNotifierTray tray(std::nullopt);
    TrayOptions o = options(rec);
    o.icon = icon;
    EXPECT_FALSE(tray.create(std::move(o)).ok());
  }
}

TEST(SessionBusAddress, FromTheEnvironmentOrTheRuntimeFolder) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  auto dir = std::filesystem::temp_directory_path() / ("yelto-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "with socket");
  std::filesystem::create_directories(dir / "with file");
  std::FILE* f = std::fopen((dir / "with file" / "bus").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (dir / "with socket" / "bus").string();
  // The path must be strictly shorter than the field, so that the zeroed structure leaves a
  // terminating null behind the copied characters.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  // bind() alone creates the socket's entry in the folder. Nothing listens on it, so the lookup
  // has to succeed without a connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> address;
  };
  // A set address wins over the runtime folder. An empty one counts as unset, and the socket named
  // bus in the folder is used, with the space in its path written as %20. A regular file of that
  // name, an empty folder variable or no variables at all give no address.
  const Case cases[] = {
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/x"}, {"XDG_RUNTIME_DIR", (dir / "with socket").string()}},
       "unix:path=/run/x"},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", (dir / "with socket").string()}},
       "unix:path=" + (dir / "with%20socket" / "bus").string()},
      {{{"XDG_RUNTIME_DIR", (dir / "with file").string()}}, std::nullopt},
      {{{"XDG_RUNTIME_DIR", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(session_bus_address(MapEnvironment(c.vars)), c.address);
  ::close(fd);
  // Closing the descriptor does not delete the socket's entry, so the whole folder is removed
  // here.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace yelto::platform
