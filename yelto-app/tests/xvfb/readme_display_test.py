#!/usr/bin/env python3
"""The read-me's steps "Without a display", as README.md writes them, on a fresh virtual screen: the
commands are taken from the read-me itself, so this test fails as soon as the read-me and the program
part. They are run one by one from a folder laid out as the repository's (its scripts, the program at
build/release/yelto-app/kelvoran-search), on a display number of their own in place of ":5", and with
a home folder of their own (a fresh machine: no window manager configuration of the user's). Between
them the test waits for what each brings (the X server, the window manager, the program's start); then
it checks that the program's global hotkey was registered, that the screenshot command wrote a picture
of the screen, and that the read-me's `xdotool key alt+space` hides the window and, run again, shows it.

Run on a session bus with no tray (dbus-run-session), where the program's name on the bus tells that its
start is done, hotkey included.

Usage: dbus-run-session -- python3 readme_display_test.py PROGRAM
"""
import os
import random
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_host import serves_instance  # noqa: E402
from webdriver import wait_until  # noqa: E402

PROGRAM = None
REPO = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
README = os.path.join(REPO, "README.md")
PROGRAM_AT = "build/release/yelto-app/kelvoran-search"


def readme_commands():
    """The commands of the first shell block under "### Without a display": comment lines left out, a
    command that goes on over several lines (an open quotation) joined into one."""
    with open(README) as f:
        text = f.read()
    section = text.split("### Without a display", 1)
    if len(section) < 2:
        raise AssertionError("README.md has no section \"### Without a display\"")
    block = re.search(r"```sh\n(.*?)```", section[1], re.S)
    if block is None:
        raise AssertionError("the section \"Without a display\" of README.md has no shell block")
    commands, pending = [], ""
    for line in block.group(1).splitlines():
        if not pending and (not line.strip() or line.lstrip().startswith("#")):
            continue
        pending = pending + "\n" + line if pending else line
        try:
            shlex.split(pending, comments=True)
        except ValueError:  # a quotation still open: the command goes on
            continue
        commands.append(pending)
        pending = ""
    if pending:
        raise AssertionError("README.md's command is not closed: %r" % pending)
    return commands


def free_display():
    """A display number no X server holds now (from a random start: tests run side by side)."""
    start = random.randrange(100, 900)
    for n in list(range(start, 1000)) + list(range(100, start)):
        if not os.path.exists("/tmp/.X11-unix/X%d" % n) and not os.path.exists("/tmp/.X%d-lock" % n):
            return n
    raise AssertionError("no free display number")


def lock_holder(n):
    """The process that holds display n's lock file (the X server serving it), or None."""
    try:
        with open("/tmp/.X%d-lock" % n) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


