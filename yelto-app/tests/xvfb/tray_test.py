#!/usr/bin/env python3
"""The program's tray icon in its real window, on a private session bus with a stand-in watcher and
host (tray_host.py), on the X server and window manager that run-xvfb.sh starts.

With a host: the item registers, its properties and menu read back, the left click (Activate)
hides, shows and hides the window, the menu's "show" shows it, what a peer sends wrongly is refused
without harm, closing hides the window, and the menu's "quit" ends the program with exit code 0.
Without a host (no session bus, or a watcher with no host yet): closing the window quits with exit
code 0; once a host appears closing hides again, and when it goes the hidden window shows again and
closing quits.

Usage: dbus-run-session -- run-xvfb.sh python3 tray_test.py PROGRAM
"""
import os
import subprocess
import sys
import tempfile
import unittest

from gi.repository import GLib

from tray_host import Host, Watcher, menu_items, wait_until
from window_test import active_window, find_window, run, window_info

PROGRAM = None


class Program:
    """The program with a private data folder; `bus` False runs it with no session bus at all."""

    def __init__(self, bus=True):
        self.tmp = tempfile.TemporaryDirectory(prefix="yelto-tray-")
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": self.tmp.name + "/local", "XDG_RUNTIME_DIR": self.tmp.name + "/run",
                    "HOME": self.tmp.name, "NO_AT_BRIDGE": "1"})
        if not bus:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.stderr = open(self.tmp.name + "/stderr.txt", "w+")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.wid = wait_until(find_window, timeout=60)

    def output(self):
        self.stderr.flush()
        with open(self.tmp.name + "/stderr.txt") as f:
            return f.read()

    def state(self):
        return window_info(self.wid)["state"]

    def close_window(self):
        """The window manager's close (Alt+F4) on the focused window."""
        run("xdotool", "windowactivate", "--sync", str(self.wid))
        wait_until(lambda: active_window() == self.wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")

    def ends_cleanly(self, case):
        try:
            code = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            case.fail("the program did not end; stderr: " + self.output())
        case.assertEqual(code, 0, self.output())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()
        self.tmp.cleanup()


class TrayWithHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.watcher = Watcher(host=True)
        cls.program = Program()
        cls.service = wait_until(lambda: cls.watcher.items and cls.watcher.host_queries and cls.watcher.items[0],
                                 timeout=60)
        cls.host = None
        if cls.service:
            cls.watcher.sync(cls.service)  # the item knows that a host shows it
            cls.host = Host(cls.service)

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        if cls.host:
            cls.host.close()
        cls.watcher.close()

    def setUp(self):
        self.assertIsNotNone(self.program.wid, "no window appeared; stderr: " + self.program.output())
        self.assertTrue(self.service, "the item did not register; stderr: " + self.program.output())

    def test_1_item_and_menu_read_back(self):
        props = self.host.properties()
        self.assertEqual(props["Id"], "kelvoran-search")
        self.assertEqual(props["Title"], "Kelvoran Search")
        self.assertEqual(props["ToolTip"][2], "Kelvoran Search")
        self.assertEqual(props["Status"], "Active")
        self.assertFalse(props["ItemIsMenu"])
        self.assertEqual(props["Menu"], "/MenuBar")
        (width, height, pixels), = props["IconPixmap"]
        self.assertEqual((width, height, len(pixels)), (16, 16, 16 * 16 * 4))
        self.assertEqual(menu_items(self.host.layout()), [(1, "Mostrar Kelvoran Search"), (2, "Salir")])

    def test_2_left_click_toggles_the_window(self):
        wid = self.program.wid
        run("xdotool", "windowactivate", "--sync", str(wid))
        self.assertTrue(wait_until(lambda: active_window() == wid))
        self.host.activate()  # visible and focused: hides
        self.assertTrue(wait_until(lambda: self.program.state() == "IsUnMapped"), "the click did not hide")
        self.host.activate()
        self.assertTrue(wait_until(lambda: self.program.state() == "IsViewable"), "the click did not show")
        self.assertTrue(wait_until(lambda: active_window() == wid), "the shown window has no focus")
        self.host.activate()
        self.assertTrue(wait_until(lambda: self.program.state() == "IsUnMapped"), "the click did not hide again")
        self.host.click(1)  # "Mostrar Kelvoran Search"
        self.assertTrue(wait_until(lambda: self.program.state() == "IsViewable"), "the menu's show did not show")

    def test_3_what_a_peer_sends_wrongly_is_refused(self):
        wrong = [
            ("/MenuBar", "com.canonical.dbusmenu", "Event", (99, "clicked", GLib.Variant("i", 0), 0), "(isvu)"),
            ("/MenuBar", "com.canonical.dbusmenu", "GetLayout", ("0", "all"), "(ss)"),
            ("/MenuBar", "com.canonical.dbusmenu", "GetProperty", (-5, "label"), "(is)"),
            ("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", None, None),
            ("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Quit", None, None),
        ]
        for path, interface, method, args, signature in wrong:
            with self.assertRaises(GLib.Error, msg=method):
                self.host.call(path, interface, method, args, signature)
        self.assertIsNone(self.program.proc.poll())
        self.assertEqual(self.host.properties()["Id"], "kelvoran-search")

    def test_4_close_hides_and_quit_ends_with_0(self):
        self.program.close_window()
        self.assertTrue(wait_until(lambda: self.program.state() == "IsUnMapped"), "close did not hide")
        self.assertIsNone(self.program.proc.poll(), "closing the window ended the program")
        self.host.click(2)  # "Salir"
        self.program.ends_cleanly(self)


class NoTrayHost(unittest.TestCase):
    def test_without_a_session_bus_closing_quits(self):
        program = Program(bus=False)
        try:
            self.assertIsNotNone(program.wid, "no window appeared; stderr: " + program.output())
            program.close_window()
            program.ends_cleanly(self)
        finally:
            program.stop()

    def test_a_host_that_comes_later_and_goes(self):
        program = Program()
        watcher = None
        try:
            self.assertIsNotNone(program.wid, "no window appeared; stderr: " + program.output())
            watcher = Watcher(host=False)  # the panel starts after the program, with no host yet
            service = wait_until(lambda: watcher.items and watcher.items[0] and watcher.host_queries >= 1)
            self.assertTrue(service, "the item did not register with the late watcher")
            service = watcher.items[0]

            watcher.set_host(True)
            watcher.sync(service)
            program.close_window()
            self.assertTrue(wait_until(lambda: program.state() == "IsUnMapped"), "close did not hide")
            self.assertIsNone(program.proc.poll(), "closing the window ended the program")

            host = Host(service)
            host.activate()
            host.close()
            self.assertTrue(wait_until(lambda: program.state() == "IsViewable"), "the click did not show")

            # The host goes while the window is hidden: nothing else would bring it back, so it shows.
            program.close_window()
            self.assertTrue(wait_until(lambda: program.state() == "IsUnMapped"), "close did not hide")
            watcher.set_host(False)
            self.assertTrue(wait_until(lambda: watcher.host_queries >= 2), "the item did not ask again")
            self.assertTrue(wait_until(lambda: program.state() == "IsViewable"),
                            "the window stayed hidden with no icon to bring it back")
            watcher.sync(service)
            program.close_window()
            program.ends_cleanly(self)
        finally:
            program.stop()
            if watcher:
                watcher.close()


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
