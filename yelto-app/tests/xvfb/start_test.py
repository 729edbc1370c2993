#!/usr/bin/env python3
"""How the real program starts when something stands in its way: a damaged index, or a copy of it
already running on the same data folder. On the X server that run-xvfb.sh starts, on a private
session bus (dbus-run-session).

- A damaged index (empty or garbled meta.json) is moved aside under a dated name, the program
  starts with a new index, says so once in a message box, and its folder job indexes the folder
  again (driven through WebKitWebDriver).
- A second copy shows the first one's window (through the session bus) and ends with 0; without a
  bus it says in a message box that the program runs. A copy started while the first one ends runs
  in its place, with or without a bus (without one, its box goes once the first has ended).
- Two copies started together on an empty data folder: one runs, the other ends, and the index the
  first one made is whole.

Usage: dbus-run-session -- run-xvfb.sh python3 start_test.py PROGRAM
"""
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_host import on_bus, serves_instance  # noqa: E402
from webdriver import Session, WindowTestCase, process_gone, wait_until  # noqa: E402

PROGRAM = None
TITLE = "^Kelvoran Search$"


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def windows(pid=None):
    """Visible windows titled "Kelvoran Search" (of one process when pid is given)."""
    # --all: xdotool's search matches any one of its conditions unless told otherwise, and every
    # process's window then matched by its title alone.
    args = ["xdotool", "search", "--all", "--onlyvisible"] + (["--pid", str(pid)] if pid else []) + ["--name", TITLE]
    return [int(x) for x in run(*args).split()]


def map_state(wid):
    m = re.search(r"Map State:\s+(\w+)", run("xwininfo", "-id", str(wid)))
    return m.group(1) if m else None


