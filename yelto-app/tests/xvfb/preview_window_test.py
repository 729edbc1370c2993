#!/usr/bin/env python3
"""Large previews in the program's real window, with real key presses (xdotool).

A folder of its own holds a large PDF, a large HTML page and a small text file, each with the word
"grandote". Choosing the PDF or the HTML page shows it in the document view, a web view of its own
placed over the pane: the page itself never loads the file (no frame, no fetch of it), keeps its head
with the Open button, and keys typed meanwhile reach the search box. The view goes when a dialog
covers the pane or a text hit is chosen, and comes back over the pane.

Usage: run-xvfb.sh preview_window_test.py PROGRAM
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from big_documents import write_html, write_pdf  # noqa: E402
from webdriver import FolderWindowTest, xdo  # noqa: E402


SNAPSHOT = r"""
const sel = document.querySelector('#results .hit.sel .title');
const pane = document.getElementById('preview');
const files = performance.getEntriesByType('resource').map((e) => decodeURIComponent(e.name))
  .filter((n) => n.startsWith('yelto-file:') && /grande\.(pdf|html)/.test(n));
return {
  ready: document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true,
  hits: [...document.querySelectorAll('#results .hit .title')].map((e) => e.textContent),
  selected: sel ? sel.textContent : null,
  title: (pane.querySelector('.pv-title') || {}).textContent || null,
  open: !!pane.querySelector('[data-a="open"]'),
  frames: pane.querySelectorAll('iframe').length,
  place: (pane.querySelector('.pv-doc') || {dataset: {}}).dataset.url || null,
  shown: typeof docShown !== 'undefined' && docShown ? docShown.url : null,
  area: typeof docShown !== 'undefined' && docShown ? [docShown.x, docShown.y, docShown.width, docShown.height] : null,
  files,
  query: document.getElementById('q').value,
  searching: typeof firstPending !== 'undefined' && (firstPending || !!timer),
};
"""


class LargePreviews(FolderWindowTest):
    PREFIX = "yelto-preview-"
    SNAPSHOT = SNAPSHOT

    @classmethod
    def make_files(cls, folder):
        # As large as the viewer's test needs, with few pages of text: the text of 12 MB of pages takes a
        # sanitised helper on a busy machine longer than a file's time limit, and the file is then found by
        # its name alone.
        write_pdf(os.path.join(folder, "grande.pdf"), 12_000_000, "grandote", text_pages=100)
        write_html(os.path.join(folder, "grande.html"), 4_000_000, "grandote")
        with open(os.path.join(folder, "nota.txt"), "w") as f:
            f.write("Una nota grandote y corta.\n")

    def choose(self, title):
        self.page.execute("const t = arguments[0]; const i = [...document.querySelectorAll('#results .hit')]"
                          ".findIndex((h) => h.querySelector('.title').textContent === t); select(i);", title)

    def test_large_documents_are_shown_by_a_view_of_their_own(self):
        self.page.execute("document.getElementById('q').focus();")
        xdo("type", "--delay", "20", "grandote")
        self.wait_for(lambda s: len(s["hits"]) == 3 and not s["searching"], "the three hits", timeout=180)
        for name in ("grande.pdf", "grande.html"):
            self.choose(name)
            s = self.wait_for(lambda s: s["title"] == name and s["shown"] and name in s["shown"], "the view of " + name)
            self.assertEqual(s["frames"], 0, name)
            self.assertEqual(s["files"], [], name)  # the page never read the file
            self.assertTrue(s["open"], name)
            x, y, w, h = s["area"]
            self.assertGreater(w, 200, name)
            self.assertGreater(h, 200, name)
            # Keys typed while it is shown reach the search box.
            self.page.execute("document.getElementById('q').focus();")
            xdo("type", "--delay", "20", "xy")
            self.wait_for(lambda s: s["query"] == "grandotexy", "the keys in the search box")
            xdo("key", "BackSpace", "BackSpace")
            self.wait_for(lambda s: s["query"] == "grandote" and len(s["hits"]) == 3 and not s["searching"], "the hits again")
            self.choose(name)
            self.wait_for(lambda s: s["shown"] and name in s["shown"], "the view of %s again" % name)
        # A dialog over the pane hides the view; closing it brings the view back.
        self.page.click("#openSettings")
        self.wait_for(lambda s: s["shown"] is None, "the view to go under the settings")
        self.page.click("#doneSettings")
        self.wait_for(lambda s: s["shown"] and "grande.html" in s["shown"], "the view to come back")
        # A text hit: no view.
        self.choose("nota.txt")
        s = self.wait_for(lambda s: s["title"] == "nota.txt" and s["shown"] is None, "the text preview")
        self.assertIsNone(s["place"])


if __name__ == "__main__":
    FolderWindowTest.PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
