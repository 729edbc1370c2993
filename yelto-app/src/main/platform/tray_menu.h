// The tray's menu as the desktop reads it: a com.canonical.dbusmenu object on the session bus.
//
// The menu never changes, so its layout has one revision. Ids: 0 is the root, the items follow
// from 1 in their order. Every call comes from another process and is checked: an unknown id is
// an InvalidArgs error, never a crash (GDBus has already checked the argument types against the
// interface description below).
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "yelto-app/src/main/platform/tray.h"

namespace yelto::platform::tray_menu {

inline constexpr const char* kPath = "/MenuBar";
inline constexpr const char* kInterface = "com.canonical.dbusmenu";

// The interface description (introspection XML) GDBus checks calls against.
extern const char* const kIntrospection;

// Answers one method call of com.canonical.dbusmenu. A click on an item calls `on_click` with the
// item's index, after the reply has been returned; a group of events clicks each item at most once,
// in the order of its first click.
void handle_call(const std::vector<TrayMenuItem>& items, const char* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, const std::function<void(std::size_t)>& on_click);

// The object's properties (Version, TextDirection, Status, IconThemePath); null for another name.
GVariant* property(const char* name);

}  // namespace yelto::platform::tray_menu