class ReadmeWithoutADisplay(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="yelto-readme-")
        self.root = self.tmp.name  # the repository as the read-me's commands see it
        os.symlink(os.path.join(REPO, "scripts"), os.path.join(self.root, "scripts"))
        os.makedirs(os.path.join(self.root, os.path.dirname(PROGRAM_AT)))
        os.symlink(os.path.realpath(PROGRAM), os.path.join(self.root, PROGRAM_AT))
        env = dict(os.environ)
        for name in ("DISPLAY", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "YELTO_TEST_HOOKS"):
            env.pop(name, None)
        env.update({"HOME": self.root + "/home", "LOCALAPPDATA": self.root + "/local",
                    "XDG_RUNTIME_DIR": self.root + "/run", "NO_AT_BRIDGE": "1"})
        os.makedirs(env["HOME"])
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        self.background = []  # (command, process), in the order started
        self.connection = None  # the test's own connection to the read-me's X server

    def tearDown(self):
        if self.connection is not None:
            self.connection.kill()
            self.connection.wait()
        for _, p in reversed(self.background):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
            p.output.close()
        self.tmp.cleanup()

    def output_of(self, p):
        p.output.flush()
        with open(p.output.name, errors="replace") as f:
            return f.read()

    def x(self, *args):
        return subprocess.run(args, capture_output=True, text=True, timeout=30,
                              env=dict(self.env, DISPLAY=self.display)).stdout

    def run_command(self, command):
        """Runs one of the read-me's commands from the read-me's folder; a command ending in "&" is left
        running (its process and what it prints are kept)."""
        if command.rstrip().endswith("&"):
            out = open(os.path.join(self.root, "output-%d.txt" % len(self.background)), "w+")
            p = subprocess.Popen(["bash", "-c", command.rstrip()[:-1]], cwd=self.root, env=self.env,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            p.output = out
            self.background.append((command, p))
            return p
        done = subprocess.run(["bash", "-c", command], cwd=self.root, env=self.env, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, "%s\n%s%s" % (command, done.stdout, done.stderr))
        return None

    def start_x_server(self, command):
        """Runs the read-me's X server command on a free display in place of ":5" (another display if the
        number was taken meanwhile), waits until that server listens, and keeps a connection to it: started
        as the read-me starts it, a server begins anew whenever its last client leaves and refuses
        connections meanwhile, and the test's own looks at it (the window manager not connected yet) would
        make it do so under the next command."""
        for _ in range(10):
            n = free_display()
            p = self.run_command(command.replace(":5", ":%d" % n))
            wait_until(lambda: (lock_holder(n) == p.pid and os.path.exists("/tmp/.X11-unix/X%d" % n))
                       or p.poll() is not None, 30, "the X server to listen")
            if p.poll() is None:
                self.display = ":%d" % n
                self.connection = subprocess.Popen(["xdotool", "sleep", "3600"],
                                                   env=dict(self.env, DISPLAY=self.display))
                return
            self.background.remove((command.replace(":5", ":%d" % n), p))
            p.output.close()
        raise AssertionError("the read-me's X server did not start: %s" % command)

    def program_pid(self, shell):
        """The program's process: the shell that ran its command, or a child of it that runs the program."""
        real = os.path.realpath(PROGRAM)

        def find():
            for pid in [shell.pid] + [int(e) for e in os.listdir("/proc") if e.isdigit()]:
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        stat = f.read()
                    exe = os.readlink("/proc/%d/exe" % pid)
                except OSError:
                    continue
                parent = int(stat[stat.rindex(")") + 2:].split()[1])
                if exe == real and (pid == shell.pid or parent == shell.pid):
                    return pid
            return None
        return wait_until(find, 30, "the program's process")

    def window(self, pid):
        found = self.x("xdotool", "search", "--all", "--pid", str(pid), "--name", "^Kelvoran Search$").split()
        return int(found[0]) if found else None

    def map_state(self, wid):
        m = re.search(r"Map State:\s+(\w+)", self.x("xwininfo", "-id", str(wid)))
        return m.group(1) if m else None

    def test_the_readme_steps_work_as_written(self):
        commands = readme_commands()
        self.assertTrue(any(":5" in c for c in commands), commands)
        self.assertTrue(any(PROGRAM_AT in c for c in commands), "the read-me no longer starts %s" % PROGRAM_AT)
        self.assertIn("xdotool key alt+space", commands[-1], "the read-me's steps no longer end with the hotkey")
        self.display = None
        program = None
        for command in commands[:-1]:
            if re.match(r"\s*Xvfb\b", command):
                self.start_x_server(command)
                continue
            self.assertIsNotNone(self.display, "the read-me starts no X server first")
            command = command.replace(":5", self.display)
            p = self.run_command(command)
            if p is None:
                continue
            if "openbox" in command:
                wait_until(lambda: "window id" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
                           or p.poll() is not None, 30, "the window manager to run")
                self.assertIsNone(p.poll(), "openbox ended: " + self.output_of(p))
            elif PROGRAM_AT in command:
                program = p
                program.program_pid = self.program_pid(p)
                # Its name on the bus comes once the start is done, the hotkey registered (or refused).
                wait_until(lambda: serves_instance(program.program_pid) or p.poll() is not None, 120,
                           "the program's start")
                self.assertIsNone(p.poll(), "the program ended: " + self.output_of(p))
        self.assertIsNotNone(program, "the read-me's steps do not start the program")
        said = self.output_of(program)
        self.assertNotIn("No se pudo registrar el atajo", said)
        self.assertNotIn("Binding '", said)  # the hotkey library's own word of a key it could not take
        picture = os.path.join(self.root, "screen.png")
        self.assertTrue(os.path.exists(picture), "the read-me's screenshot command wrote no screen.png")
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        wid = wait_until(lambda: self.window(program.program_pid), 60, "the program's window")
        wait_until(lambda: self.map_state(wid) == "IsViewable", 60, "the window to show")
        hotkey = commands[-1].replace(":5", self.display)
        # Visible and focused (openbox focuses a new window): the hotkey hides it.
        wait_until(lambda: self.x("xdotool", "getactivewindow").strip() == str(wid), 30, "the window to have the focus")
        self.run_command(hotkey)
        self.assertTrue(wait_until(lambda: self.map_state(wid) == "IsUnMapped", 20, "the hotkey to hide the window"))
        self.run_command(hotkey)
        self.assertTrue(wait_until(lambda: self.map_state(wid) == "IsViewable", 20, "the hotkey to show the window"))
        self.assertIsNone(program.poll())


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