class Start(WindowTestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="yelto-start-")
        self.data = os.path.join(self.tmp.name, "local", "Yelto", "data")
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": self.tmp.name + "/local", "XDG_RUNTIME_DIR": self.tmp.name + "/run",
                    "HOME": self.tmp.name, "NO_AT_BRIDGE": "1", "YELTO_TEST_HOOKS": "1"})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        self.procs = []
        self.session = None
        self.log = os.path.join(self.tmp.name, "program.log")  # the driven program's output

    def tearDown(self):
        if self.session is not None:
            self.session.kill_and_close()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.tmp.cleanup()

    def start(self, env=None):
        err = open(os.path.join(self.tmp.name, "stderr-%d.txt" % len(self.procs)), "w+")
        p = subprocess.Popen([PROGRAM], env=env or self.env, stdout=subprocess.DEVNULL, stderr=err)
        p.err = err
        self.procs.append(p)
        return p

    def stderr_of(self, p):
        p.err.flush()
        p.err.seek(0)
        return p.err.read()

    # --- a damaged index ---

    def invoke(self, command, args):
        return self.session.invoke(command, args)

    def num_docs(self):
        return self.session.num_docs()

    def quit_session(self):
        pid = self.session.program_pid()
        os.kill(pid, signal.SIGHUP)  # the tray menu's "quit" (YELTO_TEST_HOOKS)
        wait_until(lambda: process_gone(pid), 60, "the program to end after quit")
        self.session.close()
        self.session = None

    def test_damaged_index_is_set_aside_and_built_again(self):
        env = dict(self.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the driver's program runs without the test's bus
        folder = os.path.join(self.tmp.name, "docs")
        os.makedirs(folder)
        for i, word in enumerate(["alcornoque", "berenjena", "calabacín"]):
            with open(os.path.join(folder, "nota%d.txt" % i), "w") as f:
                f.write("Una nota sobre %s.\n" % word)
        for round, garbled in enumerate(["", "{\"segments\": [{\"segment_id\": "]):
            self.session = Session(PROGRAM, env, self.log)
            wait_until(lambda: self.num_docs() is not None, 120, "the page to answer")
            if round == 0:
                self.assertEqual(self.invoke("start_index", {"path": folder}), {"v": None})
            wait_until(lambda: self.num_docs() == 3, 120, "the folder to be indexed")
            self.quit_session()
            with open(os.path.join(self.data, "index", "meta.json"), "w") as f:
                f.write(garbled)

            self.session = Session(PROGRAM, env, self.log)
            pid = self.session.program_pid()
            # The start-up's folder job indexes the folder again, and the user is told once: a box
            # beside the window.
            wait_until(lambda: self.num_docs() == 3, 120, "the folder to be indexed again")
            wait_until(lambda: len(windows(pid)) == 2, 60, "the message box")
            aside = sorted(glob.glob(os.path.join(self.data, "index.dañado-*")))
            self.assertEqual(len(aside), round + 1, aside)
            newest = max(aside, key=os.path.getmtime)
            self.assertRegex(os.path.basename(newest), r"^index\.dañado-20\d{6}-\d{6}(-\d+)?$")
            with open(os.path.join(newest, "meta.json")) as f:
                self.assertEqual(f.read(), garbled)  # kept as it was found
            with open(self.log, "rb") as f:
                self.assertNotIn("no se pudo abrir el motor".encode(), f.read())
            self.quit_session()

    # --- two copies ---

    def test_second_copy_shows_the_first_ones_window(self):
        first = self.start()
        wid = wait_until(lambda: windows(first.pid), 60, "the first copy's window")[0]
        run("xdotool", "windowactivate", "--sync", str(wid))
        wait_until(lambda: run("xdotool", "getactivewindow").strip() == str(wid), 20, "the window to take the focus")
        wait_until(lambda: serves_instance(first.pid), 60, "the start to be done (hotkey registered)")
        run("xdotool", "key", "--clearmodifiers", "alt+space")  # visible and focused: the hotkey hides it
        wait_until(lambda: map_state(wid) == "IsUnMapped", 20, "the window to hide")

        second = self.start()
        self.assertEqual(second.wait(timeout=60), 0, self.stderr_of(second))
        self.assertEqual(self.stderr_of(second), "")
        wait_until(lambda: map_state(wid) == "IsViewable", 20, "the first copy's window to show")
        self.assertIsNone(first.poll(), "the first copy ended")
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=60), 0, self.stderr_of(first))

    def test_a_copy_started_while_the_first_ends_runs_in_its_place(self):
        first = self.start()
        wait_until(lambda: serves_instance(first.pid), 60, "the first copy's start to be done")
        # The first copy holds the data folder but answers nothing, as while its quit stops the jobs;
        # the second finds it there (it goes on the bus only to ask it), then the first ends.
        first.send_signal(signal.SIGSTOP)
        second = self.start()
        wait_until(lambda: on_bus(second.pid), 60, "the second copy to ask the first")
        first.kill()
        first.wait()
        wait_until(lambda: serves_instance(second.pid), 60, "the second copy to run in place of the first")
        shown = wait_until(lambda: windows(second.pid), 60, "the second copy's window")
        self.assertEqual(len(shown), 1, "a box beside the window")
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=60), 0, self.stderr_of(second))

    def start_first_without_bus(self):
        """A first copy on a session with no bus, once its window is up; and that session's environment."""
        env = dict(self.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        first = self.start(env)
        wait_until(lambda: windows(first.pid), 60, "the first copy's window")
        return env, first

    def test_without_a_bus_a_copy_started_while_the_first_ends_runs_in_its_place(self):
        env, first = self.start_first_without_bus()
        # The first copy still holds the data folder as it ends (stopped here: its last threads closing
        # files); the second, with no bus to ask it, says that the program is open.
        first.send_signal(signal.SIGSTOP)
        second = self.start(env)
        box = wait_until(lambda: windows(second.pid), 60, "the second copy's message box")
        self.assertEqual(len(box), 1, box)
        first.kill()
        first.wait()
        # Once the first has let the folder go, the box goes and the second copy runs in its place.
        shown = wait_until(lambda: [w for w in windows(second.pid) if w not in box], 60, "the second copy's window")
        wait_until(lambda: all(w not in box for w in windows(second.pid)), 20, "the box to go")
        self.assertEqual(len(shown), 1, shown)
        self.assertIsNone(second.poll(), self.stderr_of(second))
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=60), 0, self.stderr_of(second))

    def test_without_a_bus_a_second_copy_says_the_program_runs(self):
        env, first = self.start_first_without_bus()
        second = self.start(env)
        # The box waits for the user; the first copy is left as it was.
        box = wait_until(lambda: windows(second.pid), 60, "the second copy's message box")
        self.assertEqual(len(box), 1, "the second copy opened more than its box")
        time.sleep(1)
        self.assertIsNone(second.poll(), self.stderr_of(second))
        self.assertEqual(self.stderr_of(second), "")
        self.assertTrue(os.path.exists(os.path.join(self.data, "index", "meta.json")))
        # Its button closes it, and the copy ends.
        run("xdotool", "windowactivate", "--sync", str(box[0]))
        wait_until(lambda: run("xdotool", "getwindowfocus").strip() == str(box[0]), 20, "the box to take the focus")
        run("xdotool", "key", "Return")
        self.assertEqual(second.wait(timeout=60), 0, self.stderr_of(second))
        self.assertIsNone(first.poll(), "the first copy ended")
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=60), 0, self.stderr_of(first))

    def test_two_copies_started_together_leave_one_whole_index(self):
        a, b = self.start(), self.start()
        ended = wait_until(lambda: [p for p in (a, b) if p.poll() is not None], 90, "one of the two to end")
        self.assertEqual(len(ended), 1, [self.stderr_of(p) for p in (a, b)])
        self.assertEqual(ended[0].returncode, 0, self.stderr_of(ended[0]))
        survivor = b if ended[0] is a else a
        self.assertTrue(wait_until(lambda: windows(survivor.pid), 60, "the survivor's window"))
        survivor.send_signal(signal.SIGTERM)
        self.assertEqual(survivor.wait(timeout=60), 0, self.stderr_of(survivor))
        self.assertTrue(os.path.exists(os.path.join(self.data, "index", "meta.json")))
        # The next start finds everything whole: no index set aside, no failure.
        again = self.start()
        self.assertTrue(wait_until(lambda: windows(again.pid), 60, "the window of the next start"))
        self.assertEqual(glob.glob(os.path.join(self.data, "index.*")), [])
        again.send_signal(signal.SIGTERM)
        self.assertEqual(again.wait(timeout=60), 0, self.stderr_of(again))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
