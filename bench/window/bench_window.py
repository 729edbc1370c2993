#!/usr/bin/env python3
"""The program in its real window (Xvfb + openbox, driven through WebKitWebDriver):

  start      cold start, over several starts: from the program's process start to the page's
             first contentful paint, and to the end of the frame that shows the first results (the
             start-up's full listing); the start-up work reported apart: until the preview of the first hit has
             settled, and the longest main-thread stall meanwhile;
  roundtrip  a cheap command ("num_docs") called N times in a row from page script through the
             real bridge (script message, dispatcher, reply): p50 / p95 / max;
  behind     a cheap command ("num_docs") and a first-page search, each sent right after a read of the corpus's
             largest file (read_file_bytes, as a preview reads a file): how long each waits for its answer, p50 /
             p95 / max over N rounds, beside the same command alone;
  type       search as you type over a large folder: each word typed key by key into the search
             box, from the key press of its last letter to the end of the frame that shows its
             results ("frame done": a task queued from that frame's animation callback, which runs
             once the frame's layout and paint are over). Split into the typing pause (key press
             to the search's start), the search itself as the page measures it (command and
             bridge, the figure in the counter) and the page's own part (answer to frame done).
             Each word is typed once the previous word's preview has settled. Then, for comparison,
             the web view's own frame: the time between frames whose only change is one word of text;
  preview    the largest HTML, xls, xlsx, docx, pptx, PDF, Markdown and SVG files of the corpus (and, when the
             page states its preview size limit, the largest of each kind under it), each found by
             its name and previewed: how long until the pane settled, and the longest main-thread
             stall from the search to 2 s after that (a timer ticking every 4 ms; a stall is the
             longest time between two ticks, so it includes up to 4 ms of the timer's own wait);
  heavy      typing at a person's pace (real key presses through the X server, xdotool) where the first hit of
             every word is the corpus's largest PDF under --pdf-bound: each key press to the end of the first frame
             after it ("key to frame", taken from the press, so a key that waits for the page's thread counts its
             wait), each word's last key to the frame that shows its results, and how many PDF and HTML
             frames were put into the pane while the typing went on; the words follow one another after a pause (--word-pauses: a
             person going on to the next word, or stopping to think). With the page's wait for a pause in the
             typing as built and replaced by others (--waits; 0: none), to compare or to choose it;
  load       chosen files of the sizes that set the page's bounds (the corpus's nearest): PDFs of about 7 and
             30 MB (the web view's own viewer), HTML pages of about 0.064, 0.25, 1 and 4 MB, the Word file with the
             largest document part under --word-bound: until the pane settled, and the longest main-thread stall
             meanwhile;
  arrows     an arrow-key walk down the list of PDFs sorted by size, largest first (real key presses, one every
             --arrow-ms): each key press to the end of the first frame after it;
  large      the large previews side by side for one or more builds (--also PROGRAM, ...), each on a folder of its own
             made once in --data: a PDF of about 37 MB, an HTML page of about 8 MB, a Word file with an 8 MB document
             part, and a small text file as the baseline, each found first by a word of its own. "load": the word
             typed, then, while its preview loads and is shown, caret keys (Left/Right, which change no search) every
             150 ms for 4 s; "heavy": the word typed again and again at a person's pace (keys 120-280 ms apart, 1.0-1.6 s
             between words, so each pause lets the preview start). For each: every key press to its keydown in the
             page (how long a key waits for the page's thread) and to the end of the first frame after it.

The data folder (--data) is kept between runs: the first run indexes --corpus into it (the
make-corpus full set made with --office; this takes a few minutes), later runs reuse the index.

Usage: yelto-app/tests/xvfb/run-xvfb.sh python3 bench/window/bench_window.py PROGRAM
           [--data DIR] [--corpus DIR] [--starts N] [--calls N] [--words w1,w2,...] [--rounds N]
           [--only start,roundtrip,behind,type,preview,heavy,load,arrows,large] [--also PROGRAM,...] [--pdf-bound BYTES]
           [--word-bound BYTES]
           [--word-pauses MIN-MAX,...] [--waits built,MS,...] [--arrow-steps N] [--arrow-ms N]
"""
import argparse
import os
import random
import re
import shutil
import signal
import statistics
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../yelto-app/tests/xvfb"))
from webdriver import Session, WebDriverError, poll, process_gone, wait_until, xdo  # noqa: E402

READY = "return document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true"

FIRST_PAINT = """
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
       || performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
return p ? performance.timeOrigin + p.startTime : null;
"""

