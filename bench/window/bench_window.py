#!/usr/bin/env python3
"""The program in its real window (Xvfb + openbox, driven through WebKitWebDriver):

  start      cold start to first paint: from the program's launch to the page's first contentful
             paint (the page's own paint timing, on the same clock), over several starts;
  roundtrip  a cheap command ("num_docs") called N times in a row from page script through the
             real bridge (script message, dispatcher, reply): p50 / p95 / max;
  type       search as you type over a large folder: each word typed key by key into the search
             box, from the key press of its last letter to the frame that paints its results
             (the page's 100 ms typing pause included).

The data folder (--data) is kept between runs: the first run indexes --corpus into it (the
make-corpus full set; this takes a few minutes), later runs reuse the index.

Usage: yelto-app/tests/xvfb/run-xvfb.sh python3 bench/window/bench_window.py PROGRAM
           [--data DIR] [--corpus DIR] [--starts N] [--calls N] [--words w1,w2,...]
"""
import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../yelto-app/tests/xvfb"))
from webdriver import Session, poll, process_gone, wait_until  # noqa: E402

READY = "return document.readyState === 'complete' && typeof cfgReady !== 'undefined' && cfgReady === true"

FIRST_PAINT = """
const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
       || performance.getEntriesByType('paint').find((e) => e.name === 'first-paint');
return p ? performance.timeOrigin + p.startTime : null;
"""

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

# Records the last key press in the search box and, for each change of the result counter, the
# time from that key press to the next frame (the one that paints the new results).
TYPE_PROBE = """
if (!window.__typeProbe) {
  const probe = window.__typeProbe = { key: 0, painted: [] };
  const q = document.getElementById('q');
  q.addEventListener('keydown', () => { probe.key = performance.now(); }, true);
  new MutationObserver(() => {
    const key = probe.key, text = q.value, count = document.getElementById('count').textContent;
    requestAnimationFrame(() => probe.painted.push({ text, count, ms: performance.now() - key }));
  }).observe(document.getElementById('count'), { childList: true, characterData: true, subtree: true });
}
window.__typeProbe.painted = [];
"""


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class Program:
    def __init__(self, program, env, log):
        self.launched = time.time()
        self.session = Session(program, env, log)
        wait_until(poll(lambda: self.session.execute(READY, timeout=20)), 120, "the page to load")

    def quit(self):
        pid = self.session.program_pid()
        os.kill(pid, signal.SIGHUP)
        wait_until(lambda: process_gone(pid), 60, "the program to end")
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
    ms = []
    for _ in range(starts):
        p = Program(program, env, log)
        painted = wait_until(poll(lambda: p.session.execute(FIRST_PAINT)), 30, "the first paint")
        ms.append(painted - p.launched * 1000)
        p.quit()
    print("start to first paint over %d starts: median %.0f ms, min %.0f ms, max %.0f ms"
          % (len(ms), statistics.median(ms), min(ms), max(ms)), flush=True)


def bench_roundtrip(program, env, log, calls):
    p = Program(program, env, log)
    ms = p.session.execute_async(ROUNDTRIP, calls, timeout=600)
    p.quit()
    if not isinstance(ms, list):
        raise SystemExit("round trip failed: %s" % ms)
    print("command round trip (num_docs) x%d: p50 %.2f ms, p95 %.2f ms, max %.2f ms"
          % (len(ms), pct(ms, 50), pct(ms, 95), max(ms)), flush=True)


def bench_type(program, env, log, words):
    p = Program(program, env, log)
    s = p.session
    s.execute(TYPE_PROBE)
    results = []
    for word in words:
        s.execute("window.__typeProbe.painted = [];")
        s.clear("#q")
        s.type("#q", word)
        got = wait_until(lambda: [x for x in s.execute("return window.__typeProbe.painted") if x["text"] == word],
                         30, "the results of %r" % word)
        results.append((word, got[-1]["ms"], got[-1]["count"]))
    p.quit()
    ms = [r[1] for r in results]
    for word, t, count in results:
        print("  %-14s %7.1f ms  %s" % (word, t, count))
    print("search as you type, key press to painted results over %d words: p50 %.0f ms, p95 %.0f ms, max %.0f ms"
          % (len(ms), pct(ms, 50), pct(ms, 95), max(ms)), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--data", default=os.path.join(tempfile.gettempdir(), "yelto-bench-window"))
    ap.add_argument("--corpus", default=os.environ.get("KEL_CORPUS", "/work/corpus"))
    ap.add_argument("--starts", type=int, default=7)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--words", default="interrupt,python,kernel,unicode,driver,memory,printf,socket,"
                                       "thread,function,device,network,buffer,string,module,lambda")
    ap.add_argument("--only", default="start,roundtrip,type")
    a = ap.parse_args()
    os.makedirs(a.data + "/run", mode=0o700, exist_ok=True)
    env = dict(os.environ)
    env.update({"LOCALAPPDATA": a.data + "/local", "XDG_RUNTIME_DIR": a.data + "/run", "HOME": a.data,
                "YELTO_TEST_HOOKS": "1"})
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    log = a.data + "/program.log"
    docs = ensure_index(a.program, env, log, os.path.abspath(a.corpus), a.data)
    print("index: %s documents (%s)" % (docs, a.corpus), flush=True)
    only = a.only.split(",")
    if "start" in only:
        bench_start(a.program, env, log, a.starts)
    if "roundtrip" in only:
        bench_roundtrip(a.program, env, log, a.calls)
    if "type" in only:
        bench_type(a.program, env, log, a.words.split(","))


if __name__ == "__main__":
    main()
