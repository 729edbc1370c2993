/*
 * Calls the window, tray, hotkey and settings functions directly on a Rig and compares what the
 * fakes recorded. The window's call list is compared in order, so it pins both the requests made
 * and their sequence. The Rig's log holds exits and engine closes together; an empty one shows
 * that neither happened. Because the fakes only add to their lists, table tests build a new Rig
 * for each row. The settings tests also break the store or poison the engine lock to pin down what
 * each accessor falls back to.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "yelto-app/src/main/shell/window_handlers.h"
#include "yelto-app/tests/shell_fixture.h"

namespace yelto::app {
namespace {

using platform::TrayIconEvent;
using testing::Rig;
using Calls = std::vector<std::string>;

TEST(ToggleMainWindow, HidesOnlyAVisibleFocusedWindow) {
  struct Case {
    bool visible, focused, fail_queries;
    Calls calls;
  };
  // Both questions are asked even when the first answer already rules out hiding.
  const Calls show = {"is_visible", "is_focused", "show", "unminimize", "set_focus"};
  const Case cases[] = {
      {true, true, false, {"is_visible", "is_focused", "hide"}},
      {true, false, false, show},   // behind another window: brought to the front, not hidden
      {false, false, false, show},
      {false, true, false, show},
      {true, true, true, show},     // a failed query counts as not visible
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.window.visible = c.visible;
    rig.window.focused = c.focused;
    rig.window.fail_queries = c.fail_queries;
    toggle_main_window(*rig.app);
    EXPECT_EQ(rig.window.calls, c.calls);
  }
}

TEST(ToggleMainWindow, AFailedRequestDoesNotStopTheSequence) {
  Rig rig;
  rig.window.visible = false;
  // Each request reports a failure, and the next one has to be tried all the same, so the list
  // equals that of a working window.
  rig.window.fail_requests = true;
  toggle_main_window(*rig.app);
  EXPECT_EQ(rig.window.calls, (Calls{"is_visible", "is_focused", "show", "unminimize", "set_focus"}));
}

TEST(WindowHandlers, NoWindowMeansNothingButQuitStillExits) {
  Rig rig;
  // A null window must be tolerated by all three calls; the quit still has to reach the exit
  // callback.
  rig.app->main_window = nullptr;
  toggle_main_window(*rig.app);
  show_main_window(*rig.app);
  on_tray_menu_event(*rig.app, "quit");
  EXPECT_EQ(rig.log, (Calls{"exit 0"}));
}

// The quit's handler only takes the window off the screen and ends the loop: the jobs stop and the
// engine closes after the loop (run_startup), never while the window waits for them. The engine's
// close would show in the log.
TEST(WindowHandlers, CloseQuitsWhenNoTrayIconIsShown) {
  // `tray` says whether a tray service exists at all, `shown` whether its icon is on screen. Only
  // with both can a hidden window be brought back from the icon; otherwise closing has to quit.
  struct Case {
    const char* what;
    bool tray, shown;
    Calls window, log;
  };
  const Case cases[] = {
      {"icon shown", true, true, {"hide"}, {}},
      {"no host draws the icon", true, false, {"destroy"}, {"exit 0"}},
      {"no tray service", false, false, {"destroy"}, {"exit 0"}},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.tray.shown = c.shown;
    // The null pointer stands for a desktop without a tray service.
    if (!c.tray) rig.app->tray = nullptr;
    on_main_window_close_requested(*rig.app);
    EXPECT_EQ(rig.window.calls, c.window) << c.what;
    EXPECT_EQ(rig.log, c.log) << c.what;
  }
}

// A hidden window with no icon left to bring it back is shown; nothing else changes the window.
TEST(WindowHandlers, TheIconGoingShowsAHiddenWindow) {
  // `visible` is what the window would answer; with `fail_queries` that answer is lost and the
  // window is treated as hidden, so it is shown even though it was on screen.
  struct Case {
    const char* what;
    bool shown, visible, fail_queries;
    Calls window;
  };
  const Calls show = {"is_visible", "show", "unminimize", "set_focus"};
  const Case cases[] = {
      {"icon gone, window hidden", false, false, false, show},
      {"icon gone, window on screen", false, true, false, {"is_visible"}},
      {"icon gone, the window cannot say", false, true, true, show},
      {"icon shown, window hidden", true, false, false, {}},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Needed before set_shown below: the Rig only stores the tray's address, and creating the icon
    // is what ties its changes to the window.
    ASSERT_TRUE(create_tray(*rig.app, platform::RgbaImage{1, 1, {0, 0, 0, 0}}).ok()) << c.what;
    rig.window.visible = c.visible;
    rig.window.fail_queries = c.fail_queries;
    rig.tray.set_shown(c.shown);
    EXPECT_EQ(rig.window.calls, c.window) << c.what;
    // Losing the icon must never end the program, only bring the window back.
    EXPECT_TRUE(rig.log.empty()) << c.what;
  }
  Rig rig;
  rig.app->main_window = nullptr;
  on_tray_icon_shown(*rig.app, false);
  EXPECT_TRUE(rig.log.empty());
}

// Follows one window through its states: the close hides it, a release does nothing, the first
// press shows and focuses it, the second hides it. Were the release handled too, one keystroke
// would toggle twice and seem to do nothing.
TEST(WindowHandlers, CloseHidesAndHotkeyShowsAgain) {
  Rig rig;
  on_main_window_close_requested(*rig.app);
  EXPECT_EQ(rig.window.calls, (Calls{"hide"}));
  EXPECT_FALSE(rig.window.visible);
  on_global_shortcut(*rig.app, {}, platform::ShortcutState::Released);
  EXPECT_FALSE(rig.window.visible);
  on_global_shortcut(*rig.app, {}, platform::ShortcutState::Pressed);
  EXPECT_TRUE(rig.window.visible);
  EXPECT_TRUE(rig.window.focused);
  on_global_shortcut(*rig.app, {}, platform::ShortcutState::Pressed);  // visible and focused now
  EXPECT_FALSE(rig.window.visible);
}

TEST(TrayIconEvent, OnlyAReleasedLeftClickToggles) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::State;
  struct Case {
    TrayIconEvent e;
    bool toggles;
  };
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},     {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},   {{K::Click, B::Middle, S::Up}, false},
      {{K::DoubleClick, B::Left, S::Up}, false}, {{K::Enter, B::Left, S::Up}, false},
      {{K::Move, B::Left, S::Up}, false},     {{K::Leave, B::Left, S::Up}, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    on_tray_icon_event(*rig.app, c.e);
    // Any window call counts as a toggle, so an ignored event must not even ask whether the window
    // is visible.
    EXPECT_EQ(!rig.window.calls.empty(), c.toggles);
  }
}

TEST(TrayMenu, ShowQuitAndUnknownItems) {
  Rig rig;
  rig.window.visible = false;
  on_tray_menu_event(*rig.app, "show");
  // Unlike the toggle, the menu item shows the window without asking for its state first.
  EXPECT_EQ(rig.window.calls, (Calls{"show", "unminimize", "set_focus"}));
  // Cleared so that the check below covers only the two unknown items.
  rig.window.calls.clear();
  // Item ids are compared exactly: neither another letter case nor a trailing space matches.
  on_tray_menu_event(*rig.app, "Show");
  on_tray_menu_event(*rig.app, "quit ");
  EXPECT_TRUE(rig.window.calls.empty());
  EXPECT_TRUE(rig.log.empty());
  on_tray_menu_event(*rig.app, "quit");
  EXPECT_EQ(rig.window.calls, (Calls{"destroy"}));
  // No "index.close" or "store.close" here: the menu handler leaves the engine open.
  EXPECT_EQ(rig.log, (Calls{"exit 0"}));
}

TEST(CreateTray, BuildsTheIconAndItsTwoItems) {
  Rig rig;
  // 16 x 16 pixels of four bytes each make 1024.
  platform::RgbaImage icon{16, 16, std::vector<std::uint8_t>(1024, 7)};
  ASSERT_TRUE(create_tray(*rig.app, icon).ok());
  const platform::TrayOptions& options = *rig.tray.options;
  EXPECT_EQ(options.tooltip, "Kelvoran Search");
  // Asserted, since the entries are indexed right after.
  ASSERT_EQ(options.menu.size(), 2u);
  EXPECT_EQ(options.menu[0].id, "show");
  EXPECT_EQ(options.menu[0].text, "Mostrar Kelvoran Search");
  EXPECT_EQ(options.menu[1].id, "quit");
  EXPECT_EQ(options.menu[1].text, "Salir");
  EXPECT_EQ(options.icon.pixels.size(), 1024u);
  rig.window.visible = false;
  // Goes through the handler that create_tray gave the tray, so it shows that the menu is
  // connected and not just listed.
  rig.tray.click_menu("show");
  EXPECT_TRUE(rig.window.visible);
  rig.tray.refuse = "no tray";
  EXPECT_FALSE(create_tray(*rig.app, icon).ok());
}

// Captures what the hotkey step writes to standard error.
std::string hotkey_output(Rig& rig) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  register_hotkey_from_settings(*rig.app, f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

Config with_hotkey(std::string h) {
  Config c = state::default_config();
  c.ui.hotkey = std::move(h);
  return c;
}

TEST(HotkeyRegistration, RegistersTheStoredShortcut) {
  Rig rig(with_hotkey("Ctrl+Shift+K"));
  EXPECT_EQ(hotkey_output(rig), "");
  EXPECT_EQ(rig.hotkeys.calls, (Calls{"register Ctrl+Shift+K"}));
  Rig defaults;  // nothing stored: the default settings hold "Alt+Space"
  EXPECT_EQ(hotkey_output(defaults), "");
  EXPECT_EQ(defaults.hotkeys.calls, (Calls{"register Alt+Space"}));
}

TEST(HotkeyRegistration, BlankRegistersNothingAndSaysNothing) {
  // Spaces and tabs alone count as blank too, and a blank one is not reported as an invalid
  // shortcut.
  for (const char* blank : {"", "   ", "\t"}) {
    Rig rig(with_hotkey(blank));
    EXPECT_EQ(hotkey_output(rig), "");
    EXPECT_TRUE(rig.hotkeys.calls.empty());
  }
}

TEST(HotkeyRegistration, ReportsAnInvalidOrRefusedShortcut) {
  // The leading space is not what makes this one invalid: the error names only "Spacebar". The
  // message still quotes the shortcut as stored, space included.
  Rig bad(with_hotkey(" Alt+Spacebar"));
  EXPECT_EQ(hotkey_output(bad),
            "Atajo no válido en config ( Alt+Spacebar): unknown key \"Spacebar\" in shortcut \" Alt+Spacebar\"\n");
  // A shortcut that does not parse never reaches the system's registration.
  EXPECT_TRUE(bad.hotkeys.calls.empty());

  Rig taken(with_hotkey("Alt+Space"));
  // This one parses, so the failure comes from the registration, with another opening text and the
  // system's reason behind it.
  taken.hotkeys.refuse = "Alt+Space is taken by another program or refused by the system";
  EXPECT_EQ(hotkey_output(taken),
            "No se pudo registrar el atajo Alt+Space: Alt+Space is taken by another program or refused by "
            "the system\n");
  // The settings panel is told the same (hotkey_status); a working shortcut leaves nothing to tell.
  EXPECT_EQ(*taken.app->state().hotkey_problem.lock(),
            "No se pudo registrar el atajo Alt+Space: Alt+Space is taken by another program or refused by the system");
  EXPECT_EQ(*bad.app->state().hotkey_problem.lock(),
            "Atajo no válido en config ( Alt+Spacebar): unknown key \"Spacebar\" in shortcut \" Alt+Spacebar\"");
  Rig works(with_hotkey("Ctrl+K"));
  hotkey_output(works);
  EXPECT_EQ(*works.app->state().hotkey_problem.lock(), "");
}

// Two ways to lose the settings, a poisoned lock and a failing load, end alike: the stored Ctrl+K
// is not used, the default is registered, and nothing is printed.
TEST(HotkeyRegistration, UnreadableSettingsUseAltSpace) {
  Rig poisoned(with_hotkey("Ctrl+K"));
  poisoned.poison_engine();
  EXPECT_EQ(hotkey_output(poisoned), "");
  EXPECT_EQ(poisoned.hotkeys.calls, (Calls{"register Alt+Space"}));
  Rig broken(with_hotkey("Ctrl+K"));
  broken.store->fail_load = true;
  EXPECT_EQ(hotkey_output(broken), "");
  EXPECT_EQ(broken.hotkeys.calls, (Calls{"register Alt+Space"}));
}

// --- Settings accessors -------------------------------------------------------------------------

TEST(SettingsAccessors, EnabledFoldersCompareExactly) {
  // Only "/b" matches an entry of the disabled list. "/c/" has a trailing slash, " /a" a leading
  // space and "/d" another letter case, so "/c", "/a" and "/D" stay on. The repeated "/a" is kept
  // twice, in its place.
  Rig rig(testing::config_with({"/a", "/b", "/c", "/a", "/D"}, {"/b", "/c/", " /a", "/d"}, {"/x.pst", "/y.pst"}));
  EXPECT_EQ(config_enabled_folders(*rig.app), (Calls{"/a", "/c", "/a", "/D"}));
  EXPECT_EQ(config_pst_paths(*rig.app), (Calls{"/x.pst", "/y.pst"}));
}

TEST(SettingsAccessors, DefaultsWhenNothingIsStored) {
  Rig rig;
  // An empty list and not nullopt: settings that were never stored are still settings that could
  // be read.
  EXPECT_EQ(config_enabled_folders(*rig.app), std::vector<std::string>{});
  EXPECT_TRUE(config_pst_paths(*rig.app).empty());
  auto [types, excluded] = config_scan_filters(*rig.app);
  EXPECT_EQ(types.size(), 22u);
  EXPECT_EQ(types.front(), "pdf");
  EXPECT_TRUE(excluded.empty());
}

// The folders are none rather than an empty list: what lies outside them is not to be taken for gone.
TEST(SettingsAccessors, PoisonedLockOrUnreadableSettingsGiveEmptyListsAndNoFolders) {
  Rig rig(testing::config_with({"/a"}, {}, {"/x.pst"}));
  rig.poison_engine();
  EXPECT_EQ(config_enabled_folders(*rig.app), std::nullopt);
  EXPECT_TRUE(config_pst_paths(*rig.app).empty());
  // Not the 22 default types: a failed read is kept apart from settings that were never stored.
  EXPECT_TRUE(config_scan_filters(*rig.app).first.empty());
  // Reading past the poisoned lock must not clear it for later holders.
  EXPECT_TRUE(rig.state->engine.is_poisoned());  // the mark stays
  Rig broken(testing::config_with({"/a"}));
  broken.store->fail_load = true;
  EXPECT_EQ(config_enabled_folders(broken.app.operator*()), std::nullopt);
}

// The roots come from the settings as last stored, without the engine lock: a store through the
// engine brings new ones (with a new record of where they lead), and neither a held nor a poisoned
// engine lock keeps a local-file request waiting.
TEST(SettingsAccessors, AdmissionRootsHoldEveryFolderAndPstWithTheProgramsFolders) {
  Rig rig(testing::config_with({"/a", "/b"}, {"/b"}, {"/x.pst"}));
  platform::AdmissionRoots roots = admission_roots(*rig.app, "/run/Yelto", "/d/Yelto/data");
  EXPECT_EQ(roots.folders, (Calls{"/a", "/b"}));  // a switched-off folder too
  EXPECT_EQ(roots.pst_files, Calls{"/x.pst"});
  EXPECT_EQ(roots.temp_dir, "/run/Yelto");
  EXPECT_EQ(roots.data_dir, "/d/Yelto/data");
  const std::shared_ptr<platform::RootResolver> first = roots.resolver;
  ASSERT_NE(first, nullptr);
  // The data directory differs from the first call, yet the resolver is the same one: it depends
  // on the stored settings and not on the arguments.
  EXPECT_EQ(admission_roots(*rig.app, "/run/Yelto", "").resolver, first);  // kept between requests

  // The guard is a temporary that goes at the end of this statement, so the lock is free again for
  // the next block.
  ASSERT_TRUE(rig.state->engine.lock()->save_config(testing::config_with({"/c"}, {}, {})).ok());
  {
    // Held on this same thread: if admission_roots waited for the engine lock, the call could not
    // return.
    auto held = rig.state->engine.lock();
    roots = admission_roots(*rig.app, "/run/Yelto", "");
  }
  EXPECT_EQ(roots.folders, Calls{"/c"});
  EXPECT_TRUE(roots.pst_files.empty());
  // `first` keeps the old resolver alive, so a new one cannot happen to have the same address.
  EXPECT_NE(roots.resolver, first);
  rig.poison_engine();
  EXPECT_EQ(admission_roots(*rig.app, "/run/Yelto", "").folders, Calls{"/c"});

  // Settings that could not be read at start give no folder or PST file.
  Rig broken(testing::config_with({"/a"}, {}, {"/x.pst"}), /*fail_load=*/true);
  roots = admission_roots(*broken.app, "/run/Yelto", "");
  EXPECT_TRUE(roots.folders.empty());
  EXPECT_TRUE(roots.pst_files.empty());
  EXPECT_EQ(roots.temp_dir, "/run/Yelto");
}

TEST(AppHandle, LookupBeforeRegistrationIsFatal) {
  // A bare handle, because the Rig's constructor already registers a state.
  AppHandle h;
  try {
    h.state();
    // Reached only when state() returns instead of throwing.
    FAIL();
  } catch (const morvane::common::FatalError& e) {
    EXPECT_STREQ(e.what(), "application state used before it was registered: yelto_app::AppState");
  }
}

}  // namespace
}  // namespace yelto::app
