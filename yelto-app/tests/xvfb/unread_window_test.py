#!/usr/bin/env python3
"""Documents whose text cannot be read, in the program's real window.

A folder of its own holds a Word document with the word "pingüino", a new empty one (as a file
manager's "New document" makes it) and a note. The empty one is found by its name, and its hit and
its preview say its text was not read. The Word document, emptied as a save cut short leaves it,
loses its old words: a search by them finds nothing, one by its name finds it and tells why, and
the folder's row counts both apart from its indexed files.

Usage: run-xvfb.sh unread_window_test.py PROGRAM
"""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import FolderWindowTest  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "yelto-extract", "tests",
                        "fixtures")
EMPTY = "texto sin leer: el fichero está vacío"

SNAPSHOT = r"""
const pane = document.getElementById('preview');
return {
  ready: document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true,
  query: document.getElementById('q').value,
  hits: [...document.querySelectorAll('#results .hit')].map((h) => [h.querySelector('.title').textContent,
    ((h.querySelector('.meta .unread') || {}).textContent || '').replace(/^[\s·]+/, '')]),
  searching: typeof firstPending !== 'undefined' && (firstPending || !!timer),
  title: (pane.querySelector('.pv-title') || {}).textContent || null,
  told: (pane.querySelector('.pv-content .unread') || {}).textContent || null,
  rows: [...document.querySelectorAll('#folderList .srow .smeta')].map((e) => e.textContent),
};
"""


class TextNotRead(FolderWindowTest):
    PREFIX = "yelto-unread-"
    SNAPSHOT = SNAPSHOT

    @classmethod
    def make_files(cls, folder):
        shutil.copyfile(os.path.join(FIXTURES, "report.docx"), os.path.join(folder, "guardado.docx"))
        open(os.path.join(folder, "nuevo.docx"), "wb").close()
        with open(os.path.join(folder, "nota.txt"), "w") as f:
            f.write("Una nota corta.\n")

    def search(self, text):
        self.page.execute("const q = document.getElementById('q'); q.value = arguments[0];"
                          "q.dispatchEvent(new Event('input'));", text)

    def found(self, text, hits, what, timeout=120):
        self.search(text)
        return self.wait_for(lambda s: s["query"] == text and not s["searching"] and s["hits"] == hits, what,
                             timeout=timeout)

    def test_a_document_whose_text_cannot_be_read_is_found_by_its_name_and_told(self):
        self.found("pingüino", [["guardado.docx", ""]], "the Word document by its words", timeout=180)
        self.found("nuevo", [["nuevo.docx", EMPTY]], "the new empty document by its name")

        # Emptied as a save cut short leaves it: the change takes its old words away. The list of the
        # search shown follows the change.
        self.found("pingüino", [["guardado.docx", ""]], "the Word document by its words again")
        open(os.path.join(self.folder, "guardado.docx"), "wb").close()
        self.wait_for(lambda s: s["hits"] == [] and not s["searching"], "its old words to leave")
        self.found("guardado", [["guardado.docx", EMPTY]], "the emptied document by its name")
        self.page.execute("select(0);")
        s = self.wait_for(lambda s: s["title"] == "guardado.docx" and s["told"], "its preview")
        self.assertEqual(s["told"], EMPTY)

        # The folder's row counts them apart from its indexed files.
        self.page.click("#openSettings")
        s = self.wait_for(lambda s: len(s["rows"]) == 1 and "sin leer" in s["rows"][0], "the folder's row")
        self.assertIn(" · 1 indexado · texto sin leer: 2 ficheros, solo por su nombre", s["rows"][0])
        self.page.click("#doneSettings")


if __name__ == "__main__":
    FolderWindowTest.PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
