/*
 * Keeps one process per data folder and lets a later one call on the first. take_instance_lock
 * settles with flock which process owns the folder; the owner makes an InstanceService, whose
 * constructor starts a bus connection and whose on_connected callback then publishes the object
 * and the name. The later process runs ask_running_copy_to_show, which blocks and repeats the Show
 * call that on_method answers. Both sides must pass the same data folder text to
 * instance_bus_name, or they miss each other. The callbacks reach the State by raw pointer, so the
 * destructor cancels the pending connection before freeing it.
 */
#include "yelto-app/src/main/platform/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <thread>

#include "morvane-common/log.h"
#include "yelto-app/src/main/platform/paths.h"

namespace yelto::platform {

namespace {

constexpr const char* kLog = "yelto_app::platform::single_instance";
constexpr const char* kObjectPath = "/com/yelto/desktop";
constexpr const char* kInterface = "com.yelto.desktop.Instance";
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="com.yelto.desktop.Instance">
    <method name="Show"/>
  </interface>
</node>)xml";

// The second flag makes GDBus say Hello to the bus and get a unique name; without it the
// connection would be peer to peer, with no names to own or call.
constexpr GDBusConnectionFlags kBusFlags = static_cast<GDBusConnectionFlags>(
    G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

bool cancelled(const GError* e) { return e != nullptr && g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

InstanceLock take_instance_lock(const std::string& data_dir) {
  if (!create_dir_all(data_dir).ok()) return InstanceLock::Unavailable;
  const std::string path = (data_dir.empty() || data_dir.back() == '/' ? data_dir : data_dir + "/") + kInstanceLockFile;
  // An flock belongs to the open file description, so a child program that inherited the
  // descriptor could keep the folder locked after this process ended; O_CLOEXEC prevents that.
  // O_NOFOLLOW turns a link in the file's place into Unavailable.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceLock::Unavailable;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::Taken;  // fd stays open: the lock with it
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? InstanceLock::HeldElsewhere : InstanceLock::Unavailable;
  }
}

std::string instance_bus_name(const std::string& data_dir) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (unsigned char c : data_dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // The d keeps the last element from starting with a digit, which D-Bus forbids in such names.
  std::string name = "com.yelto.desktop.Instance.d";
  // Top four bits first, zeros included, so the length is fixed: a hash of 0x1f would give
  // fourteen zeros and then 1f.
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 0xF];
  return name;
}

struct InstanceService::State {
  std::string bus_name;
  std::function<bool()> on_show;
  GCancellable* cancel = g_cancellable_new();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GDBusConnection* bus = nullptr;
  guint object = 0;
  guint owner = 0;
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
               GDBusMethodInvocation* invocation, gpointer data) {
  auto* s = static_cast<InstanceService::State*>(data);
  if (std::string_view(method) != "Show") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  // Runs before the reply, so a success tells the asker that the window was shown; an empty
  // on_show counts as success.
  if (s->on_show && !s->on_show()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "the window is gone: this copy is quitting");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {&on_method, nullptr, nullptr, {}};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &e);
  if (bus == nullptr) {
    // Cancellation comes from the destructor, which frees the State right after, so data is not
    // used on this path.
    if (!cancelled(e)) KEL_LOG_WARN(kLog, "no session bus: a second copy cannot show this one: {}", e ? e->message : "");
    g_clear_error(&e);
    return;
  }
  auto* s = static_cast<InstanceService::State*>(data);
  s->bus = bus;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // The object goes before the name: a caller that finds the name must also find Show behind it.
  s->object = g_dbus_connection_register_object(bus, kObjectPath, s->info->interfaces[0], &kVTable, s, nullptr, &e);
  if (s->object == 0) {
    KEL_LOG_WARN(kLog, "the instance object could not be served: {}", e ? e->message : "");
    g_clear_error(&e);
    return;
  }
  s->owner = g_bus_own_name_on_connection(bus, s->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                                          nullptr, nullptr, nullptr);
}

}  // namespace

InstanceService::InstanceService(std::optional<std::string> bus_address, std::string bus_name,
                                 std::function<bool()> on_show)
    : state_(new State()) {
  state_->bus_name = std::move(bus_name);
  state_->on_show = std::move(on_show);
  if (!bus_address) return;
  g_dbus_connection_new_for_address(bus_address->c_str(), kBusFlags, nullptr, state_->cancel, &on_connected, state_);
}

InstanceService::~InstanceService() {
  State* s = state_;
  g_cancellable_cancel(s->cancel);
  if (s->bus != nullptr) {
    if (s->owner != 0) g_bus_unown_name(s->owner);
    if (s->object != 0) g_dbus_connection_unregister_object(s->bus, s->object);
    g_dbus_connection_close(s->bus, nullptr, nullptr, nullptr);
    g_object_unref(s->bus);
  }
  g_dbus_node_info_unref(s->info);
  g_object_unref(s->cancel);
  delete s;
}

RunningCopy ask_running_copy_to_show(const std::optional<std::string>& bus_address, const std::string& bus_name,
                                     std::chrono::milliseconds patience, const std::function<bool()>& take_over) {
  if (!bus_address) return RunningCopy::NoAnswer;
  GError* e = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(bus_address->c_str(), kBusFlags, nullptr, nullptr, &e);
  if (bus == nullptr) {
    g_clear_error(&e);
    return RunningCopy::NoAnswer;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const auto end = std::chrono::steady_clock::now() + patience;
  RunningCopy outcome = RunningCopy::NoAnswer;
  for (;;) {
    // A copy that was quitting has ended (a call to it fails once it is gone): this one starts instead.
    if (take_over && take_over()) {
      outcome = RunningCopy::Ended;
      break;
    }
    // Each try may use all the time left, but at least 1 ms, since GDBus reads -1 as its own
    // default timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), kObjectPath, kInterface, "Show", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::max<std::int64_t>(left.count(), 1)), nullptr, &e);
    if (reply != nullptr) {
      g_variant_unref(reply);
      outcome = RunningCopy::Shown;
      break;
    }
    // An error reply, such as on_method's Failed, also ends here and leads to another try. With
    // 1000 ms of patience and calls that fail at once, tries fall at about 0, 200, 400, 600 and
    // 800 ms.
    g_clear_error(&e);
    // The other copy may still be opening its index: it serves the name once its window exists.
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(200) >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return outcome;
}

}  // namespace yelto::platform
