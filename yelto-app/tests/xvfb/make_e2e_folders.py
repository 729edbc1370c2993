#!/usr/bin/env python3
"""Prepares the folders of the end-to-end test (run once, as the test's setup fixture).

  make_e2e_folders.py OUT MAKE_CORPUS

OUT/first   exactly 1,000 real documents: the small document set that MAKE_CORPUS builds (HTML,
            text, PDF, Markdown, CSV, images), with its plain-text files cut into parts until the
            folder holds 1,000 files.
OUT/second  4,000 small text files of dictionary words: a folder that takes long enough to index
            for the test to pause and cancel it.
OUT/fixture.json  {"word": a word found in exactly one file of OUT/first and nowhere else (not
            even as a part of a longer word or a file name), "file": that file, "first": 1000,
            "second": 4000}.

The result is kept: a second run with fixture.json in place does nothing.
"""
import json
import os
import random
import re
import shutil
import subprocess
import sys
import unicodedata

FIRST_FILES = 1000
SECOND_FILES = 4000
VERSION = 1


def fold(text):
    text = unicodedata.normalize("NFKD", text)
    return "".join(c for c in text if not unicodedata.combining(c)).lower()


def file_text(path):
    if path.endswith(".pdf"):
        try:
            out = subprocess.run(["pdftotext", "-q", path, "-"], capture_output=True, timeout=120)
            return out.stdout.decode("utf-8", "replace")
        except (OSError, subprocess.TimeoutExpired):
            return None
    if path.endswith((".png", ".svg", ".jpg", ".gif")):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def build_first(small, first):
    files = []
    for root, _, names in os.walk(small):
        for n in names:
            if n != "MANIFEST.tsv":
                files.append(os.path.relpath(os.path.join(root, n), small))
    files.sort()
    texts = [f for f in files if f.startswith("text/")]
    others = [f for f in files if not f.startswith("text/")]
    need = FIRST_FILES - len(others)
    if need < len(texts):
        sys.exit("make_e2e_folders: the small set has too many files (%d)" % len(files))
    os.makedirs(first)
    for f in others:
        os.makedirs(os.path.dirname(os.path.join(first, f)), exist_ok=True)
        shutil.copy2(os.path.join(small, f), os.path.join(first, f))
    # Cut every text file into parts of `size` lines, the largest size that gives enough parts.
    lines = []
    for f in texts:
        with open(os.path.join(small, f), "rb") as h:
            lines.append((f, h.read().decode("utf-8", "replace").splitlines(keepends=True)))
    size = max(len(ls) for _, ls in lines)
    while size > 1 and sum(max(1, -(-len(ls) // size)) for _, ls in lines) < need:
        size -= 1
    parts = []
    for f, ls in lines:
        stem = f[len("text/"):-len(".txt")]
        count = max(1, -(-len(ls) // size))
        for i in range(count):
            parts.append(("text/%s-part%03d.txt" % (stem, i + 1), "".join(ls[i * size:(i + 1) * size])))
    if len(parts) < need:
        sys.exit("make_e2e_folders: the text files give only %d parts" % len(parts))
    # Keep the first part of every file, then fill up with the others in order.
    firsts = [p for p in parts if p[0].endswith("-part001.txt")]
    rest = [p for p in parts if not p[0].endswith("-part001.txt")]
    chosen = (firsts + rest)[:need]
    os.makedirs(os.path.join(first, "text"), exist_ok=True)
    for name, body in chosen:
        with open(os.path.join(first, name), "w", encoding="utf-8") as h:
            h.write(body)


def choose_word(first):
    folded = {}
    for root, _, names in os.walk(first):
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, first)
            text = file_text(path)
            if text is None:
                sys.exit("make_e2e_folders: no text for " + rel + " (pdftotext is needed)")
            folded[rel] = fold(rel) + "\n" + fold(text)
    owners = {}
    for rel, text in folded.items():
        for w in set(re.findall(r"[a-z0-9]+", text)):
            owners.setdefault(w, []).append(rel)
    candidates = sorted(w for w, o in owners.items()
                        if len(o) == 1 and o[0].startswith("text/") and re.fullmatch(r"[a-z]{9,13}", w))
    everything = "\n".join(folded.values())
    for w in candidates:
        # Nowhere else: not inside another word of any file, not twice in a file name.
        if everything.count(w) == folded[owners[w][0]].count(w) and w not in fold(owners[w][0]):
            return w, owners[w][0]
    sys.exit("make_e2e_folders: no word is in exactly one file")


def build_second(second, word):
    words = []
    for dic in ("/usr/share/dict/american-english", "/usr/share/dict/words"):
        if os.path.exists(dic):
            with open(dic, encoding="utf-8", errors="replace") as h:
                words = [w.strip() for w in h if re.fullmatch(r"[a-z]{3,12}", w.strip()) and word not in w]
            break
    if not words:
        sys.exit("make_e2e_folders: no word list (wamerican)")
    rng = random.Random(23)
    os.makedirs(second)
    for i in range(SECOND_FILES):
        sub = os.path.join(second, "d%02d" % (i % 20))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "note-%05d.txt" % i), "w") as h:
            h.write(" ".join(rng.choice(words) for _ in range(200)) + "\n")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, make_corpus = os.path.abspath(sys.argv[1]), sys.argv[2]
    stamp = os.path.join(out, "fixture.json")
    if os.path.exists(stamp):
        with open(stamp) as f:
            if json.load(f).get("version") == VERSION:
                return
    os.makedirs(out, exist_ok=True)
    small = os.path.join(out, "small")
    if not os.path.exists(os.path.join(small, "MANIFEST.tsv")):
        subprocess.run(["bash", make_corpus, small, "--small"], check=True)
    for d in ("first", "second"):
        shutil.rmtree(os.path.join(out, d), ignore_errors=True)
    build_first(small, os.path.join(out, "first"))
    word, owner = choose_word(os.path.join(out, "first"))
    build_second(os.path.join(out, "second"), word)
    with open(stamp, "w") as f:
        json.dump({"version": VERSION, "word": word, "file": owner, "first": FIRST_FILES, "second": SECOND_FILES}, f)
    print("end-to-end folders in %s: word %r in %s" % (out, word, owner))


if __name__ == "__main__":
    main()
