"""A small W3C WebDriver client for WebKitWebDriver, enough to drive the program's window.

WebKitWebDriver starts the program itself (the "webkitgtk:browserOptions" binary, with
"--automation"), in the driver's own environment; the program lets the driver's session drive its
one web view only when the test environment (YELTO_TEST_HOOKS) asks for it too.
"""
import collections
import functools
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    """A request the driver refused or could not serve; `error` is the driver's error code
    ("stale element reference", ...), None when there was none."""

    def __init__(self, message, error=None):
        super().__init__(message)
        self.error = error


def wait_until(pred, timeout, what, step=0.05):
    """Polls pred until it returns a true value (which is returned) or the time is up."""
    end = time.monotonic() + timeout
    last = None
    while True:
        last = pred()
        if last:
            return last
        if time.monotonic() > end:
            raise AssertionError("timed out after %.0f s waiting for %s (last: %r)" % (timeout, what, last))
        time.sleep(step)


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=60).stdout


def poll(read):
    """Wraps a read of the page for wait_until: a read that fails or times out counts as "not
    yet" (the page may not have loaded, or may be busy for a while); wait_until's own limit stays."""
    def attempt():
        try:
            return read()
        except (WebDriverError, TimeoutError, OSError):
            return None
    return attempt


def _free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Client:
    """Requests to a WebDriver server on this machine's port `port`, in the session `session_id`
    once there is one. Keeps the server's answers to the last requests for a failure's report."""

    def __init__(self, port, session_id=None):
        self.port = port
        self.id = session_id
        self.clicked = None  # the selector of the last click
        self.started = time.monotonic()
        # A request made again and again (a poll of the page) is one entry, with its count.
        self.calls = collections.deque(maxlen=16)

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        sent = time.monotonic()
        call = self._record(method, path, body)
        try:
            with opener.open(req, timeout=timeout) as f:
                raw = f.read()
                call["answer"] = "%d %s" % (f.status, _short(raw))
                answer = json.loads(raw or b"{}")
        except urllib.error.HTTPError as e:
            raw = e.read()
            call["answer"] = "%d %s" % (e.code, _short(raw))
            try:
                answer = json.loads(raw or b"{}")
            except ValueError:
                answer = {}
            v = answer.get("value") or {}
            raise WebDriverError("%s %s: %s: %s" % (method, path, v.get("error"), v.get("message")),
                                 v.get("error")) from None
        except (OSError, ValueError) as e:
            call["answer"] = "no answer: %r" % e
            raise
        finally:
            call["took"] = time.monotonic() - sent
        return answer.get("value")

    def _record(self, method, path, body):
        if self.id is not None:
            path = path.replace("/session/%s" % self.id, "", 1)
        what = "%s %s" % (method, path)
        if body:
            what += " " + _short(json.dumps(body).encode(), 100)
        last = self.calls[-1] if self.calls else None
        if last is not None and last["what"] == what:
            last["count"] += 1
        else:
            last = {"what": what, "count": 1}
            self.calls.append(last)
        last["at"] = time.monotonic() - self.started
        last["answer"] = "(waiting)"
        return last

    def calls_report(self):
        """The driver's answers to the last requests, oldest first."""
        lines = []
        for c in self.calls:
            times = " (x%d, last)" % c["count"] if c["count"] > 1 else ""
            lines.append("  +%.1f s%s %s\n      -> %s in %.1f s" % (c["at"], times, c["what"], c["answer"],
                                                              c.get("took", 0.0)))
        return "\n".join(lines) or "  (none)"

    def call(self, method, path, body=None, timeout=60):
        return self._call(method, "/session/%s%s" % (self.id, path), body, timeout)

    # --- page ---
    def execute(self, script, *args, timeout=60):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)}, timeout=timeout)

    def execute_async(self, script, *args, timeout=60):
        return self.call("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def find(self, css):
        return self.call("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        """The driver's click in the middle of the element the selector finds; an answer other than
        success raises. The page may put a new element in the place of the one found (a list drawn
        again as an announcement comes) before the click is made: the driver then refuses the click
        as stale, and the element now there is found and clicked, as a user's click would land on it."""
        self.clicked = css
        for attempt in range(5):
            try:
                self.call("POST", "/element/%s/click" % self.find(css))
                return
            except WebDriverError as e:
                if e.error != "stale element reference" or attempt == 4:
                    raise

    def press(self, css):
        """Presses the mouse's button on the middle of the element and holds it (release()), as a hand
        does: what the page does meanwhile happens between the press and the release."""
        self.clicked = css
        element = self.find(css)
        self._pointer([{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0},
                       {"type": "pointerDown", "button": 0}])

    def release(self):
        self._pointer([{"type": "pointerUp", "button": 0}])

    def _pointer(self, steps):
        self.call("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                    "parameters": {"pointerType": "mouse"}, "actions": steps}]})

    def clear(self, css):
        self.call("POST", "/element/%s/clear" % self.find(css))

    def type(self, css, text):
        """Key presses into a field (WebKit makes them key events of the view, as typing would)."""
        self.call("POST", "/element/%s/value" % self.find(css), {"text": text})

    def set_value(self, css, text):
        """Puts text into a text field as a paste would (an "input" event follows)."""
        self.execute("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
                     "el.dispatchEvent(new Event('input', {bubbles: true}));", css, text)



class Session(Client):
    """One WebKitWebDriver process and one session on the program it starts."""

    def __init__(self, program, env, log_path, args=()):
        super().__init__(None)
        self.program = os.path.realpath(program)
        self.log_path = log_path
        self.log = open(log_path, "ab")
        self.driver = None
        for _ in range(3):  # the free port can be taken between the check and the driver's bind
            self.port = _free_port()
            self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=env,
                                           stdout=self.log, stderr=self.log)
            if self._driver_listens():
                break
            self.driver.kill()
            self.driver.wait()
            self.driver = None
        if self.driver is None:
            raise WebDriverError("WebKitWebDriver did not start")
        # The page is one document that never navigates; its frames (previews of local files) may
        # load for long or never finish, so no command waits for a page load ("none").
        caps = {"capabilities": {"alwaysMatch": {"pageLoadStrategy": "none", "webkitgtk:browserOptions": {
            "binary": self.program, "args": ["--automation", *args]}}}}
        try:
            value = self._call("POST", "/session", caps, timeout=180)
        except Exception as e:
            # Nothing is left running for the tests after this one (a program left behind holds the
            # global hotkey), and the error says how far the program had come.
            pid = self.program_pid()
            seen = "never started" if pid is None else "running as %d, state %s" % (pid, _process_state(pid))
            if pid is not None:
                os.kill(pid, 9)
            self.close()
            raise WebDriverError("no session after %.0f s (%s); the program %s" %
                                 (time.monotonic() - self.started, e, seen)) from e
        self.id = value["sessionId"]

    def _driver_listens(self):
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if self.driver.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    # --- the program's commands, through the page's host object ---
    def invoke(self, command, args):
        """{"v": what the command answered} or {"e": its error's text}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.yeltoHost.invoke(arguments[0], arguments[1]).then((v) => done({v}), (e) => done({e: String(e)}));",
            command, args, timeout=60)

    def num_docs(self):
        """The index's document count; None while the page cannot answer yet."""
        try:
            r = self.invoke("num_docs", {})
        except Exception:  # the page may still be loading
            return None
        return r.get("v") if isinstance(r, dict) else None

    # --- the program ---
    def program_pid(self):
        """The program's process: the driver's child that runs the program's binary."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid == self.driver.pid and exe == self.program:
                return int(entry)
        return None

    def kill_and_close(self):
        """Kills the program where it stands (a test that ends early leaves nothing running), then ends the driver."""
        pid = self.program_pid()
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        self.close()

    def close(self):
        """Ends the driver (and with it its connection to the program)."""
        if self.driver is not None and self.driver.poll() is None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
        self.log.close()


def _short(raw, limit=300):
    text = " ".join(raw.decode("utf-8", "replace").split())
    return text if len(text) <= limit else text[:limit] + "…"


def _process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return "gone"
    return stat[stat.rindex(")") + 2:].split()[0]


def process_gone(pid):
    """True once pid has ended: every thread of it has exited, whether or not its parent has reaped it
    yet. (A process whose main thread has exited shows as a zombie while its other threads still run
    and hold its files, the program's lock of its data folder among them.)"""
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return True
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                stat = f.read()
        except OSError:
            continue
        if stat[stat.rindex(")") + 2:].split()[0] not in ("Z", "X"):
            return False
    return True


# What a failure's report asks the page, beside the test's own snapshot: the status line, where the focus is,
# and for the last element clicked its box, its state and which element is at its middle (what a click there hits).
PAGE_STATE = r"""
const clicked = arguments[0] ? document.querySelector(arguments[0]) : null;
let target = null;
if (clicked) {
  const r = clicked.getBoundingClientRect();
  const at = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
  target = {selector: arguments[0], text: clicked.textContent.slice(0, 80), disabled: !!clicked.disabled,
            box: [r.x, r.y, r.width, r.height].map(Math.round),
            atItsMiddle: at ? at.tagName + (at.id ? '#' + at.id : '') + (at === clicked || clicked.contains(at) ? ' (itself)' : '') : null};
}
const focus = document.activeElement;
return {
  status: (document.getElementById('status') || {}).textContent,
  visibility: document.visibilityState, hasFocus: document.hasFocus(),
  focused: focus ? focus.tagName + (focus.id ? '#' + focus.id : '') : null,
  viewport: [innerWidth, innerHeight], lastClicked: target,
};
"""


# The page's console, kept in the page from the first snapshot on (its messages reach no output of the program):
# the last messages, uncaught errors and unhandled rejections, for a failure's report. Put before a snapshot's
# body; it installs itself once per page.
CONSOLE_HOOK = r"""
if (!window.__testConsole) {
  const kept = window.__testConsole = [];
  const keep = (kind, parts) => {
    const text = parts.map((p) => { try { return typeof p === 'string' ? p : (p instanceof Error ? String(p) + (p.stack ? ' at ' + p.stack.replace(/\n/g, ' < ') : '') : JSON.stringify(p)); } catch (e) { return String(p); } }).join(' ');
    kept.push(Math.round(performance.now()) + ' ms ' + kind + ': ' + text.slice(0, 500));
    if (kept.length > 100) kept.shift();
  };
  for (const kind of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[kind].bind(console);
    console[kind] = (...parts) => { keep(kind, parts); original(...parts); };
  }
  window.addEventListener('error', (e) => keep('uncaught', [e.error || e.message]));
  window.addEventListener('unhandledrejection', (e) => keep('unhandled rejection', [e.reason]));
}
"""


def _tail(path, limit):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            return f.read().decode("utf-8", "replace")
    except OSError as e:
        return "(cannot read %s: %s)" % (path, e)


def _windows():
    """The named visible windows of this display (the window manager's frames have none), and which has the focus."""
    try:
        active = xdo("getactivewindow").strip()
        lines = []
        for wid in xdo("search", "--onlyvisible", "--name", ".").split():
            geometry = " ".join(xdo("getwindowgeometry", wid).split()[3:])
            lines.append("  %s%s %r %s" % (wid, " (focused)" if wid == active else "", xdo("getwindowname", wid).strip(),
                                           geometry))
        return "\n".join(lines) or "  (none)"
    except (OSError, subprocess.SubprocessError) as e:
        return "  (xdotool failed: %s)" % e


def failure_report(session, log_path, snapshot=None):
    """What a failing window test prints: the page's status line and snapshot, the driver's answers to the last
    requests, the program's state and output (the page's console apart), the display's windows and the load."""
    out = ["", "======== what the window showed when the test failed ========"]
    if session is None:
        out.append("no driver session at this point")
    else:
        script = ("const state = (() => {%s})(); const snap = %s; return {state, snap, console: window.__testConsole};"
                  % (PAGE_STATE, "(() => {%s})()" % snapshot if snapshot else "null"))
        try:
            page = session.execute(script, session.clicked, timeout=15)
            out.append("page: %r" % page.get("state"))
            if snapshot:
                out.append("snapshot: %r" % page.get("snap"))
            kept = page.get("console")
            out.append("page console (since the first snapshot, last 100 messages):\n%s" % (
                "(not watched: no snapshot was taken)" if kept is None else "\n".join(kept) or "(empty)"))
        except (WebDriverError, OSError, ValueError) as e:
            out.append("the page did not answer: %r" % e)
        out.append("driver, last requests (oldest first):\n" + session.calls_report())
        pid = session.program_pid() if getattr(session, "driver", None) is not None else None
        out.append("program: %s" % ("not running" if pid is None else "pid %d, state %s" % (pid, _process_state(pid))))
    if log_path:
        # The program writes no log file: what it and the driver print (the program prints little, and nothing
        # while a job runs) is all there is.
        lines = _tail(log_path, 100_000).splitlines()
        out.append("program and driver output (%s, last 80 lines):\n%s" % (log_path, "\n".join(lines[-80:]) or "(empty)"))
    out.append("display %s, windows:\n%s" % (os.environ.get("DISPLAY"), _windows()))
    out.append("load: %s" % " ".join("%.1f" % x for x in os.getloadavg()))
    out.append("======== end of report ========\n")
    return "\n".join(out)


def _reporting(fn):
    @functools.wraps(fn)
    def run(owner, *args, **kwargs):
        try:
            return fn(owner, *args, **kwargs)
        except unittest.SkipTest:
            raise
        except BaseException:
            sys.stderr.write(failure_report(owner.session, owner.log, owner.SNAPSHOT))
            sys.stderr.flush()
            raise
    return run


class WindowTestCase(unittest.TestCase):
    """A test of the program's window whose failure, in setUpClass or in a test, prints failure_report() at once,
    while the program still shows what went wrong. A test keeps its driver's session in `session` and the
    session's log file in `log`, and may give a page snapshot (the body of a function) in SNAPSHOT."""
    session = None
    log = None
    SNAPSHOT = None

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        for name, member in list(vars(cls).items()):
            if name == "setUpClass" and isinstance(member, classmethod):
                setattr(cls, name, classmethod(_reporting(member.__func__)))
            elif name.startswith("test") and callable(member):
                setattr(cls, name, _reporting(member))


class FolderWindowTest(WindowTestCase):
    """A program of its own, in its real window, over one folder it was asked to index.

    A test class names its temporary folder's prefix and its page snapshot (a script that returns
    an object, which must have "ready"), writes its files in make_files, and may prepare the page
    in before_indexing. PROGRAM is set from the command line before unittest runs.
    """
    PROGRAM = None
    PREFIX = "yelto-window-"
    SNAPSHOT = None

    @classmethod
    def make_files(cls, folder):
        raise NotImplementedError

    @classmethod
    def before_indexing(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.PREFIX)
        cls.folder = os.path.join(cls.tmp.name, "docs")
        os.makedirs(cls.folder)
        cls.make_files(cls.folder)
        env = dict(os.environ)
        env.update({"LOCALAPPDATA": cls.tmp.name + "/local", "XDG_RUNTIME_DIR": cls.tmp.name + "/run",
                    "HOME": cls.tmp.name, "YELTO_TEST_HOOKS": "1"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        cls.log = cls.tmp.name + "/program.log"
        cls.page = cls.session = Session(cls.PROGRAM, env, cls.log)
        cls.wait_for(lambda s: s["ready"], "the page to load its settings")
        cls.before_indexing()
        answer = cls.page.execute_async(
            "host.invoke('start_index', {path: arguments[0]}).then(() => arguments[1](1), (e) => arguments[1](String(e)))",
            cls.folder)
        if answer != 1:
            raise AssertionError("start_index: %r" % answer)
        wid = wait_until(lambda: xdo("search", "--onlyvisible", "--name", "^Kelvoran Search$").split(), 60, "the window")[0]
        xdo("windowactivate", "--sync", wid)

    @classmethod
    def tearDownClass(cls):
        cls.page.kill_and_close()
        cls.tmp.cleanup()

    @classmethod
    def wait_for(cls, pred, what, timeout=120):
        """Waits for the page's snapshot to satisfy pred, and returns that snapshot; on time-out says
        what the page showed last (the test's report then tells the rest)."""
        return wait_for_page(cls.page, cls.SNAPSHOT, pred, what, timeout)


def wait_for_page(session, snapshot, pred, what, timeout):
    """Waits until pred holds for the page's snapshot (a read that fails counts as "not yet"), and
    returns that snapshot; on time-out the error says what the page showed last."""
    last = {}

    def check():
        s = poll(lambda: session.execute(CONSOLE_HOOK + snapshot, timeout=20))()
        if s is None:
            return False
        last["s"] = s
        return pred(s)
    try:
        wait_until(check, timeout, what)
    except AssertionError as e:
        raise AssertionError("%s\nlast snapshot: %r" % (e, last.get("s"))) from None
    return last["s"]
