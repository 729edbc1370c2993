#!/usr/bin/env python3
"""The program in its real window, on the X server and window manager that run-xvfb.sh starts, and
on a private session bus where a stand-in panel (tray_host.py) shows its tray icon.

Checks the window's size, place and minimum size (xwininfo, xprop), that closing hides it and the
process stays, that the global hotkey (xdotool) toggles it and brings a covered window to the
front, and that the tray menu's "show" shows it and "quit" ends the process with exit code 0.

Usage: dbus-run-session -- run-xvfb.sh python3 window_test.py PROGRAM
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from tray_host import Host, Watcher, serves_instance, wait_until

PROGRAM = None


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def find_window():
    out = run("xdotool", "search", "--onlyvisible", "--name", "^Kelvoran Search$")
    ids = [int(x) for x in out.split()]
    return ids[0] if ids else None


def window_info(wid):
    out = run("xwininfo", "-id", str(wid))
    def field(name):
        m = re.search(r"%s:\s+(-?\d+)" % re.escape(name), out)
        return int(m.group(1)) if m else None
    state = re.search(r"Map State:\s+(\w+)", out)
    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"),
            "w": field("Width"), "h": field("Height"), "state": state.group(1) if state else None}


def frame_extents(wid):
    out = run("xprop", "-id", str(wid), "_NET_FRAME_EXTENTS")
    m = re.search(r"= (\d+), (\d+), (\d+), (\d+)", out)
    return tuple(int(g) for g in m.groups()) if m else (0, 0, 0, 0)


def active_window():
    out = run("xdotool", "getactivewindow").strip()
    return int(out) if out.isdigit() else None


class ProgramWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.watcher = Watcher(host=True)
        cls.tmp = tempfile.TemporaryDirectory(prefix="yelto-window-")
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": cls.tmp.name + "/local", "XDG_RUNTIME_DIR": cls.tmp.name + "/run",
                    "HOME": cls.tmp.name, "NO_AT_BRIDGE": "1"})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.stderr = open(cls.tmp.name + "/stderr.txt", "w+")
        cls.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=cls.stderr)
        cls.wid = wait_until(find_window, timeout=60)
        cls.service = wait_until(lambda: cls.watcher.items and cls.watcher.host_queries and cls.watcher.items[0],
                                 timeout=60)
        if cls.service:
            cls.watcher.sync(cls.service)  # the item knows a host shows it: closing hides

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.stderr.close()
        cls.tmp.cleanup()
        cls.watcher.close()

    def program_stderr(self):
        self.stderr.flush()
        with open(self.tmp.name + "/stderr.txt") as f:
            return f.read()

    def test_1_window_opens_centred_at_its_size(self):
        self.assertIsNotNone(self.wid, "no window appeared; stderr: " + self.program_stderr())
        info = window_info(self.wid)
        self.assertEqual((info["w"], info["h"]), (1500, 980))
        left, right, top, bottom = frame_extents(self.wid)
        screen = run("xdpyinfo")
        sw, sh = map(int, re.search(r"dimensions:\s+(\d+)x(\d+)", screen).groups())
        # The frame's corner sits where centring the window's own size puts it.
        self.assertLessEqual(abs(info["x"] - left - (sw - 1500) // 2), 2, info)
        self.assertLessEqual(abs(info["y"] - top - (sh - 980) // 2), 2, info)
        hints = run("xprop", "-id", str(self.wid), "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 760 by 520", hints)
        self.assertNotIn("No se pudo registrar el atajo", self.program_stderr())

    def test_2_close_hides_and_hotkey_toggles(self):
        wid = self.wid
        run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: active_window() == wid)
        run("xdotool", "key", "--clearmodifiers", "alt+F4")  # the window manager's close
        self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsUnMapped"), "close did not hide")
        time.sleep(0.3)
        self.assertIsNone(self.proc.poll(), "closing the window ended the program")

        run("xdotool", "key", "--clearmodifiers", "alt+space")
        self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsViewable"), "hotkey did not show")
        self.assertTrue(wait_until(lambda: active_window() == wid), "shown window has no focus")
        info = window_info(wid)
        self.assertEqual((info["w"], info["h"]), (1500, 980))

        run("xdotool", "key", "--clearmodifiers", "alt+space")  # visible and focused: hides
        self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsUnMapped"), "hotkey did not hide")

        run("xdotool", "key", "--clearmodifiers", "alt+space")
        self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsViewable"))

    def test_3_covered_window_comes_to_the_front(self):
        wid = self.wid
        cover = subprocess.Popen(["xmessage", "-geometry", "400x200+300+300", "cover"])
        try:
            wait_until(lambda: run("xdotool", "search", "--name", "^xmessage$").strip(), timeout=10)
            other = int(run("xdotool", "search", "--name", "^xmessage$").split()[0])
            run("xdotool", "windowactivate", "--sync", str(other))
            self.assertTrue(wait_until(lambda: active_window() == other))
            self.assertEqual(window_info(wid)["state"], "IsViewable")
            run("xdotool", "key", "--clearmodifiers", "alt+space")  # visible, not focused: focus it
            self.assertTrue(wait_until(lambda: active_window() == wid), "hotkey did not focus the window")
            self.assertEqual(window_info(wid)["state"], "IsViewable")
        finally:
            cover.kill()
            cover.wait()

    def test_4_resizing_stops_at_the_minimum(self):
        wid = self.wid
        run("xdotool", "windowsize", "--sync", str(wid), "300", "200")
        time.sleep(0.5)
        info = window_info(wid)
        self.assertGreaterEqual(info["w"], 760)
        self.assertGreaterEqual(info["h"], 520)

    def test_5_tray_show_then_quit_exits_0(self):
        wid = self.wid
        run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: active_window() == wid)
        run("xdotool", "key", "--clearmodifiers", "alt+space")
        self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsUnMapped"))
        self.assertTrue(self.service, "the tray icon did not register")
        host = Host(self.service)
        try:
            host.click(1)  # "Mostrar Kelvoran Search"
            self.assertTrue(wait_until(lambda: window_info(wid)["state"] == "IsViewable"), "tray show did not show")
            host.click(2)  # "Salir"
        finally:
            host.close()
        self.assertEqual(self.proc.wait(timeout=30), 0)


class WithoutAWindowManager(unittest.TestCase):
    """On an X server of its own with no window manager, which puts a window where the program asks (openbox
    itself brings a window that places itself back onto the screen): where the program puts its window."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="yelto-nowm-")
        read_fd, write_fd = os.pipe()
        # No key repeat, and the fake keyboard made the current one before the program starts: see run-xvfb.sh.
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24",
                                      "-nolisten", "tcp", "-noreset", "-r"], pass_fds=(write_fd,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            number = f.readline().strip()
        self.assertTrue(number.isdigit(), "Xvfb did not start")
        env = dict(os.environ)
        env.update({"DISPLAY": ":" + number, "LOCALAPPDATA": self.tmp.name + "/local",
                    "XDG_RUNTIME_DIR": self.tmp.name + "/run", "HOME": self.tmp.name, "NO_AT_BRIDGE": "1"})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        self.x("xdotool", "key", "shift")
        self.stderr = open(self.tmp.name + "/stderr.txt", "w+")
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=self.stderr)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.xvfb.kill()
        self.xvfb.wait()
        self.stderr.close()
        self.tmp.cleanup()

    def x(self, *args):
        return subprocess.run(args, capture_output=True, text=True, timeout=30, env=self.env).stdout

    def info(self, wid):
        out = self.x("xwininfo", "-id", str(wid))
        x, y = (int(re.search(r"Absolute upper-left %s:\s+(-?\d+)" % a, out).group(1)) for a in "XY")
        state = re.search(r"Map State:\s+(\w+)", out)
        return {"x": x, "y": y, "state": state.group(1) if state else None}

    def test_a_window_hidden_off_every_monitor_comes_back_on_one(self):
        # As when the window was hidden on a monitor that is unplugged since: it is shown again on the one
        # monitor there is, not where no one can see it.
        found = wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Kelvoran Search$").split(),
                           timeout=60)
        self.assertTrue(found, "no window appeared; stderr: " + open(self.tmp.name + "/stderr.txt").read())
        wid = int(found[0])
        self.x("xdotool", "windowmove", "--sync", str(wid), "2400", "300")
        self.assertTrue(wait_until(lambda: self.info(wid)["x"] == 2400), self.info(wid))
        self.x("xdotool", "windowfocus", "--sync", str(wid))
        self.assertTrue(wait_until(lambda: self.x("xdotool", "getwindowfocus").strip() == str(wid)))
        self.assertTrue(wait_until(lambda: serves_instance(self.proc.pid), timeout=60),
                        "the start did not end (no instance name on the bus)")
        self.x("xdotool", "key", "--clearmodifiers", "alt+space")  # visible and focused: hides
        self.assertTrue(wait_until(lambda: self.info(wid)["state"] == "IsUnMapped"), "hotkey did not hide")
        self.x("xdotool", "key", "--clearmodifiers", "alt+space")
        self.assertTrue(wait_until(lambda: self.info(wid)["state"] == "IsViewable"), "hotkey did not show")
        def reachable(info):
            return 0 <= info["x"] and info["x"] + 100 <= 1920 and 0 <= info["y"] < 1080
        self.assertTrue(wait_until(lambda: reachable(self.info(wid)), timeout=10), self.info(wid))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
