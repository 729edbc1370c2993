/*
 * Answers the method calls and property reads of a com.canonical.dbusmenu object from a flat list
 * of menu items. A call enters at handle_call, which picks a branch by method name, checks the ids
 * it got and builds a reply from layout() and item_properties(), or an error. Clicks leave through
 * the on_click callback as a zero-based item index, one less than the id on the bus. No state is
 * kept between calls: each reply is built anew from the items passed in.
 */
#include "yelto-app/src/main/platform/tray_menu.h"

#include <cstring>
#include <string>

namespace yelto::platform::tray_menu {

// The argument types here and the format strings in handle_call must change together: GetLayout's
// i, i, as is unpacked there as "(ii@as)" and its reply is packed as "(u@(ia{sv}av))".
const char* const kIntrospection = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
  </interface>
</node>)xml";

namespace {

constexpr guint32 kRevision = 1;
constexpr guint32 kProtocolVersion = 3;

// Menu labels mark a mnemonic with "_"; a literal one is written twice.
std::string label_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // "save_as" goes out as "save__as". The result can therefore outgrow the space reserved above,
    // and the string then grows by itself.
    if (c == '_') out += '_';
  }
  return out;
}

// The upper bound is inclusive because id 0 is the root and item i has id i + 1: with 3 items, 0
// to 3 are known, -1 and 4 are not. Code that reads items[id - 1] relies on this check and on id
// not being 0.
bool known(const std::vector<TrayMenuItem>& items, gint32 id) {
  return id >= 0 && static_cast<std::size_t>(id) <= items.size();
}

// Whether `name` is asked for: an empty list asks for every property.
bool wanted(GVariant* names, const char* name) {
  // A null list also means every property; GetProperty passes one.
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter it;
  const char* n = nullptr;
  g_variant_iter_init(&it, names);
  // "&s" lends a pointer into `names` instead of copying, so leaving the loop early has nothing to
  // free.
  while (g_variant_iter_next(&it, "&s", &n))
    if (std::strcmp(n, name) == 0) return true;
  return false;
}

// The properties of one id (known to exist) as a{sv}, limited to `names`.
GVariant* item_properties(const std::vector<TrayMenuItem>& items, gint32 id, GVariant* names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&b, "{sv}", name, value);
    } else {
      // The builder takes over the floating values it is given. One that is left out has no owner
      // yet, so it is sunk and released here, or it would leak.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    // Id 1 is items[0]. The access is unchecked: the caller must have passed the id through
    // known().
    const TrayMenuItem& item = items[static_cast<std::size_t>(id - 1)];
    add("type", g_variant_new_string("standard"));
    add("label", g_variant_new_string(label_text(item.text).c_str()));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
  }
  // The result is floating: whatever container or call receives it next takes it over, and a
  // caller that only reads it must sink and release it itself.
  return g_variant_builder_end(&b);
}

// (ia{sv}av) of one id; the root holds its items while `depth` allows (-1: no limit).
GVariant* layout(const std::vector<TrayMenuItem>& items, gint32 id, gint32 depth, GVariant* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is one level deep, so a depth of 1, 5 or -1 gives the same full layout, while 0 gives
  // the root with an empty child list. The inner calls pass an item's id, never 0, which ends the
  // recursion.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < items.size(); ++i)
      g_variant_builder_add(&children, "v", layout(items, static_cast<gint32>(i + 1), 0, names));
  }
  // Packing "av" from the builder's address also ends and clears the builder, so it needs no
  // separate cleanup. The id and the properties come first, as the type (ia{sv}av) demands.
  return g_variant_new("(i@a{sv}av)", id, item_properties(items, id, names), &children);
}

// Returning an error uses up the invocation, just as returning a value does, so the caller must
// not answer it again.
void invalid_id(GDBusMethodInvocation* invocation, gint32 id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item with id %d", id);
}

// Which of a few indices a call has named already: a group names each item as often as the peer
// likes, and is acted on and answered for each item once, so its size bounds neither the actions
// nor the reply.
class FirstTimes {
 public:
  explicit FirstTimes(std::size_t n) : seen_(n, false) {}
  bool first(std::size_t index) {
    // The index is not range-checked here; it must be below the `n` given to the constructor.
    if (seen_[index]) return false;
    seen_[index] = true;
    return true;
  }

 private:
  std::vector<bool> seen_;
};

// A click on an item; other events ("hovered", "opened", "closed") change nothing here.
bool is_click(const char* event_id) { return std::strcmp(event_id, "clicked") == 0; }

}  // namespace

