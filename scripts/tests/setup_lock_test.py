#!/usr/bin/env python3
"""scripts/setup.sh while another package manager holds its lock: it says so and waits (bounded) rather
than fail at once. Nothing is installed: apt-config, dpkg-query, apt-get, node and npm are stand-ins on
PATH; apt's configuration (the stand-in apt-config) puts the lock files in a folder of the test, and a
stand-in package manager holds one with the lock apt and dpkg take (fcntl's record lock).

Usage: python3 setup_lock_test.py
"""
import fcntl
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "setup.sh")

# A package manager at work: holds a record lock on the file it is given until its standard input closes,
# saying "held" once it does.
HOLDER = textwrap.dedent("""\
    import fcntl, os, sys
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o640)
    fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("held", flush=True)
    sys.stdin.read()
    """)


class SetupWaitsForThePackageManager(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kel-setup-")
        root = self.tmp.name
        self.bin = os.path.join(root, "bin")
        self.calls = os.path.join(root, "apt-get.calls")
        for folder in ("bin", "dpkg", "lists", "archives"):
            os.makedirs(os.path.join(root, folder))
        stand_ins = {
            "apt-config": "echo \"STATUS='%s/dpkg/status'\"; echo \"LISTS='%s/lists/'\"; "
                          "echo \"ARCHIVES='%s/archives/'\"" % (root, root, root),
            "dpkg-query": "exit 1",  # nothing is installed: every package is missing
            "apt-get": "echo \"$(date +%%s.%%N) $*\" >> %s" % self.calls,
            "node": "exit 0",
            "npm": "exit 0",
            "sudo": "exec \"$@\"",
        }
        for name, body in stand_ins.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        self.locks = {"dpkg": os.path.join(root, "dpkg", "lock-frontend"),
                      "lists": os.path.join(root, "lists", "lock")}
        self.holder = None

    def tearDown(self):
        if self.holder is not None:
            if self.holder.poll() is None:
                self.holder.kill()
                self.holder.wait()
            self.holder.stdout.close()
        self.tmp.cleanup()

    def hold(self, lock):
        """Holds `lock` in a process of its own until release()."""
        self.holder = subprocess.Popen([sys.executable, "-c", HOLDER, lock], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.holder.stdout.readline().strip(), "held")
        with open("/proc/%d/comm" % self.holder.pid) as f:
            self.holder_name = "process %d (%s)" % (self.holder.pid, f.read().strip())

    def release(self):
        self.holder.stdin.close()
        self.holder.wait(timeout=30)
        return time.time()

    def setup_sh(self, wait):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], KEL_APT_LOCK_WAIT=str(wait))
        return subprocess.Popen(["bash", SETUP], env=env, stderr=subprocess.PIPE, text=True)

    def apt_calls(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return [line.split(" ", 1) for line in f.read().splitlines()]

    def test_it_waits_for_a_held_lock_then_installs(self):
        for which in ("dpkg", "lists"):
            with self.subTest(lock=which):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                self.hold(self.locks[which])
                run = self.setup_sh(wait=300)
                said = run.stderr.readline()  # what it says as it starts to wait
                self.assertIn("another package manager, %s, holds %s; waiting for it to finish (at most 300 s)"
                              % (self.holder_name, self.locks[which]), said)
                self.assertEqual(self.apt_calls(), [], "apt-get ran while the lock was held")
                released = self.release()
                self.assertEqual(run.wait(timeout=120), 0, said + run.stderr.read())
                run.stderr.close()
                calls = self.apt_calls()
                self.assertEqual([args.split()[2] for _, args in calls], ["update", "install"], calls)
                self.assertTrue(all(args.startswith("-o DPkg::Lock::Timeout=300 ") for _, args in calls), calls)
                self.assertGreaterEqual(float(calls[0][0]), released - 0.5)

    def test_a_lock_held_past_the_wait_fails_without_running_apt(self):
        self.hold(self.locks["dpkg"])
        run = self.setup_sh(wait=2)
        said = run.stderr.read()
        self.assertNotEqual(run.wait(timeout=120), 0)
        run.stderr.close()
        self.assertIn("waiting for it to finish (at most 2 s)", said)
        self.assertIn("%s is still held by %s after 2 s" % (self.locks["dpkg"], self.holder_name), said)
        self.assertEqual(self.apt_calls(), [])

    def test_a_wait_that_is_not_a_number_of_seconds_is_refused_before_anything_runs(self):
        self.hold(self.locks["dpkg"])
        ran = os.path.join(self.tmp.name, "ran")
        for wait in ("10s", "-1", "diez", "a[$(touch %s)]" % ran, "1e3"):
            with self.subTest(wait=wait):
                run = self.setup_sh(wait=wait)
                try:
                    said = run.communicate(timeout=120)[1]
                except subprocess.TimeoutExpired:
                    run.kill()
                    said = run.communicate()[1]
                    self.fail("it went on waiting for the lock: %r" % said[-400:])
                self.assertEqual(run.returncode, 2, said)
                self.assertIn("KEL_APT_LOCK_WAIT must be a whole number of seconds, not '%s'" % wait, said)
                self.assertFalse(os.path.exists(ran), "the variable's text was run")
                self.assertEqual(self.apt_calls(), [])

    def test_a_free_lock_or_another_kind_of_lock_does_not_wait(self):
        # flock(2) locks are not the ones apt and dpkg take, and do not stop them.
        fd = os.open(self.locks["dpkg"], os.O_RDWR | os.O_CREAT, 0o640)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            run = self.setup_sh(wait=0)
            said = run.stderr.read()
            self.assertEqual(run.wait(timeout=120), 0, said)
            run.stderr.close()
        finally:
            os.close(fd)
        self.assertNotIn("waiting", said)
        self.assertEqual(len(self.apt_calls()), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