# Helpers every probe uses: the end of the frame that follows a change (a task queued from the frame's
# animation callback runs after that frame's style, layout and paint), and a heartbeat whose longest gap
# between two ticks bounds the longest task of the page's main thread.
#
# The animation callback that marks a frame's end is kept registered from one frame to the next, so in each
# frame it runs before every callback the page registered since the last one; the tasks it queues (a message
# and a zero timer, the first to run counts) thus come before those the page queues from the same frame (the
# rest of the rows, the preview), and the end of the frame is not taken after the page's later work.
HELPERS = """
if (!window.__bench) {
  // A frame's load event does not bubble: caught on its way down, it marks the frame as loaded.
  document.addEventListener('load', (e) => { if (e.target && e.target.tagName === 'IFRAME') e.target.__benchLoaded = true; }, true);
  const bench = window.__bench = {
    waiting: [],
    afterFrame(cb) { bench.waiting.push(cb); },
    heartbeat() {
      const hb = { last: performance.now(), max: 0, on: true };
      const tick = () => {
        const now = performance.now();
        hb.max = Math.max(hb.max, now - hb.last);
        hb.last = now;
        if (hb.on) setTimeout(tick, 4);
      };
      setTimeout(tick, 4);
      return hb;
    },
  };
  const frame = () => {
    const cbs = bench.waiting;
    bench.waiting = [];
    if (cbs.length) {
      let fired = false;
      const fire = () => {
        if (fired) return;
        fired = true;
        const t = performance.now();
        for (const cb of cbs) cb(t);
      };
      const ch = new MessageChannel();
      ch.port1.onmessage = fire;
      ch.port2.postMessage(0);
      setTimeout(fire, 0);
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}
"""

# Installed as early as the driver can reach the page: the time the first result rows are painted,
# and a heartbeat over the start-up.
START_PROBE = HELPERS + """
if (location.protocol !== 'yelto:') return false;  // still the blank document before the page's own
if (!window.__startProbe) {
  const p = window.__startProbe = { installed: performance.timeOrigin + performance.now(),
    rowsAtInstall: !!document.querySelector('#results [data-i]'), rows: null, hb: window.__bench.heartbeat() };
  if (p.rowsAtInstall) p.rows = p.installed;
  else {
    const obs = new MutationObserver(() => {
      if (!document.querySelector('#results [data-i]')) return;
      obs.disconnect();
      window.__bench.afterFrame((t) => { p.rows = performance.timeOrigin + t; });
    });
    obs.observe(document, { childList: true, subtree: true });
  }
}
return true;
"""

# The pane has settled: a preview with its head is shown and nothing in it is still loading (no loading text,
# no preview the page still counts as under way, every frame loaded, every image decoded). The web view's PDF
# viewer may never send its frame's load event: a frame counts as loaded 15 s after it was first seen. A mark left in the
# pane (MARK_PANE) tells the preview shown before from the next one, which replaces the pane's content.
SETTLED = """
const pane = document.getElementById('preview');
if (!pane || pane.querySelector('#__benchOld')) return false;
if (typeof pvPending === 'number' && pvPending > 0) return false;
const busy = [...pane.querySelectorAll('.empty')].some((e) => /^(Cargando|Renderizando)/.test(e.textContent))
  || [...pane.querySelectorAll('iframe')].some((f) => !f.__benchLoaded && performance.now() - (f.__benchSince ??= performance.now()) < 15000)
  || [...pane.querySelectorAll('img')].some((i) => !i.complete);
return !busy && (!!pane.querySelector('.pv-head') || !!pane.querySelector('.empty'));
"""
MARK_PANE = "document.getElementById('preview').insertAdjacentHTML('beforeend', '<i id=\"__benchOld\"></i>');"

ROUNDTRIP = """
const [n, done] = arguments;
(async () => {
  const ms = [];
  for (let i = 0; i < n; i++) {
    const t = performance.now();
    await host.invoke('num_docs', {});
    ms.push(performance.now() - t);
  }
  done(ms);
})().catch((e) => done(String(e)));
"""

# One round: the cheap command alone, then a large read with a cheap command right behind it, then one with a
# search behind it; answers the times until each was answered (ms).
BEHIND = """
const [path, done] = arguments;
const search = () => host.invoke('search', buildSearchArgs(controlsState(), 0));
const timed = async (call) => { const t = performance.now(); await call(); return performance.now() - t; };
(async () => {
  const r = { alone: [], numDocs: [], search: [], read: [] };
  r.alone.push(await timed(() => host.invoke('num_docs', {})));
  for (const [key, call] of [['numDocs', () => host.invoke('num_docs', {})], ['search', search]]) {
    const t = performance.now();
    const big = host.invoke('read_file_bytes', { path }).then(() => r.read.push(performance.now() - t));
    r[key].push(await timed(call));
    await big;
  }
  done(r);
})().catch((e) => done(String(e)));
"""

# Records the last key press in the search box and the start of each first-page search; for each
# change of the result counter, the end of the frame that shows it.
TYPE_PROBE = HELPERS + """
if (!window.__typeProbe) {
  const probe = window.__typeProbe = { key: 0, start: 0, painted: [] };
  const q = document.getElementById('q');
  q.addEventListener('keydown', () => { probe.key = performance.now(); }, true);
  const search = doSearch;
  doSearch = function () { probe.start = performance.now(); return search.apply(this, arguments); };
  new MutationObserver(() => {
    const key = probe.key, start = probe.start, text = q.value, count = document.getElementById('count').textContent;
    // The counter writes its figure as the page's language does ("48,0 ms").
    const m = / · ([0-9.,]+) ms$/.exec(count);
    const searchMs = m ? Number(m[1].replace(',', '.')) : null;
    window.__bench.afterFrame((done) => probe.painted.push({
      text, count, total: done - key, pause: start - key, search: searchMs,
      answer: searchMs === null ? null : done - (start + searchMs) }));
  }).observe(document.getElementById('count'), { childList: true, characterData: true, subtree: true });
}
window.__typeProbe.painted = [];
"""

