#!/usr/bin/env python3
"""The list's keys and place in the program's real window, with real key presses (xdotool).

A folder of its own is indexed: a page that holds "zumbador", a record that holds "acta" and 250
reports that hold "informe". Enter pressed right after the text was replaced opens a hit of the new
text, never one of the list still shown; a file saved into the folder while the user is down the
list of "informe" (both pages loaded, a hit of the second chosen) keeps that hit selected, the
scroll position and the rows loaded.

Usage: run-xvfb.sh keys_window_test.py PROGRAM
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import FolderWindowTest, xdo  # noqa: E402

REPORTS = 250

SNAPSHOT = r"""
const sel = document.querySelector('#results .hit.sel .title');
return {
  ready: document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true,
  count: document.getElementById('count').textContent,
  rows: document.querySelectorAll('#results .hit').length,
  selected: sel ? sel.textContent : null,
  top: document.getElementById('results').scrollTop,
  preview: (document.querySelector('#preview .pv-title') || {}).textContent || null,
  opened: window.__opened || [],
  searching: typeof firstPending !== 'undefined' && (firstPending || !!timer),
};
"""


class ListKeys(FolderWindowTest):
    PREFIX = "yelto-keys-"
    SNAPSHOT = SNAPSHOT

    @classmethod
    def make_files(cls, folder):
        with open(os.path.join(folder, "zumbador-pagina.html"), "w") as f:
            f.write("<html><body><p>El zumbador de la puerta.</p></body></html>")
        with open(os.path.join(folder, "acta-enero.txt"), "w") as f:
            f.write("El acta de la reunión de enero.\n")
        for i in range(REPORTS):
            with open(os.path.join(folder, "informe-%03d.txt" % i), "w") as f:
                f.write("Este informe lleva el número %d.\n" % i)

    @classmethod
    def before_indexing(cls):
        # Opening is recorded instead of handing the file to another program.
        cls.page.execute("window.__opened = []; openHit = (hit) => { window.__opened.push(hit.title); };")

    def replace_text(self, text):
        """Selects the search box's text with Ctrl+A and types the new text over it, key by key."""
        self.page.execute("document.getElementById('q').focus();")
        xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "15", text)

    def test_1_enter_right_after_new_text_opens_a_hit_of_the_new_text(self):
        self.replace_text("zumbador")
        self.wait_for(lambda s: s["selected"] == "zumbador-pagina.html" and not s["searching"], "the zumbador hit",
                      timeout=180)
        for _ in range(3):
            self.page.execute("window.__opened.length = 0;")
            self.replace_text("acta")
            xdo("key", "Return")
            s = self.wait_for(lambda s: s["opened"], "a hit to be opened")
            self.assertEqual(s["opened"], ["acta-enero.txt"])
            self.replace_text("zumbador")
            self.wait_for(lambda s: s["selected"] == "zumbador-pagina.html" and not s["searching"], "the zumbador hit")

    def test_2_a_file_saved_while_down_the_list_keeps_the_users_place(self):
        self.replace_text("informe")
        self.wait_for(lambda s: s["rows"] == 200 and s["count"].startswith("200 de %d " % REPORTS), "the first page")
        # Down to the end: the second page comes, and a hit of it is chosen by the keyboard.
        self.page.execute("const b = document.getElementById('results'); b.scrollTop = b.scrollHeight;")
        self.wait_for(lambda s: s["rows"] == REPORTS, "the second page")
        self.page.execute("document.getElementById('q').focus();")
        self.page.execute("select(225); document.querySelector('#results .hit[data-i=\"225\"]').scrollIntoView({block: 'center'});")
        xdo("key", "Down")
        before = self.wait_for(lambda s: s["selected"] and s["preview"] == s["selected"], "the chosen hit's preview")
        self.assertGreater(before["top"], 1000)
        with open(os.path.join(self.folder, "informe-nuevo.txt"), "w") as f:
            f.write("Un informe que llega mientras tanto.\n")
        after = self.wait_for(lambda s: s["count"] == "%d resultados" % (REPORTS + 1) and not s["searching"],
                              "the list to take in the new report")
        self.assertEqual(after["selected"], before["selected"])
        self.assertEqual(after["preview"], before["selected"])
        self.assertLessEqual(abs(after["top"] - before["top"]), 2)
        self.assertEqual(after["rows"], REPORTS + 1)


if __name__ == "__main__":
    FolderWindowTest.PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
