#!/usr/bin/env python3
"""The whole program in its real window, driven through WebKitWebDriver like a user would.

Starts with an empty data folder; adds a folder of 1,000 documents in the settings panel and
follows its progress to the end; searches a word that only one of them holds and sees that hit
and its preview with the word marked; adds a second folder, pauses and cancels it; removes that
folder through the confirmation box (refused once with Enter, its default, then accepted with
the OK button); quits through the tray's
"quit"; starts again on the same data folder and finds the same hit.

Usage: run-xvfb.sh end_to_end_test.py PROGRAM FOLDERS (FOLDERS: what make_e2e_folders.py made)
"""
import json
import os
import re
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Session, WindowTestCase, poll, process_gone, wait_for_page, wait_until, xdo  # noqa: E402

PROGRAM = None
FOLDERS = None

# One look at everything the test reads from the page, in one round trip.
SNAPSHOT = r"""
const $ = (id) => document.getElementById(id);
const text = (el) => (el ? el.textContent : '');
return {
  ready: document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true,
  progressShown: !$('progress').classList.contains('hidden'),
  progress: text($('progTxt')),
  pauseLabel: text($('pauseBtn')),
  cancelLabel: text($('cancelBtn')),
  query: $('q').value,
  count: text($('count')),
  hits: [...document.querySelectorAll('#results .hit')].map((h) => text(h.querySelector('.title'))),
  marks: [...document.querySelectorAll('#preview .pv-body mark')].map(text),
  previewPath: text(document.querySelector('#preview .pv-path')),
  settingsOpen: !$('settings').classList.contains('hidden'),
  folders: [...document.querySelectorAll('#folderList .srow')].map((r) => text(r.querySelector('.smeta'))),
};
"""


def progress_numbers(s):
    """(done, total) of the progress row's "Indexando 1.024 / 4000 (26%)" (counts in the es-ES format), or None."""
    m = re.search(r"([\d.]+) / ([\d.]+)", s["progress"]) if s["progressShown"] else None
    return (int(m.group(1).replace(".", "")), int(m.group(2).replace(".", ""))) if m else None


def folder_count(meta):
    """The count of a folder row's "<path> · 1.000 indexados"."""
    m = re.search(r"·\s*([\d.\s]+)\s+indexados$", meta)
    return int(re.sub(r"\D", "", m.group(1))) if m else None