# The web view's own cost of a frame, for comparison with the page's: the footer's status text changes once a
# frame, and the time between two animation callbacks is the time the engine takes to lay out, paint and
# composite a frame whose change is a word (p50, p95 over 60 frames).
FRAME_COST = """
const done = arguments[0];
const gaps = [];
const status = document.getElementById('status');
const before = status.textContent;
let last = null;
const frame = (t) => {
  if (last !== null) gaps.push(t - last);
  last = t;
  status.textContent = 'frame ' + gaps.length;
  if (gaps.length < 60) requestAnimationFrame(frame);
  else { status.textContent = before; done(gaps); }
};
requestAnimationFrame(frame);
"""

PREVIEW_KINDS = [("html", ("html", "htm")), ("xls", ("xls",)), ("xlsx", ("xlsx", "xlsm")), ("docx", ("docx",)),
                 ("pptx", ("pptx",)), ("pdf", ("pdf",)), ("md", ("md", "markdown")), ("svg", ("svg",))]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def process_started(pid):
    """The wall-clock time (s) at which a process started: its start in clock ticks since boot, against
    the time since boot now (both to 10 ms)."""
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read()
    ticks = int(stat[stat.rindex(")") + 2:].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return time.time() - (uptime - ticks / os.sysconf("SC_CLK_TCK"))


class Program:
    def __init__(self, program, env, log):
        self.session = Session(program, env, log)
        # From the program's own start (the driver starts it after its own start and the session's set-up).
        pid = wait_until(lambda: self.session.program_pid(), 60, "the program's process")
        self.launched = process_started(pid)
        # As early as the page can be reached: the start probe (retried until the page answers).
        self.start_probe = wait_until(poll(lambda: self.session.execute(START_PROBE, timeout=20)), 120,
                                      "the page to answer")
        wait_until(poll(lambda: self.session.execute(READY, timeout=20)), 120, "the page to load")

    def settle(self, timeout=60):
        """Waits until the preview pane has settled (true), or reports that it has not (false); after
        MARK_PANE, until the next preview has replaced the one shown then and settled."""
        try:
            wait_until(poll(lambda: self.session.execute(SETTLED, timeout=20)), timeout, "the preview to settle")
            return True
        except AssertionError:
            return False

    def quit(self):
        pid = self.session.program_pid()
        if pid is not None:
            os.kill(pid, signal.SIGHUP)
            try:
                wait_until(lambda: process_gone(pid), 60, "the program to end")
            except AssertionError:
                os.kill(pid, signal.SIGKILL)
        self.session.close()


def ensure_index(program, env, log, corpus, data):
    done_mark = os.path.join(data, "indexed")
    if not os.path.exists(done_mark):  # an index not known to be complete is made again
        shutil.rmtree(os.path.join(data, "local"), ignore_errors=True)
    p = Program(program, env, log)
    s = p.session
    docs = s.execute_async("host.invoke('num_docs', {}).then(arguments[0], (e) => arguments[0](-1))")
    if not os.path.exists(done_mark):
        print("indexing %s (once) ..." % corpus, flush=True)
        t = time.time()
        s.execute_async("host.invoke('start_index', {path: arguments[0]}).then(() => arguments[1](1), (e) => arguments[1](String(e)))",
                        corpus)
        wait_until(poll(lambda: s.execute("return !document.getElementById('progress').classList.contains('hidden')")),
                   60, "indexing to start")
        wait_until(poll(lambda: s.execute("return document.getElementById('progress').classList.contains('hidden')")),
                   3600, "indexing to end", step=1.0)
        docs = s.execute_async("host.invoke('num_docs', {}).then(arguments[0])")
        print("indexed %s documents in %.0f s" % (docs, time.time() - t), flush=True)
        with open(done_mark, "w") as f:
            f.write(corpus + "\n")
    p.quit()
    return docs


def bench_start(program, env, log, starts):
    nav, paint, rows, settled, stall, early = [], [], [], [], [], 0
    for _ in range(starts):
        p = Program(program, env, log)
        s = p.session
        painted = wait_until(poll(lambda: s.execute(FIRST_PAINT)), 30, "the first paint")
        probe = wait_until(poll(lambda: s.execute("const p = window.__startProbe; return p && p.rows !== null && p;")),
                           300, "the first results")
        # A preview that holds the page's thread for minutes is what this measures: wait that long.
        ok = p.settle(timeout=300)
        settled_at = time.time() * 1000
        time.sleep(1.0)
        try:
            hb = s.execute("const p = window.__startProbe; p.hb.on = false; return p.hb.max;", timeout=300)
        except (WebDriverError, TimeoutError, OSError):
            hb = float("inf")
        nav.append(s.execute("return performance.timeOrigin;") - p.launched * 1000)
        paint.append(painted - p.launched * 1000)
        rows.append(probe["rows"] - p.launched * 1000)
        settled.append(settled_at - p.launched * 1000 if ok else float("inf"))
        stall.append(hb)
        early += 1 if probe["rowsAtInstall"] else 0
        p.quit()

    def line(name, ms):
        return "%-46s median %6.0f ms, min %6.0f ms, max %6.0f ms" % (name, statistics.median(ms), min(ms), max(ms))
    print("start over %d starts (%s):" % (starts, load()), flush=True)
    print("  " + line("program start to the page's navigation start", nav))
    print("  " + line("program start to first paint", paint))
    print("  " + line("program start to first results frame done", rows)
          + ("" if not early else "  (%d starts: rows already there when the probe came; time is an upper bound)" % early))
    print("  " + line("program start to start-up preview settled", settled))
    print("  " + line("longest main-thread stall in start-up", stall), flush=True)


def bench_roundtrip(program, env, log, calls):
    p = Program(program, env, log)
    ms = p.session.execute_async(ROUNDTRIP, calls, timeout=600)
    p.quit()
    if not isinstance(ms, list):
        raise SystemExit("round trip failed: %s" % ms)
    print("command round trip (num_docs) x%d (%s): p50 %.2f ms, p95 %.2f ms, max %.2f ms"
          % (len(ms), load(), pct(ms, 50), pct(ms, 95), max(ms)), flush=True)


def bench_behind(program, env, log, corpus, rounds):
    path, size = max(((p, s) for _, p, s in largest_files(corpus)), key=lambda x: x[1])
    p = Program(program, env, log)
    p.settle(timeout=300)
    r = {"alone": [], "numDocs": [], "search": [], "read": []}
    for _ in range(rounds):
        one = p.session.execute_async(BEHIND, path, timeout=120)
        if not isinstance(one, dict):
            p.quit()
            raise SystemExit("behind failed: %s" % one)
        for key in r:
            r[key] += one[key]
    p.quit()
    print("commands behind a read of %s (%.1f MB), %d rounds (%s):" % (os.path.basename(path), size / 1e6, rounds,
                                                                       load()), flush=True)
    for name, key in [("num_docs alone", "alone"), ("num_docs behind the read", "numDocs"),
                      ("search behind the read", "search"), ("the read itself", "read")]:
        ms = r[key]
        print("  %-34s p50 %7.1f ms, p95 %7.1f ms, max %7.1f ms" % (name, pct(ms, 50), pct(ms, 95), max(ms)),
              flush=True)


def bench_type(program, env, log, words, rounds):
    p = Program(program, env, log)
    s = p.session
    if not p.settle(timeout=300):
        print("  (the start-up preview had not settled after 300 s; typing anyway)")
    s.execute(TYPE_PROBE)
    results = []
    for _ in range(rounds):
        for word in words:
            p.settle(timeout=20)
            s.execute("window.__typeProbe.painted = [];" + MARK_PANE)
            s.clear("#q")
            s.type("#q", word)
            got = wait_until(lambda: [x for x in s.execute("return window.__typeProbe.painted") if x["text"] == word],
                             30, "the results of %r" % word)
            results.append((word, got[-1]))
    p.settle(timeout=20)
    frames = s.execute_async(FRAME_COST, timeout=120)
    p.quit()
    for word, r in results[:len(words)]:
        print("  %-14s %7.1f ms  (pause %5.1f, search %5.1f, answer to frame done %5.1f)  %s"
              % (word, r["total"], r["pause"], r["search"] or 0, r["answer"] or 0, r["count"]))
    print("search as you type over %d words x %d (%s):" % (len(words), rounds, load()))
    for name, key in [("key press to frame done", "total"), ("  typing pause", "pause"),
                      ("  search (command and bridge)", "search"), ("  answer to frame done", "answer")]:
        ms = [r[key] for _, r in results if r[key] is not None]
        if not ms:
            print("  %-32s (not measured: the result counter gave no search time)" % name)
            continue
        print("  %-32s p50 %6.1f ms, p95 %6.1f ms, max %6.1f ms" % (name, pct(ms, 50), pct(ms, 95), max(ms)))
    print("  %-32s p50 %6.1f ms, p95 %6.1f ms  (the web view's frame for a one-word change, no page work)"
          % ("frame of the web view alone", pct(frames, 50), pct(frames, 95)))
    sys.stdout.flush()


def largest_files(corpus, limit=None):
    best = {}
    for root, _, files in os.walk(corpus):
        for f in files:
            ext = f.rsplit(".", 1)[-1].lower() if "." in f else ""
            for kind, exts in PREVIEW_KINDS:
                if ext not in exts:
                    continue
                path = os.path.join(root, f)
                size = os.path.getsize(path)
                if limit is not None and size > limit.get(kind, float("inf")):
                    continue
                if kind not in best or size > best[kind][1]:
                    best[kind] = (path, size)
    return [(kind, *best[kind]) for kind, _ in PREVIEW_KINDS if kind in best]


# Searches for a file by its name and answers its index among the hits (-1 when it is not among them).
FIND = """
const [path, name, done] = arguments;
const before = rawHits;
const q = document.getElementById('q');
q.value = name;
q.dispatchEvent(new Event('input', { bubbles: true }));
const until = performance.now() + 20000;
(function wait() {
  if (rawHits !== before) done(rawHits.findIndex((h) => h.uri === path));
  else if (performance.now() > until) done(-1);
  else setTimeout(wait, 20);
})();
"""


def show_files(p, files, repeats, window):
    """Selects each (kind, path, size) as a user would choose it (found by its name, then selected) and prints
    how long until the pane settled and the longest main-thread stall from the selection to `window` s after."""
    s = p.session
    s.execute(HELPERS)
    for kind, path, size in files:
        stem = os.path.basename(path).rsplit(".", 1)[0]
        try:
            index = s.execute_async(FIND, path, stem, timeout=120)
        except (WebDriverError, TimeoutError, OSError):
            index = -1
        if index < 0:
            print("  %-32s %9.1f MB  not among the hits of its name" % (kind, size / 2**20), flush=True)
            continue
        p.settle(timeout=300)
        stalls, took, shown = [], [], ""
        for _ in range(repeats):
            s.execute(MARK_PANE + "window.__previewHb = window.__bench.heartbeat(); select(arguments[0]);", index)
            t0 = time.time()
            ok = p.settle(timeout=300)
            took.append(time.time() - t0 if ok else float("inf"))
            time.sleep(window)
            try:
                stalls.append(s.execute("const hb = window.__previewHb; hb.on = false; return hb.max;", timeout=300))
                shown = s.execute("const p = document.getElementById('preview');"
                                  "const b = p.querySelector('.pv-content');"
                                  "return (b ? b.textContent || b.innerHTML : p.textContent).slice(0, 60);")
            except (WebDriverError, TimeoutError, OSError) as e:
                stalls.append(float("inf"))
                shown = "page did not answer: %s" % e
        print("  %-32s %9.1f MB  settled after %5.1f s, longest stall %7.1f ms (%7.1f)  [%s]"
              % (kind, size / 2**20, statistics.median(took), statistics.median(stalls), max(stalls),
                 " ".join(shown.split())), flush=True)


def bench_preview(program, env, log, corpus, repeats):
    p = Program(program, env, log)
    s = p.session
    p.settle(timeout=300)
    limits = s.execute("return typeof PREVIEW_LIMITS === 'undefined' ? null : PREVIEW_LIMITS")
    files = largest_files(corpus)
    if limits:
        under = largest_files(corpus, {k: limits.get(k) for k, _ in PREVIEW_KINDS if limits.get(k)})
        files += [(k + " (largest under the limit)", path, size) for k, path, size in under
                  if (k, path, size) not in files]
    s.execute(HELPERS)
    window = 3.0
    print("previews of the corpus's largest files, each shown %d times; longest main-thread stall from the "
          "selection to %.0f s after the pane settled, median (max) (%s; page limits: %s):"
          % (repeats, window, load(), limits), flush=True)
    # The machine's own stalls over the same time with nothing to preview, for comparison.
    idle = []
    for _ in range(repeats):
        s.execute("window.__previewHb = window.__bench.heartbeat();")
        time.sleep(window + 0.5)
        idle.append(s.execute("const hb = window.__previewHb; hb.on = false; return hb.max;"))
    print("  %-32s %12s  longest stall %7.1f ms (%7.1f)" % ("(idle page)", "", statistics.median(idle), max(idle)),
          flush=True)
    show_files(p, files, repeats, window)
    p.quit()


def files_of(corpus, exts):
    out = []
    for root, _, names in os.walk(corpus):
        out += [(os.path.join(root, f), os.path.getsize(os.path.join(root, f))) for f in names
                if f.rsplit(".", 1)[-1].lower() in exts]
    return out


def pdfs(corpus):
    return files_of(corpus, ("pdf",))


def word_part(path):
    """The size of a Word file's largest XML part, as its ZIP directory announces it (0 when it is no package)."""
    try:
        with zipfile.ZipFile(path) as z:
            return max((i.file_size for i in z.infolist() if i.filename.lower().endswith(".xml")), default=0)
    except (zipfile.BadZipFile, OSError):
        return 0


def bench_load(program, env, log, corpus, repeats, word_bound):
    """Chosen files of the sizes that set the page's bounds: PDFs of about 7 and 30 MB (the web view's viewer), HTML
    pages of about 0.064, 0.25, 1 and 4 MB (laid out in their frame) and the Word file with the largest document part
    under word_bound (drawn by the page)."""
    files = []
    nearest = lambda found, want: min(found, key=lambda x: abs(x[1] - want))
    for want in (7e6, 30e6):
        files.append(("chosen PDF of %.0f MB" % (want / 1e6),) + nearest(pdfs(corpus), want))
    for want in (0.064e6, 0.25e6, 1e6, 4e6):
        files.append(("chosen HTML of %.2f MB" % (want / 1e6),) + nearest(files_of(corpus, ("html", "htm")), want))
    words = [(path, word_part(path)) for path, _ in files_of(corpus, ("docx",))]
    path, part = max((x for x in words if x[1] <= word_bound), key=lambda x: x[1])
    files.append(("Word, %.1f MB document part" % (part / 1e6), path, os.path.getsize(path)))
    p = Program(program, env, log)
    p.settle(timeout=300)
    print("chosen files loading, each shown %d times (%s):" % (repeats, load()), flush=True)
    show_files(p, files, repeats, 3.0)
    p.quit()


# Each key press (the Control key alone left out): when its handler ran and the end of the first frame after it,
# on the page's clock; and for each change of the result counter, the search text and the end of the frame that
# shows it. Answers the page's time origin (ms since the epoch).
KEY_PROBE = HELPERS + """
if (!window.__keyProbe) {
  const probe = window.__keyProbe = { keys: [], results: [], frames: [] };
  // Frames put into the pane (page clock), PDF viewers apart.
  const pane = document.getElementById('preview');
  new MutationObserver(() => {
    for (const f of pane.querySelectorAll('iframe')) {
      if (f.__benchStarted) continue;
      f.__benchStarted = true;
      probe.frames.push({ at: performance.now(), pdf: /\.pdf(#|$)/i.test(f.getAttribute('src') || '') });
    }
  }).observe(pane, { childList: true, subtree: true });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Control') return;
    const k = { key: e.key, at: performance.now(), frame: null };
    probe.keys.push(k);
    window.__bench.afterFrame((t) => { k.frame = t; });
  }, true);
  const q = document.getElementById('q');
  new MutationObserver(() => {
    const text = q.value;
    window.__bench.afterFrame((t) => probe.results.push({ text, frame: t }));
  }).observe(document.getElementById('count'), { childList: true, characterData: true, subtree: true });
}
window.__keyProbe.keys = [];
window.__keyProbe.results = [];
window.__keyProbe.frames = [];
return performance.timeOrigin;
"""

# The first hit's address of a search for each word (null when it finds nothing).
FIRST_HITS = """
const [words, done] = arguments;
(async () => {
  const out = [];
  for (const w of words) {
    const page = await host.invoke('search', buildSearchArgs(Object.assign(controlsState(), { text: w }), 0));
    out.push(page && page.hits && page.hits.length ? page.hits[0].uri : null);
  }
  done(out);
})().catch((e) => done(String(e)));
"""


def focus_window(p):
    """Gives the program's window the keyboard focus, and the search box the page's."""
    pid = p.session.program_pid()
    wids = xdo("search", "--onlyvisible", "--pid", str(pid)).split()
    if wids:
        xdo("windowactivate", "--sync", wids[-1])
    p.session.execute("document.getElementById('q').focus();")


def press(keys):
    """Real key presses through the X server: [(keysym, seconds after the previous)], each at its time whatever the
    window does meanwhile (its events queue as a person's would). Answers the time (s since the epoch) of each."""
    sent = []
    at = time.time()
    for keysym, gap in keys:
        at += gap
        wait = at - time.time()
        if wait > 0:
            time.sleep(wait)
        sent.append(time.time())
        xdo("key", "--clearmodifiers", keysym)
    return sent


def key_figures(p, sent, origin, timeout=120):
    """Each key's press to the end of the first frame after it (ms), once every key has had its frame."""
    got = wait_until(poll(lambda: (lambda k: k if len(k) >= len(sent) and all(x["frame"] is not None for x in k) else None)(
        p.session.execute("return window.__keyProbe.keys", timeout=60))), timeout, "a frame after every key")
    if len(got) != len(sent):
        raise SystemExit("%d key presses sent, %d seen by the page" % (len(sent), len(got)))
    return [origin + k["frame"] - t * 1000 for k, t in zip(got, sent)]


def spread(ms):
    return "p50 %6.1f ms, p95 %7.1f ms, max %7.1f ms" % (pct(ms, 50), pct(ms, 95), max(ms))


def bench_heavy(program, env, log, corpus, bound, pauses, waits):
    target, size = max(((path, n) for path, n in pdfs(corpus) if n <= bound), key=lambda x: x[1])
    p = Program(program, env, log)
    s = p.session
    p.settle(timeout=300)
    # Words of the target's own text whose search has the target first.
    pv = s.execute_async("host.invoke('get_preview', {id: arguments[0], query: ''}).then(arguments[1], (e) => arguments[1](null))",
                         target)
    text = re.sub(r"<[^>]*>", " ", (pv or {}).get("html", "")).lower()
    counts = {}
    for w in re.findall(r"\b[a-z]{5,10}\b", text):
        counts[w] = counts.get(w, 0) + 1
    candidates = sorted(counts, key=lambda w: (-counts[w], w))[:400]
    firsts = s.execute_async(FIRST_HITS, candidates, timeout=600)
    words = [w for w, uri in zip(candidates, firsts) if uri == target][:12]
    if len(words) < 4:
        p.quit()
        raise SystemExit("too few words find %s first: %s" % (target, words))
    has_wait = s.execute("return typeof previewWaitLeft === 'function' && typeof TYPING_PAUSE_MS === 'number' ? TYPING_PAUSE_MS : null")
    print("typing words whose first hit is %s (%.1f MB), keys 120-280 ms apart within a word (%s; the page's wait "
          "for a pause in the typing: %s):" % (os.path.basename(target), size / 1e6, load(),
                                               "%s ms" % has_wait if has_wait else "none"), flush=True)
    print("  words: %s" % " ".join(words), flush=True)
    # The page's wait replaced by another (0: heavy previews start at once), to compare or to choose it.
    variants = []
    for w in waits:
        if w == "built":
            variants.append(("as built", "previewWaitLeft = window.__builtWait || previewWaitLeft;" if has_wait else None))
        elif has_wait:
            variants.append(("wait %s ms" % w, "window.__builtWait = window.__builtWait || previewWaitLeft;"
                             "previewWaitLeft = (key, now) => Math.max(0, key + %d - now);" % int(w)))
    for name, script in variants:
        rng = random.Random(7)
        if script:
            s.execute(script)
        for lo, hi in pauses:
            p.settle(timeout=60)
            # Each run starts from a pane without a viewer: one still drawing the last run's PDF would stall this
            # run's first keys.
            s.execute("for (const f of document.querySelectorAll('#preview iframe')) f.remove();")
            time.sleep(1.0)
            origin = s.execute(KEY_PROBE)
            focus_window(p)
            keys, last = [], []
            for w in words:
                keys.append(("ctrl+a", rng.uniform(lo, hi) / 1000))
                keys += [(ch, rng.uniform(120, 280) / 1000) for ch in w]
                last.append(len(keys) - 1)
            sent = press(keys)
            all_keys = key_figures(p, sent, origin)
            results = wait_until(poll(lambda: (lambda r: r if r and r[-1]["text"] == words[-1] else None)(
                s.execute("return window.__keyProbe.results"))), 60, "the last word's results")
            word_ms = []
            for w, k in zip(words, last):
                frames = [r["frame"] for r in results if r["text"] == w]
                if frames:
                    word_ms.append(origin + frames[0] - sent[k] * 1000)
            frames = [f for f in s.execute("return window.__keyProbe.frames") if origin + f["at"] < sent[-1] * 1000]
            pdf = sum(1 for f in frames if f["pdf"])
            p.settle(timeout=120)
            print("  %-24s pause between words %4d-%4d ms: frames put in while the typing went on: %d PDF, %d HTML"
                  % (name, lo, hi, pdf, len(frames) - pdf), flush=True)
            print("    %-36s %s  (%d keys)" % ("key press to frame done", spread(all_keys), len(all_keys)))
            print("    %-36s %s  (%d words)" % ("last key to results frame done", spread(word_ms), len(word_ms)), flush=True)
    p.quit()


# The list of PDFs, largest first, with the first selected.
PDF_LIST = """
activeTypes = ['pdf'];
sortField = 'size';
sortDir = 'desc';
document.getElementById('q').value = '';
doSearch();
"""


def bench_arrows(program, env, log, steps, gap_ms):
    p = Program(program, env, log)
    s = p.session
    p.settle(timeout=300)
    s.execute(PDF_LIST)
    time.sleep(1.0)
    p.settle(timeout=300)
    listed = s.execute("return rawHits.slice(0, arguments[0] + 1).map((h) => h.size);", steps)
    origin = s.execute(KEY_PROBE)
    focus_window(p)
    sent = press([("Down", gap_ms / 1000)] * steps)
    ms = key_figures(p, sent, origin, timeout=300)
    p.settle(timeout=300)
    p.quit()
    print("arrow-key walk down the PDFs, largest first (%s), a key every %d ms (%s):"
          % (", ".join("%.1f" % (n / 1e6) for n in listed) + " MB", gap_ms, load()), flush=True)
    print("  %-36s %s  (%d keys)" % ("key press to frame done", spread(ms), len(ms)), flush=True)


def key_downs(p, sent, origin, timeout=120):
    """Each key's press to its keydown in the page and to the end of the first frame after it (ms)."""
    got = wait_until(poll(lambda: (lambda k: k if len(k) >= len(sent) and all(x["frame"] is not None for x in k) else None)(
        p.session.execute("return window.__keyProbe.keys", timeout=60))), timeout, "a frame after every key")
    if len(got) != len(sent):
        raise SystemExit("%d key presses sent, %d seen by the page" % (len(sent), len(got)))
    return ([origin + k["at"] - t * 1000 for k, t in zip(got, sent)],
            [origin + k["frame"] - t * 1000 for k, t in zip(got, sent)])


LARGE_FILES = (("small text (baseline)", "nota.txt", "textochico"), ("PDF", "grande.pdf", "pdfgrande"),
               ("HTML", "grande.html", "htmlgrande"), ("Word", "grande.docx", "wordgrande"))


def make_large_folder(folder):
    """The large previews' folder, made once."""
    from big_documents import write_docx, write_html, write_pdf
    done = os.path.join(folder, ".made")
    if os.path.exists(done):
        return
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "nota.txt"), "w") as f:
        f.write("Una nota corta: textochico.\n")
    write_pdf(os.path.join(folder, "grande.pdf"), 37_000_000, "pdfgrande")
    write_html(os.path.join(folder, "grande.html"), 8 * 2**20 - 4096, "htmlgrande")
    write_docx(os.path.join(folder, "grande.docx"), 8 * 2**20 - 4096, "wordgrande")
    open(done, "w").close()