// Each branch answers the invocation exactly once, since the first answer takes it over. Values
// fetched with "@" are references of our own and are released at the end of their branch; strings
// fetched with "&s" belong to `parameters`.
void handle_call(const std::vector<TrayMenuItem>& items, const char* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, const std::function<void(std::size_t)>& on_click) {
  if (std::strcmp(method, "GetLayout") == 0) {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    if (known(items, parent)) {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", kRevision, layout(items, parent, depth, names)));
    } else {
      invalid_id(invocation, parent);
    }
    g_variant_unref(names);
  } else if (std::strcmp(method, "GetGroupProperties") == 0) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    // This points into the data of `ids` without copying it, so `ids` may be released only after
    // the loop below.
    const gint32* wanted_ids = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    if (n == 0) {  // no ids: every item
      for (std::size_t i = 0; i <= items.size(); ++i)
        g_variant_builder_add(&b, "(i@a{sv})", static_cast<gint32>(i),
                              item_properties(items, static_cast<gint32>(i), names));
    }
    // Indexed by id, root included, hence the extra slot. With 3 items, the ids 2, 2, 9, 0 yield
    // entries for 2 and 0: the repeat is dropped, and so is 9, as this reply has no place for
    // errors.
    FirstTimes answered(items.size() + 1);  // the root and the items
    for (gsize i = 0; i < n; ++i) {
      if (known(items, wanted_ids[i]) && answered.first(static_cast<std::size_t>(wanted_ids[i])))
        g_variant_builder_add(&b, "(i@a{sv})", wanted_ids[i], item_properties(items, wanted_ids[i], names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    g_variant_unref(ids);
    g_variant_unref(names);
  } else if (std::strcmp(method, "GetProperty") == 0) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (known(items, id)) {
      GVariant* props = item_properties(items, id, nullptr);
      // The lookup returns a reference of its own, or null for an unknown name, so the properties
      // can go before the value is used. An unknown id leaves the value null too and ends in the
      // same error.
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
    }
    if (value != nullptr) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "menu item %d has no property %s", id, name);
    }
  } else if (std::strcmp(method, "Event") == 0) {
    gint32 id = 0;
    const char* event_id = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    if (!known(items, id)) {
      invalid_id(invocation, id);
      return;
    }
    // Decided before the reply, because returning it gives up the invocation, and `event_id` may
    // go with it. A click on the root is answered but not passed on, as 0 - 1 is no item index.
    bool click = is_click(event_id) && id > 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (click) on_click(static_cast<std::size_t>(id - 1));
  } else if (std::strcmp(method, "EventGroup") == 0) {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::size_t> clicked;
    // Indexed by item rather than by id, so the root needs no slot.
    FirstTimes seen(items.size());
    gint32 id = 0;
    const char* event_id = nullptr;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
      // With 2 items, clicks on 2, 7, 2, 1 put 7 into the errors and leave the indices 1, 0 to be
      // clicked. Known ids with other events are accepted without effect.
      if (!known(items, id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (is_click(event_id) && id > 0 && seen.first(static_cast<std::size_t>(id - 1))) {
        clicked.push_back(static_cast<std::size_t>(id - 1));
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Only indices were kept, so nothing here depends on the events or the invocation, both
    // already given up.
    for (std::size_t index : clicked) on_click(index);
  } else if (std::strcmp(method, "AboutToShow") == 0) {
    gint32 id = 0;
    g_variant_get(parameters, "(i)", &id);
    if (known(items, id)) {
      // False tells the peer that the layout it holds is still current, which is so because the
      // items do not change.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else {
      invalid_id(invocation, id);
    }
  } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    gsize n = 0;
    const gint32* asked = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gsize i = 0; i < n; ++i)
      if (!known(items, asked[i])) g_variant_builder_add(&errors, "i", asked[i]);
    // The first list, the ids needing an update, is always empty. With no elements to infer it
    // from, the element type must be named.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_builder_end(&errors)));
    g_variant_unref(ids);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
  }
}

GVariant* property(const char* name) {
  if (std::strcmp(name, "Version") == 0) return g_variant_new_uint32(kProtocolVersion);
  if (std::strcmp(name, "TextDirection") == 0) return g_variant_new_string("ltr");
  if (std::strcmp(name, "Status") == 0) return g_variant_new_string("normal");
  if (std::strcmp(name, "IconThemePath") == 0) return g_variant_new_strv(nullptr, 0);
  // Unlike the values above, which are new and floating, null hands the caller nothing to release.
  return nullptr;
}

}  // namespace yelto::platform::tray_menu
