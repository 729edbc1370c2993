#!/usr/bin/env python3
"""Closing the window quits the program when no tray shows its icon (a session bus with no panel), and the
window leaves the screen at once whatever the background job is doing: with nothing to do, while
helpers read a folder of large PDFs, and while a helper's read of a PDF on a share that stopped
answering is held (a share whose reads the kernel waits for, and one read through the page cache). In
each case, on the X server and window manager of run-xvfb.sh:

- the window is off the screen within a second of the window manager's close (Alt+F4), measured
  from the key press to the window being unmapped or gone;
- the process then ends with code 0, at most the quit's bound later (the job gets 10 s to stop; one
  that does not is left as a kill would leave it, the engine not closed under it);
- no helper process is left running: the test is the subreaper of whatever the program leaves
  behind, and a helper that the kernel holds in a read of the share it waits for (it cannot end before
  that read returns) ends as soon as the share answers;
- nothing committed is lost: the program started again opens the same index, and its start-up job
  reads what the quit cut short, every PDF with its text.

Usage: dbus-run-session -- run-xvfb.sh python3 quit_window_test.py PROGRAM HANGING_SHARE_TOOL
"""
import ctypes
import glob
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from big_documents import write_pdf  # noqa: E402
from tray_host import serves_instance  # noqa: E402
from webdriver import Session, WindowTestCase, process_gone, wait_until, xdo  # noqa: E402

PROGRAM = None
SHARE_TOOL = None
TITLE = "^Kelvoran Search$"
# What the issue asks: the window is gone within a second of the close.
WINDOW_GONE_WITHIN = 1.0
# The job gets 10 s to stop once the window is gone, and the rest of the quit's steps end within 15 s
# of it; a process still there well after that was kept alive by something the quit did not bound.
PROCESS_ENDS_WITHIN = 40.0
PDF_WORD = "zarigueya"
# Twelve large PDFs, each some seconds of a helper's work (fewer pages of text than its size would hold:
# all twelve are read again by the next start well within a file's time limit on a busy machine).
PDF_COUNT = 12
PDF_SIZE = 16_000_000
PDF_TEXT_PAGES = 600

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """What the program leaves running when it ends becomes this test's child, to be found and reaped."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def stat_of(pid):
    """(state, parent pid) of process pid, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


def name_of(pid):
    try:
        return os.path.basename(os.readlink("/proc/%d/exe" % pid))
    except OSError:
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return "?"


def children_of(parent):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = stat_of(int(entry))
            if st is not None and st[1] == parent:
                out.append(int(entry))
    return out


def helpers_of(pid):
    return [c for c in children_of(pid) if name_of(c).startswith("yelto-extract-helper")]