def large_run(program, data, folder):
    """The figures of one build: {(file label, 'load'|'heavy'): (keydown ms list, frame ms list)}."""
    os.makedirs(data + "/run", mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({"LOCALAPPDATA": data + "/local", "XDG_RUNTIME_DIR": data + "/run", "HOME": data, "YELTO_TEST_HOOKS": "1"})
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    log = data + "/program.log"
    ensure_index(program, env, log, folder, data)
    p = Program(program, env, log)
    s = p.session
    p.settle(timeout=300)
    rng = random.Random(11)
    out = {}
    for label, _, word in LARGE_FILES:
        # load: the word typed, then caret keys while its preview loads and is shown.
        p.settle(timeout=120)
        origin = s.execute(KEY_PROBE)
        focus_window(p)
        keys = [("ctrl+a", 0.3)] + [(ch, rng.uniform(120, 280) / 1000) for ch in word]
        keys += [("Left" if i % 2 == 0 else "Right", 1.1 if i == 0 else 0.15) for i in range(27)]
        sent = press(keys)
        down, frame = key_downs(p, sent, origin, timeout=300)
        first = len(word) + 1
        out[(label, "load")] = (down[first:], frame[first:])
        # heavy: the word typed again and again at a person's pace, each pause long enough for its preview to start.
        p.settle(timeout=120)
        origin = s.execute(KEY_PROBE)
        focus_window(p)
        keys = []
        for _ in range(4):
            keys.append(("ctrl+a", rng.uniform(1000, 1600) / 1000))
            keys += [(ch, rng.uniform(120, 280) / 1000) for ch in word]
        sent = press(keys)
        out[(label, "heavy")] = key_downs(p, sent, origin, timeout=300)
    p.settle(timeout=120)
    p.quit()
    return out


def bench_large(programs, data, log_load):
    folder = os.path.join(data, "large-docs")
    make_large_folder(folder)
    sizes = {name: os.path.getsize(os.path.join(folder, name)) for _, name, _ in LARGE_FILES}
    part = word_part(os.path.join(folder, "grande.docx"))
    results = []
    for i, program in enumerate(programs):
        results.append(large_run(program, os.path.join(data, "large-%d" % i), folder))
    print("large previews (%s): PDF %.1f MB, HTML %.1f MB, Word %.1f MB document part; key press to keydown in the "
          "page and to frame done, p95 / max (ms):" % (log_load, sizes["grande.pdf"] / 1e6, sizes["grande.html"] / 1e6,
                                                       part / 1e6), flush=True)
    head = "  %-24s %-6s" % ("file", "mode")
    for i, program in enumerate(programs):
        head += " | %-44s" % ("[%d] %s" % (i, program[-40:]))
    print(head)
    for label, _, _ in LARGE_FILES:
        for mode in ("load", "heavy"):
            line = "  %-24s %-6s" % (label, mode)
            for r in results:
                down, frame = r[(label, mode)]
                line += " | keydown %6.1f / %6.1f, frame %6.1f / %6.1f" % (pct(down, 95), max(down), pct(frame, 95), max(frame))
            print(line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "yelto-bench-window"))
    ap.add_argument("--corpus", default=os.environ.get("KEL_CORPUS", "/work/corpus"))
    ap.add_argument("--starts", type=int, default=7)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--words", default="interrupt,python,kernel,unicode,driver,memory,printf,socket,"
                                       "thread,function,device,network,buffer,string,module,lambda")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--only", default="start,roundtrip,behind,type,preview,heavy,load,arrows")
    ap.add_argument("--pdf-bound", type=int, default=64 * 2**20)
    ap.add_argument("--word-bound", type=int, default=8 * 2**20)
    ap.add_argument("--word-pauses", default="350-650,1000-1500",
                    help="pauses between words (ms), one typing run per range")
    ap.add_argument("--waits", default="built,0",
                    help="the page's waits for a pause in the typing to type with: 'built' or ms (0: none)")
    ap.add_argument("--arrow-steps", type=int, default=15)
    ap.add_argument("--arrow-ms", type=int, default=300)
    ap.add_argument("--also", default="", help="further builds for 'large', side by side with PROGRAM")
    a = ap.parse_args()
    os.makedirs(a.data + "/run", mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({"LOCALAPPDATA": a.data + "/local", "XDG_RUNTIME_DIR": a.data + "/run", "HOME": a.data,
                "YELTO_TEST_HOOKS": "1"})
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    log = a.data + "/program.log"
    only = a.only.split(",")
    if only == ["large"]:
        bench_large([a.program] + [x for x in a.also.split(",") if x], a.data, load())
        return
    corpus = os.path.abspath(a.corpus)
    docs = ensure_index(a.program, env, log, corpus, a.data)
    print("index: %s documents (%s)" % (docs, a.corpus), flush=True)
    if "start" in only:
        bench_start(a.program, env, log, a.starts)
    if "roundtrip" in only:
        bench_roundtrip(a.program, env, log, a.calls)
    if "behind" in only:
        bench_behind(a.program, env, log, corpus, a.rounds * 5)
    if "type" in only:
        bench_type(a.program, env, log, a.words.split(","), a.rounds)
    if "preview" in only:
        bench_preview(a.program, env, log, corpus, a.repeats)
    if "heavy" in only:
        pauses = [tuple(int(x) for x in r.split("-")) for r in a.word_pauses.split(",")]
        bench_heavy(a.program, env, log, corpus, a.pdf_bound, pauses, a.waits.split(","))
    if "load" in only:
        bench_load(a.program, env, log, corpus, a.repeats, a.word_bound)
    if "arrows" in only:
        bench_arrows(a.program, env, log, a.arrow_steps, a.arrow_ms)


if __name__ == "__main__":
    main()