class EndToEnd(WindowTestCase):
    SNAPSHOT = SNAPSHOT

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(FOLDERS, "fixture.json")) as f:
            cls.fixture = json.load(f)
        cls.first = os.path.join(FOLDERS, "first")
        cls.second = os.path.join(FOLDERS, "second")
        cls.tmp = tempfile.TemporaryDirectory(prefix="yelto-e2e-")
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": cls.tmp.name + "/local", "XDG_RUNTIME_DIR": cls.tmp.name + "/run",
                    "HOME": cls.tmp.name, "YELTO_TEST_HOOKS": "1"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.env = env
        cls.log = cls.tmp.name + "/program.log"
        cls.session = None

    @classmethod
    def tearDownClass(cls):
        if cls.session is not None:
            cls.session.kill_and_close()
        cls.tmp.cleanup()

    def start(self):
        self.__class__.session = Session(PROGRAM, self.env, self.log)
        self.page = self.session
        self.wait(lambda s: s["ready"], "the page to load its settings", timeout=120)

    def wait(self, pred, what, timeout=120):
        """Waits until pred holds for a snapshot of the page, and returns that snapshot."""
        return wait_for_page(self.page, SNAPSHOT, pred, what, timeout)

    def search(self, word):
        self.page.clear("#q")
        self.page.type("#q", word)
        owner = os.path.join(self.first, self.fixture["file"])
        s = self.wait(lambda s: len(s["hits"]) == 1 and s["marks"] and owner in s["previewPath"],
                      "one hit for %r with its preview" % word, timeout=30)
        self.assertTrue(all(m.lower() == word for m in s["marks"]), s["marks"])
        return s

    def paused_announcements(self):
        """How many announcements of a paused job the page has heard since the test began counting."""
        return poll(lambda: self.page.execute("return window.__pausedStates;"))() or 0

    def wait_paused_announcements(self, at_least, what):
        wait_until(lambda: self.paused_announcements() >= at_least, 60, what)

    def quit_program(self):
        pid = self.session.program_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGHUP)  # the tray menu's "quit" (YELTO_TEST_HOOKS)
        wait_until(lambda: process_gone(pid), 60, "the program to end after quit")
        self.session.close()
        self.__class__.session = None

    def open_settings(self):
        self.page.click("#openSettings")
        self.wait(lambda s: s["settingsOpen"], "the settings panel")

    def add_folder(self, path):
        self.page.set_value("#folderInput", path)
        self.page.click("#addFolder")

    def confirm_box(self, *keys):
        """Answers the program's OK/Cancel box (a GTK window of its own) with keys."""
        wid = wait_until(lambda: xdo("search", "--onlyvisible", "--name", "^Yelto$").split(), 30,
                         "the confirmation box")[0]
        xdo("windowactivate", "--sync", wid)
        xdo("key", "--clearmodifiers", *keys)
        wait_until(lambda: not xdo("search", "--onlyvisible", "--name", "^Yelto$").split(), 30,
                   "the confirmation box to close")

    def test_the_whole_program(self):
        word, total = self.fixture["word"], self.fixture["first"]
        self.start()
        s = self.wait(lambda s: True, "the empty page")
        self.assertEqual(s["hits"], [])
        self.assertEqual(s["folders"], [])

        # A folder of 1,000 documents, added in the settings panel; its progress runs to the end.
        self.open_settings()
        self.add_folder(self.first)
        seen = []

        def progress_done(s):
            numbers = progress_numbers(s)
            if numbers:
                seen.append(numbers)
            return not s["progressShown"] and s["folders"] and folder_count(s["folders"][0]) == total

        s = self.wait(progress_done, "the first folder to be indexed", timeout=600)
        self.assertTrue(seen, "no progress was shown")
        self.assertTrue(all(t == total for _, t in seen), seen[-5:])
        done = [d for d, _ in seen]
        self.assertEqual(done, sorted(done), "progress went back")
        self.assertIn(self.first, s["folders"][0])
        self.page.click("#doneSettings")
        self.wait(lambda s: not s["settingsOpen"], "the settings panel to close")

        # The word of exactly one file: one hit, its preview with the word marked.
        first_hit = self.search(word)["hits"]

        # A second folder: pause it while it runs, see it stay, then cancel it.
        self.open_settings()
        self.add_folder(self.second)
        self.page.click("#doneSettings")  # the progress bar with its buttons is under the panel
        self.wait(lambda s: (progress_numbers(s) or (0, 0))[1] == self.fixture["second"], "the second folder's progress")
        # The job announces, several times a second while it is paused, that it is: the test counts
        # those announcements to know the job has stopped, and how long it has stayed so.
        self.page.execute("window.__pausedStates = 0; yeltoHost.listen('index:state', "
                          "(e) => { if (e.payload && e.payload.paused) window.__pausedStates++; });")
        self.page.click("#pauseBtn")
        self.wait(lambda s: s["pauseLabel"] == "Reanudar", "the pause button to offer resuming")
        # The files already under way finish before the job stops and says it is paused.
        self.wait_paused_announcements(1, "the job to stop")
        before = self.wait(lambda s: True, "a look at the paused job")["progress"]
        self.wait_paused_announcements(self.paused_announcements() + 3, "three more announcements of the paused job")
        s = self.wait(lambda s: True, "a second look at the paused job")
        self.assertTrue(s["progressShown"])
        self.assertEqual(s["progress"], before, "the paused job went on")
        # A hand holds its press on "Cancelar" for a moment, and the paused job's announcements come
        # meanwhile: the press is let go once two have come, and the click is taken all the same.
        self.page.press("#cancelBtn")
        self.wait_paused_announcements(self.paused_announcements() + 2, "two announcements while the press is held")
        self.page.release()
        # Two steps, so a failure says which one: the page took the click, then the job ended.
        self.wait(lambda s: s["cancelLabel"] == "Cancelando…" or not s["progressShown"], "the cancel to be taken")
        self.wait(lambda s: not s["progressShown"], "the cancelled job to end")
        self.open_settings()
        s = self.wait(lambda s: len(s["folders"]) == 2 and folder_count(s["folders"][1]) is not None,
                      "the second folder's row")
        self.assertIn(self.second, s["folders"][1])
        self.assertLess(folder_count(s["folders"][1]), self.fixture["second"], "the cancel came too late")
        self.assertEqual(folder_count(s["folders"][0]), total)

        # Removing asks first: Enter answers the box's default, Cancel, and the folder stays; the OK
        # button (the next one from Cancel) removes it.
        self.page.click("#folderList .srow:nth-child(2) [data-a='rm']")
        self.confirm_box("Return")
        time.sleep(0.5)  # a refused removal sends nothing: nothing to wait on but time
        self.assertEqual(len(self.wait(lambda s: True, "the folder list")["folders"]), 2)
        self.page.click("#folderList .srow:nth-child(2) [data-a='rm']")
        self.confirm_box("Tab", "Return")
        s = self.wait(lambda s: len(s["folders"]) == 1, "the second folder to be removed")
        self.assertIn(self.first, s["folders"][0])
        self.assertEqual(folder_count(s["folders"][0]), total)
        self.page.click("#doneSettings")
        self.wait(lambda s: not s["settingsOpen"], "the settings panel to close")
        self.assertEqual(self.search(word)["hits"], first_hit)

        # Quit, start again on the same data folder: the same hit, the one folder.
        self.quit_program()
        self.start()
        self.assertEqual(self.search(word)["hits"], first_hit)
        self.open_settings()
        s = self.wait(lambda s: len(s["folders"]) == 1, "the folder list after the restart")
        self.assertEqual(folder_count(s["folders"][0]), total)
        self.quit_program()


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    FOLDERS = sys.argv.pop(1)
    unittest.main(verbosity=2)
