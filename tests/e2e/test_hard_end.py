"""The hard end of a run: whatever blocks it (a stream nobody reads, a CA
file that is a FIFO, a library call), the process ends by itself with
status 1 at most about 2 s after the run deadline, 12 s after its start
for --help, writing one line to standard error where that cannot block."""

import os
import subprocess
import tempfile
import threading
import time
import unittest

from testbed import BedTestCase, check_streams, pelorn_bin

LINE = b"run took too long: stopped\n"
# The watchdog ends a run 12 s after its start (10 s of run deadline and 2
# s for the failure lines); the process needs a moment to start and end.
EARLIEST, LATEST = 11.5, 14.5


def full_pipe() -> tuple[int, int]:
    """A pipe nobody reads whose buffer is full: a write to it blocks."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    for size in (65536, 4096, 1):
        try:
            while True:
                os.write(write_end, b"x" * size)
        except BlockingIOError:
            pass
    os.set_blocking(write_end, True)
    return read_end, write_end


class BlockedRun(BedTestCase):
    """Runs of the program that something holds up."""

    def run_blocked(self, cases: list[tuple]) -> None:
        """Runs every case at once (each takes some 12 s):
        (name, arguments, variables, stdout, stderr, the stderr wanted or
        None when it is a full pipe)."""
        results = {}

        def run(name, args, env, stdout, stderr):
            start = time.monotonic()
            proc = subprocess.Popen([pelorn_bin(), *args], env=env, stdin=subprocess.DEVNULL,
                                    stdout=stdout, stderr=stderr)
            try:
                _, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.communicate()
                err = b"(still running after 30 s)"
            results[name] = (proc.returncode, err, time.monotonic() - start)

        threads = [threading.Thread(target=run, args=c[:5]) for c in cases]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, _, _, _, _, want_err in cases:
            with self.subTest(name):
                code, err, elapsed = results[name]
                self.assertEqual(code, 1, err)
                self.assertGreater(elapsed, EARLIEST)
                self.assertLess(elapsed, LATEST)
                if want_err is not None:
                    self.assertEqual(err, want_err)
                    check_streams(None, err, None)

    def env(self, **changes) -> dict:
        env = self.config(**changes)
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.bed.proxy.port}"
        env["SSL_CERT_FILE"] = self.bed.trusted.ca_file
        return env



class BlockedStreamTest(BlockedRun):
    def test_blocked_streams(self):
        pipes = [full_pipe() for _ in range(3)]
        self.addCleanup(lambda: [os.close(fd) for p in pipes for fd in p])
        (_, out1), (_, out2), (_, out3) = pipes
        self.run_blocked([
            ("standard output a full pipe", (), self.env(LOG_LEVEL="info"), out1,
             subprocess.PIPE, LINE),
            ("both streams one full pipe", (), self.env(LOG_LEVEL="info"), out2, out2, None),
            ("--help, standard output a full pipe", ("--help",), {}, out3, subprocess.PIPE, LINE),
        ])


class BlockedCAFileTest(BlockedRun):
    """A CA file that OpenSSL opens during the handshake is a FIFO nobody
    writes to: the TLS library blocks where no request timeout reaches."""

    def test_fifo_in_the_ca_directory(self):
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in",
                                 self.bed.trusted.ca_file],
                                check=True, capture_output=True, text=True).stdout.strip()
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        os.mkfifo(os.path.join(tmp.name, f"{digest}.0"))
        env = self.env(SSL_CERT_DIR=tmp.name)
        env["SSL_CERT_FILE"] = self.bed.other.ca_file
        self.run_blocked([("a FIFO as the CA's hash link", (), env, subprocess.DEVNULL,
                           subprocess.PIPE, LINE)])


del BlockedRun  # a base, with no tests of its own


if __name__ == "__main__":
    unittest.main()
