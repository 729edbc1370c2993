#!/usr/bin/env python3
"""Searches over damaged index files in the program's real window: the document store of the index
is written over in place (its first block's bytes become garbage, its length stays).

- While the program runs, a search that reads the damaged store shows no list, no count and no
  preview of the search before it (here "propia07", which listed f07.txt), but says in the window's
  language that the index must be rebuilt, with a button to the rebuild in the settings. A search of
  other words, or of the earlier ones again, says the same. A change in the listed folder that comes
  next ("docs:changed") keeps it said: its counts fail over the damage, the footer says so, and the
  welcome screen of an empty index does not take the place of the message.
- Restarted over the same damaged store, the program tells it alike: the start's own listing and
  every search say the same, and the button opens the settings on their rebuild button. No welcome
  screen shows at any time.

Usage: run-xvfb.sh damaged_index_window_test.py PROGRAM
"""
import glob
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import FolderWindowTest, Session, process_gone, wait_until, xdo  # noqa: E402

FILES = 40
DAMAGED = ("Los archivos del índice están dañados: ninguna búsqueda puede responder hasta que se reconstruya el "
           "índice. Abre Ajustes y pulsa Reconstruir.")
COUNTS_FAILED = "No se pudieron contar los documentos"

SNAPSHOT = r"""
const failed = document.querySelector('#results .search-failed');
const sel = document.querySelector('#results .hit.sel .title');
return {
  ready: document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true,
  count: document.getElementById('count').textContent,
  rows: document.querySelectorAll('#results [data-i]').length,
  selected: sel ? sel.textContent : null,
  preview: (document.querySelector('#preview .pv-title') || {}).textContent || null,
  marked: Array.from(document.querySelectorAll('#preview mark')).map((m) => m.textContent),
  failed: failed ? failed.querySelector('p').textContent : null,
  button: failed && failed.querySelector('button') ? failed.querySelector('button').textContent : null,
  searching: typeof firstPending !== 'undefined' && (firstPending || !!timer),
  focus: document.activeElement ? document.activeElement.id : null,
  welcome: getComputedStyle(document.getElementById('welcome')).display !== 'none',
  docs: document.getElementById('docs').textContent,
};
"""


class DamagedIndex(FolderWindowTest):
    PREFIX = "yelto-damaged-"
    SNAPSHOT = SNAPSHOT

    @classmethod
    def make_files(cls, folder):
        for i in range(FILES):
            with open(os.path.join(folder, "f%02d.txt" % i), "w") as f:
                f.write("Una nota que lleva la palabra propia%02d y nada más.\n" % i)

    def replace_text(self, text):
        """Selects the search box's text with Ctrl+A and types the new text over it, key by key."""
        self.page.execute("document.getElementById('q').focus();")
        xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "15", text)

    def told_damaged(self, what):
        """Waits until the page says the index must be rebuilt, and shows nothing of another search."""
        s = self.wait_for(lambda s: s["failed"] == DAMAGED and not s["searching"], what)
        self.assertEqual((s["rows"], s["count"], s["preview"], s["marked"]), (0, "", None, []), s)
        self.assertEqual(s["button"], "Abrir Ajustes")
        self.assertFalse(s["welcome"], s)
        return s

    def damage_store(self):
        index = os.path.join(self.tmp.name, "local", "Yelto", "data", "index")
        stores = glob.glob(os.path.join(index, "*.store"))
        self.assertTrue(stores, os.listdir(index))
        for path in stores:
            with open(path, "r+b") as f:
                f.seek(4)  # the first block keeps its length prefix; the bytes after it are garbage
                f.write(b"\xff" * 48)
            # A time of change of its own: a write within the clock tick of the last one would not show.
            os.utime(path, (1_500_000_000, 1_500_000_000))

    def test_1_a_search_over_the_damaged_store_shows_no_earlier_answer(self):
        self.wait_for(lambda s: s["count"].startswith("%d documentos" % FILES) and not s["searching"],
                      "the folder to be indexed and listed", timeout=180)
        self.replace_text("propia07")
        s = self.wait_for(lambda s: s["count"].startswith("1 resultado ") and s["preview"] == "f07.txt" and s["marked"],
                          "f07.txt, previewed with its word marked")
        self.assertEqual(s["selected"], "f07.txt")
        self.damage_store()
        self.replace_text("propia33")
        self.told_damaged("the search of propia33 to fail")
        # Cleared and typed again, the earlier words fail alike: no old list comes back.
        self.page.clear("#q")
        self.replace_text("propia07")
        self.told_damaged("the search of propia07 to fail")
        # A file written into the listed folder is indexed by a change; its "docs:changed" refreshes the counts and
        # the search, over the damage both fail.
        with open(os.path.join(self.folder, "nueva.txt"), "w") as f:
            f.write("Una nota nueva que lleva la palabra propia99.\n")
        s = self.wait_for(lambda s: s["docs"] == COUNTS_FAILED and not s["searching"], "the change's counts to fail")
        self.assertFalse(s["welcome"], s)
        self.told_damaged("the message to stay after the change")

    def test_2_restarted_over_the_damaged_store_it_is_told_alike(self):
        pid = self.page.program_pid()
        os.kill(pid, signal.SIGHUP)  # the tray menu's "quit" (YELTO_TEST_HOOKS)
        wait_until(lambda: process_gone(pid), 60, "the program to end after quit")
        self.page.close()
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": self.tmp.name + "/local", "XDG_RUNTIME_DIR": self.tmp.name + "/run",
                    "HOME": self.tmp.name, "YELTO_TEST_HOOKS": "1"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        DamagedIndex.page = Session(self.PROGRAM, env, self.log)
        self.wait_for(lambda s: s["ready"], "the page to load its settings")
        wid = wait_until(lambda: xdo("search", "--onlyvisible", "--name", "^Kelvoran Search$").split(), 60, "the window")[0]
        xdo("windowactivate", "--sync", wid)
        # The start's own listing reads the damaged store.
        self.told_damaged("the start's listing to fail")
        self.replace_text("propia33")
        self.told_damaged("the search of propia33 to fail after the restart")
        self.page.click("#results .search-failed button")
        self.wait_for(lambda s: s["focus"] == "rebuildBtn", "the settings to open on the rebuild button")
        self.assertFalse(self.page.execute("return document.getElementById('settings').classList.contains('hidden');"))


if __name__ == "__main__":
    FolderWindowTest.PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
