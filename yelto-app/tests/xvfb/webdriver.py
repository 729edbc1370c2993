"""A small W3C WebDriver client for WebKitWebDriver, enough to drive the program's window.

WebKitWebDriver starts the program itself (the "webkitgtk:browserOptions" binary, with
"--automation"), in the driver's own environment; the program lets the driver's session drive its
one web view only when the test environment (YELTO_TEST_HOOKS) asks for it too.
"""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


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


class Session:
    """One WebKitWebDriver process and one session on the program it starts."""

    def __init__(self, program, env, log_path, args=()):
        self.program = os.path.realpath(program)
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
        self.started = time.monotonic()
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

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(req, timeout=timeout) as f:
                answer = json.loads(f.read() or b"{}")
        except urllib.error.HTTPError as e:
            answer = json.loads(e.read() or b"{}")
            v = answer.get("value") or {}
            raise WebDriverError("%s %s: %s: %s" % (method, path, v.get("error"), v.get("message"))) from None
        return answer.get("value")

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
        self.call("POST", "/element/%s/click" % self.find(css))

    def clear(self, css):
        self.call("POST", "/element/%s/clear" % self.find(css))

    def type(self, css, text):
        """Key presses into a field (WebKit makes them key events of the view, as typing would)."""
        self.call("POST", "/element/%s/value" % self.find(css), {"text": text})

    def set_value(self, css, text):
        """Puts text into a text field as a paste would (an "input" event follows)."""
        self.execute("const el = document.querySelector(arguments[0]); el.value = arguments[1];"
                     "el.dispatchEvent(new Event('input', {bubbles: true}));", css, text)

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


class FolderWindowTest(unittest.TestCase):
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
        cls.page = Session(cls.PROGRAM, env, cls.log)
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
        pid = cls.page.program_pid()
        if pid is not None:
            os.kill(pid, signal.SIGKILL)
        cls.page.close()
        cls.tmp.cleanup()

    @classmethod
    def snap(cls):
        return cls.page.execute(cls.SNAPSHOT, timeout=20)

    @classmethod
    def wait_for(cls, pred, what, timeout=120):
        """Waits for the page's snapshot to satisfy pred; on time-out says what the page and the
        program showed last."""
        last = {}

        def check():
            s = poll(cls.snap)()
            if s is None:
                return False
            last["s"] = s
            return pred(s)
        try:
            wait_until(check, timeout, what)
        except AssertionError as e:
            with open(cls.log, "rb") as f:
                tail = f.read().decode("utf-8", "replace")[-3000:]
            raise AssertionError("%s\npage: %r\nprogram output:\n%s" % (e, last.get("s"), tail)) from None
        return last["s"]
