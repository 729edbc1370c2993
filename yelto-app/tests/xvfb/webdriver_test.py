#!/usr/bin/env python3
"""The window tests' WebDriver client against a stand-in driver (no X server, no program): a click
the driver refuses as stale finds the element again, other refusals fail at once with the driver's
error, and a failing test prints what the driver answered and what the program wrote.

Usage: python3 webdriver_test.py
"""
import contextlib
import http.server
import io
import json
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import ELEMENT, Client, WebDriverError, WindowTestCase  # noqa: E402


class StandInDriver:
    """Answers element look-ups with a new element each time, and each click with the next answer of
    `clicks` (an HTTP status and the error code, or None for success); records the paths asked."""

    def __init__(self, clicks):
        self.clicks = list(clicks)
        self.paths = []
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                driver.paths.append(self.path)
                if self.path.endswith("/element"):
                    self.answer(200, {ELEMENT: "node-%d" % len(driver.paths)})
                elif self.path.endswith("/click") and driver.clicks:
                    status, error = driver.clicks.pop(0)
                    self.answer(status, {"error": error, "message": "said by the stand-in"} if error else None)
                else:
                    self.answer(200, {"polled": True})

            def answer(self, status, value):
                body = json.dumps({"value": value}).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.client = Client(self.server.server_address[1], "s1")

    def close(self):
        self.server.shutdown()
        self.server.server_close()


STALE = (404, "stale element reference")


class Click(unittest.TestCase):
    def driver(self, clicks):
        d = StandInDriver(clicks)
        self.addCleanup(d.close)
        return d

    def test_a_click_refused_as_stale_finds_the_element_again(self):
        for stale_answers in (1, 4):
            with self.subTest(stale_answers=stale_answers):
                d = self.driver([STALE] * stale_answers + [(200, None)])
                d.client.click("#rm")
                clicked = [p for p in d.paths if p.endswith("/click")]
                self.assertEqual(len(clicked), stale_answers + 1)
                # Each click goes to the element found just before it, never to the stale one again.
                self.assertEqual(len(set(clicked)), len(clicked))
                self.assertEqual(d.paths[-2], "/session/s1/element")

    def test_other_refusals_fail_at_once_with_the_drivers_error(self):
        cases = [(STALE[0], STALE[1], 5),  # stale every time: given up after a few finds
                 (400, "element click intercepted", 1),
                 (400, "element not interactable", 1),
                 (500, "unknown error", 1)]
        for status, error, tries in cases:
            with self.subTest(error=error):
                d = self.driver([(status, error)] * 6)
                with self.assertRaises(WebDriverError) as caught:
                    d.client.click("#cancelBtn")
                self.assertEqual(caught.exception.error, error)
                self.assertEqual(len([p for p in d.paths if p.endswith("/click")]), tries)

    def test_the_report_of_requests_shows_each_answer_and_counts_polls(self):
        d = self.driver([(200, None)])
        for _ in range(3):
            d.client.execute("return 1;")
        d.client.click("#pauseBtn")
        report = d.client.calls_report()
        self.assertIn("(x3, last) POST /execute/sync", report)
        self.assertIn('-> 200 {"value": {"polled": true}}', report)
        self.assertRegex(report, r'POST /element/node-\d+/click\n\s+-> 200 \{"value": null\}')
        self.assertNotIn("/session/s1", report)


class FailureReport(unittest.TestCase):
    def test_a_failing_window_test_prints_the_report_and_still_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "program.log")
            with open(log, "w") as f:
                f.write("".join("line %d\n" % i for i in range(200)) + "the program's last words\n")

            class Failing(WindowTestCase):
                def test_fails(self):
                    self.fail("the cancel to be taken")

            Failing.log = log
            err = io.StringIO()
            result = unittest.TestResult()
            with contextlib.redirect_stderr(err):
                Failing("test_fails").run(result)
        self.assertEqual(len(result.failures), 1)
        self.assertIn("the cancel to be taken", result.failures[0][1])
        printed = err.getvalue()
        self.assertIn("what the window showed when the test failed", printed)
        self.assertIn("no driver session", printed)
        self.assertIn("the program's last words", printed)
        self.assertNotIn("line 100\n", printed)  # the log's tail, not all of it
        self.assertIn("load:", printed)

    def test_a_passing_window_test_prints_nothing(self):
        class Passing(WindowTestCase):
            def test_passes(self):
                pass

        err = io.StringIO()
        result = unittest.TestResult()
        with contextlib.redirect_stderr(err):
            Passing("test_passes").run(result)
        self.assertTrue(result.wasSuccessful())
        self.assertEqual(err.getvalue(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