def cpu_seconds(pid):
    """The processor time process pid has used so far (0 once it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return 0.0
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def windows(pid):
    return [int(x) for x in xdo("search", "--all", "--onlyvisible", "--pid", str(pid), "--name", TITLE).split()]


class WindowEvents:
    """The X events of a window's structure and properties as xev reads them, each with the time it came: the
    moment a window leaves the screen, without the lag of looking at it again and again."""

    def __init__(self, wid):
        self.wid = wid
        self.events = []  # (monotonic time, event name)
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-id", str(wid), "-event", "structure", "-event",
                                      "property"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # xev watches once a change of the window's properties (a property of the test's own) reaches it.
        wait_until(self._watching, 30, "xev to watch the window")

    def _watching(self):
        if self.first("PropertyNotify") is not None:
            return True
        subprocess.run(["xprop", "-id", str(self.wid), "-f", "_KEL_TEST_WATCH", "8s", "-set", "_KEL_TEST_WATCH", "1"],
                       capture_output=True, timeout=30)
        return self.first("PropertyNotify") is not None

    def _read(self):
        for line in self.proc.stdout:
            if " event, serial " in line:
                self.events.append((time.monotonic(), line.split()[0]))

    def first(self, *names):
        """When the first of these events came, or None."""
        return next((t for t, name in list(self.events) if name in names), None)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()


class Share:
    """The hanging share tool: a folder of files served from memory whose reads can be held."""

    def __init__(self, mount_point, mode):
        os.makedirs(mount_point)
        self.path = mount_point
        self.proc = subprocess.Popen([SHARE_TOOL, mount_point, mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.first = self.proc.stdout.readline().strip()

    def mounted(self):
        return self.first == "mounted"

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        if answer.startswith("error") or not answer:
            raise AssertionError("the share tool answered %r to %r" % (answer, line))
        return answer

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # answers every held read and unmounts
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Quit(WindowTestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="yelto-quit-")
        self.data = os.path.join(self.tmp.name, "local", "Yelto", "data")
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": self.tmp.name + "/local", "XDG_RUNTIME_DIR": self.tmp.name + "/run",
                    "HOME": self.tmp.name, "NO_AT_BRIDGE": "1", "YELTO_TEST_HOOKS": "1"})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.env = env
        self.log = os.path.join(self.tmp.name, "program.log")
        self.session = None
        self.procs = []
        self.share = None
        self.known = set()  # this test's own children; any other child was left behind by a program

    def tearDown(self):
        if self.session is not None:
            self.session.kill_and_close()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.share is not None:
            self.share.close()
        for pid in self.leftovers():
            os.kill(pid, signal.SIGKILL)
        wait_until(lambda: not self.leftovers(), 150, "what the programs left behind to end")
        self.tmp.cleanup()

    def leftovers(self):
        """Processes other than its own that ended up as this test's children (a program's, once it ended),
        that still run; the ended ones are reaped. {pid: (state, name)}."""
        out = {}
        for pid in children_of(os.getpid()):
            if pid in self.known:
                continue
            st = stat_of(pid)
            if st is None:
                continue
            if st[0] in ("Z", "X"):
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
                continue
            out[pid] = (st[0], name_of(pid))
        return out

    # --- the program driven through WebDriver: lists a folder, checks the index afterwards ---

    def open_session(self):
        env = dict(self.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # the driver's program runs without the test's bus
        self.session = Session(PROGRAM, env, self.log)
        self.known.add(self.session.driver.pid)
        wait_until(lambda: self.num_docs() is not None, 120, "the page to answer")

    def invoke(self, command, args):
        return self.session.invoke(command, args)

    def num_docs(self):
        return self.session.num_docs()

    def search(self, word):
        """The first page of hits for `word`; None when the search did not answer (the page's own search
        may take its place)."""
        r = self.invoke("search", {"text": word, "types": [], "scope": "all", "searchIn": "both",
                                   "filters": ["", "", "", "", "", 0, 0, 0], "sort": ["relevance", "desc"],
                                   "offset": 0})
        return r.get("v") if isinstance(r, dict) else None

    def hits(self, word):
        page = self.search(word)
        return page["total"] if page else None

    def unread(self, word):
        """Why the documents not found by `word` were not read, as their hits say."""
        found = wait_until(lambda: self.search(word), 60, "a search to answer")
        named = wait_until(lambda: self.search("informe"), 60, "a search to answer")
        ids = {h["id"] for h in found["hits"]}
        return {os.path.basename(h["id"]): h.get("unread") for h in named["hits"] if h["id"] not in ids}

    def quit_session(self):
        pid = self.session.program_pid()
        os.kill(pid, signal.SIGHUP)  # the tray menu's "quit" (YELTO_TEST_HOOKS)
        wait_until(lambda: process_gone(pid), 60, "the program to end after quit")
        self.session.close()
        self.session = None

    def list_folder(self, folder, docs):
        """Lists `folder` in a first run, waits until it holds `docs` documents, and quits."""
        self.open_session()
        self.assertEqual(self.invoke("start_index", {"path": folder}), {"v": None})
        wait_until(lambda: self.num_docs() == docs, 120, "the folder to be indexed")
        self.quit_session()

    def reopen_and_check(self, kept_word, docs, word, word_hits):
        """The next start opens the same index (none set aside, nothing the first run committed lost: its
        documents found by `kept_word`) and its start-up job reads what the quit cut short: `docs` documents
        in all, `word_hits` found by `word`. A file may be left unread only for taking longer than its time
        limit (a busy machine), never for a reason the quit could have given it."""
        self.open_session()
        self.assertEqual(glob.glob(os.path.join(self.data, "index.*")), [], "an index was set aside as damaged")
        with open(self.log, "rb") as f:
            self.assertNotIn("no se pudo abrir el motor".encode(), f.read())
        wait_until(lambda: self.hits(kept_word) == 1, 60, "what the first run committed to be found")
        try:
            wait_until(lambda: self.num_docs() == docs, 300, "the start-up job to read what the quit cut short")
        except AssertionError as first:
            # A file that could not be read now (on a machine too busy, no helper started within its time) is
            # left for the next pass: once the job has ended, a pass asked for ("Reindexar") reads it.
            status = self.invoke("index_status", {})
            named = sorted(os.path.basename(h["id"]) for h in (self.search("informe") or {"hits": []})["hits"])
            if status.get("v", {}).get("state", {}).get("running", True):
                raise AssertionError("%s; indexed: %r; the jobs say: %r" % (first, named, status)) from None
            sys.stderr.write("\nthe start-up job ended with %r indexed (%r); a pass is asked for\n" % (named, status))
            self.assertEqual(self.invoke("reindex", {}), {"v": None})
            wait_until(lambda: self.num_docs() == docs, 300, "the pass asked for to read what was left")
        found = wait_until(lambda: self.search(word), 60, "a search to answer")
        unread = self.unread(word)
        self.assertEqual(found["total"] + len(unread), word_hits, unread)
        self.assertTrue(all(why and "tardó más de" in why for why in unread.values()), unread)
        self.quit_session()

    # --- the program started as a user starts it, and closed ---

    def start(self):
        err = open(os.path.join(self.tmp.name, "stderr-%d.txt" % len(self.procs)), "w+")
        p = subprocess.Popen([PROGRAM], env=self.env, stdout=subprocess.DEVNULL, stderr=err)
        p.err = err
        self.procs.append(p)
        self.known.add(p.pid)
        p.wid = wait_until(lambda: windows(p.pid), 60, "the program's window")[0]
        # Its name on the bus comes once its start is done; no tray shows its icon on this bus.
        wait_until(lambda: serves_instance(p.pid), 60, "the program's start to be done")
        return p

    def stderr_of(self, p):
        p.err.flush()
        p.err.seek(0)
        return p.err.read()

    def close_window(self, p, what):
        """Closes the window as the user does (the window manager's Alt+F4); the seconds from the key press to
        the window leaving the screen (unmapped or destroyed), and to the process's end. Says both on standard
        error."""
        xdo("windowactivate", "--sync", str(p.wid))
        wait_until(lambda: xdo("getactivewindow").strip() == str(p.wid), 20, "the window to take the focus")
        events = WindowEvents(p.wid)
        try:
            start = time.monotonic()
            xdo("key", "--clearmodifiers", "alt+F4")
            left = wait_until(lambda: events.first("UnmapNotify", "DestroyNotify"), 60, "the window to leave the screen")
        finally:
            events.close()
        gone = left - start
        try:
            code = p.wait(timeout=PROCESS_ENDS_WITHIN + 60)
        except subprocess.TimeoutExpired:
            code = None
        ended = time.monotonic() - start
        sys.stderr.write("\n%s: window off the screen %.2f s after the close, process ended after %.2f s\n"
                         % (what, gone, ended))
        self.assertIsNotNone(code, "the process did not end after the window was closed")
        self.assertEqual(code, 0, self.stderr_of(p))
        self.assertLess(gone, WINDOW_GONE_WITHIN, "the window stayed on the screen after the close")
        self.assertLess(ended, PROCESS_ENDS_WITHIN, "the process lived on long after its window")
        return gone, ended

    def test_idle(self):
        p = self.start()
        self.close_window(p, "idle")
        wait_until(lambda: not self.leftovers(), 10, "no process of the program to be left")

    def test_an_interrupt_or_a_termination_request_quits_with_0_and_says_nothing(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                p = self.start()
                os.kill(p.pid, sig)
                self.assertEqual(p.wait(timeout=PROCESS_ENDS_WITHIN + 60), 0, self.stderr_of(p))
                self.assertEqual(windows(p.pid), [])
                said = self.stderr_of(p)
                self.assertNotIn("CRITICAL", said)
                self.assertNotIn("WARNING", said)

    def test_while_helpers_read_large_pdfs(self):
        folder = os.path.join(self.tmp.name, "docs")
        os.makedirs(folder)
        for i, word in enumerate(["alcornoque", "berenjena", "calabacin"]):
            with open(os.path.join(folder, "nota%d.txt" % i), "w") as f:
                f.write("Una nota sobre %s.\n" % word)
        self.list_folder(folder, 3)
        wait_until(lambda: not self.leftovers(), 30, "the first run's processes to end")
        for i in range(PDF_COUNT):
            write_pdf(os.path.join(folder, "informe%02d.pdf" % i), PDF_SIZE, PDF_WORD, text_pages=PDF_TEXT_PAGES)

        p = self.start()
        # Its start-up job reads the new PDFs: helpers are started for them, together, and then read them a
        # while. The close comes once one has read for half a second: well into the reading, past the start
        # of the helpers (on a busy machine the program's threads wait for a moment while each is started).
        wait_until(lambda: any(cpu_seconds(h) >= 0.5 for h in helpers_of(p.pid)), 120, "helpers to read the PDFs")
        self.close_window(p, "%d large PDFs being read" % PDF_COUNT)
        wait_until(lambda: not self.leftovers(), 10, "no helper of the program to be left")

        self.reopen_and_check("berenjena", 3 + PDF_COUNT, PDF_WORD, PDF_COUNT)

    def test_while_a_share_holds_a_read(self):
        """A share whose reads are each a request the reader waits for, as the kernel sends them by itself: a
        helper killed while its read is held cannot end before the read is answered."""
        self.share_holds_a_read("sync")

    def test_while_a_share_holds_a_read_ahead(self):
        """A share read through the page cache (FUSE's default, and network file systems'): a helper waiting
        for a page that does not come ends with the program."""
        self.share_holds_a_read("async")

    def share_holds_a_read(self, mode):
        self.share = Share(os.path.join(self.tmp.name, "share"), mode)
        self.known.add(self.share.proc.pid)
        if not self.share.mounted():
            self.skipTest("the test share cannot be mounted here: " + self.share.first)
        note = os.path.join(self.tmp.name, "nota.txt")
        with open(note, "w") as f:
            f.write("Una nota sobre alcornoques.\n")
        self.share.ask("put nota.txt " + note)
        self.list_folder(self.share.path, 1)
        wait_until(lambda: not self.leftovers(), 30, "the first run's processes to end")
        for i in range(2):
            pdf = os.path.join(self.tmp.name, "informe%d.pdf" % i)
            write_pdf(pdf, 200_000, PDF_WORD)
            self.share.ask("put informe%d.pdf %s" % (i, pdf))
        self.share.ask("hang")

        p = self.start()
        self.assertEqual(self.share.ask("held 1 120000"), "yes", "no read of the share was held")
        self.close_window(p, "a share read held (%s)" % mode)
        if mode == "sync":
            # What is left is a helper the kernel holds in its read of the share: it can end only once that
            # read returns, and it does then, with nothing of the program left to wait for it.
            held = lambda: all(name.startswith("yelto-extract-helper") and state == "D"  # noqa: E731
                               for state, name in self.leftovers().values())
            wait_until(held, 10, "nothing but helpers held by the share to be left (left: %r)" % self.leftovers())
        else:
            wait_until(lambda: not self.leftovers(), 10, "no helper of the program to be left")
        self.share.ask("answer")
        wait_until(lambda: not self.leftovers(), 30, "the helpers held by the share to end once it answers")

        self.reopen_and_check("alcornoques", 3, PDF_WORD, 2)

    def test_the_tray_s_quit_takes_an_open_file_dialog_off_the_screen(self):
        self.quit_with_a_file_dialog_open(signal.SIGHUP)  # the tray menu's "quit" (YELTO_TEST_HOOKS)

    def test_a_termination_request_takes_an_open_file_dialog_off_the_screen(self):
        self.quit_with_a_file_dialog_open(signal.SIGTERM)

    def quit_with_a_file_dialog_open(self, sig):
        """A quit that does not go through the window (which an open dialog holds) while a file dialog is open:
        the dialog leaves the screen with the window, not once the process has ended (here a share holds the
        running job's read, and the quit waits for the job)."""
        self.share = Share(os.path.join(self.tmp.name, "share"), "sync")
        self.known.add(self.share.proc.pid)
        if not self.share.mounted():
            self.skipTest("the test share cannot be mounted here: " + self.share.first)
        note = os.path.join(self.tmp.name, "nota.txt")
        with open(note, "w") as f:
            f.write("Una nota sobre alcornoques.\n")
        self.share.ask("put nota.txt " + note)
        self.list_folder(self.share.path, 1)
        wait_until(lambda: not self.leftovers(), 30, "the first run's processes to end")
        pdf = os.path.join(self.tmp.name, "informe.pdf")
        write_pdf(pdf, 200_000, PDF_WORD)
        self.share.ask("put informe.pdf " + pdf)
        self.share.ask("hang")

        self.open_session()
        pid = self.session.program_pid()
        self.assertEqual(self.share.ask("held 1 120000"), "yes", "no read of the share was held")
        title = "Elige una carpeta de prueba"
        self.session.execute("window.yeltoHost.pickFolder({title: arguments[0]}); return null;", title)
        dialog = wait_until(lambda: xdo("search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                                        "^%s$" % title).split(), 60, "the file dialog to be on the screen")[0]
        events = WindowEvents(int(dialog))
        try:
            os.kill(pid, sig)
            # The job cannot stop before the share answers: the process lives on for the job's wait at least.
            wait_until(lambda: events.first("UnmapNotify", "DestroyNotify") or process_gone(pid), 120,
                       "the file dialog to leave the screen")
            self.assertFalse(process_gone(pid), "the file dialog stayed on the screen until the process ended")
            self.assertEqual(windows(pid), [], "the window stayed on the screen")
        finally:
            events.close()
        wait_until(lambda: process_gone(pid), PROCESS_ENDS_WITHIN, "the program to end")
        self.session.close()
        self.session = None
        self.share.ask("answer")


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    SHARE_TOOL = sys.argv.pop(1)
    become_subreaper()
    unittest.main(verbosity=2)
