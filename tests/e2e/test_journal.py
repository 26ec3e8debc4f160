"""Priority prefixes on a stream that leads to the systemd journal.

systemd names the stream it connects to the journal in JOURNAL_STREAM
("device:inode"); the program then starts each line written to that stream
with its syslog priority. Here the stream is a pipe of the test's own, so
the prefixes can be read back; every other stream keeps its bytes. The
Windows build has no journal: there every stream keeps its bytes."""

import os
import subprocess
import unittest

from testbed import ECHO4_HOST, ECHO6_HOST, PROXY_VARS, BedTestCase, check_streams, pelorn_bin

NO_TOKEN = b"configuration error: HETZNER_TOKEN is not set\n"
IPV6_WARN = b"[WARN] IPv6 lookup failed: unexpected status 500 Internal Server Error: oops\n"
START = (b'[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
         b'ttl=300)\n')


def stream_id(fd: int) -> str:
    st = os.fstat(fd)
    return f"{st.st_dev}:{st.st_ino}"


# Set by tests/windows/run_e2e.py when the program is pelorn.exe under wine.
WINDOWS = os.environ.get("PELORN_E2E_PLATFORM") == "windows"


def with_priority(priority: int, text: bytes) -> bytes:
    """text as the program writes it to the journal: each line prefixed."""
    if WINDOWS:
        return text
    return b"".join(b"<%d>%s" % (priority, line) for line in text.splitlines(keepends=True))


def priority(line: bytes) -> int:
    """The syslog priority of one of the program's lines."""
    for prefix, level in ((b"[DEBUG]", 7), (b"[INFO]", 6), (b"[WARN]", 4)):
        if line.startswith(prefix):
            return level
    return 3


class JournalStreamTest(BedTestCase):
    def run_to_pipes(self, env: dict, args=(), *, journal="",
                     same_pipe: bool = False) -> tuple[int, bytes, bytes]:
        """Runs the binary with standard output and error on pipes (one pipe
        for both with same_pipe, as systemd connects them). JOURNAL_STREAM
        names the pipe of journal ("stdout" or "stderr"), is unset (""), or
        is what journal(stdout's stat, stderr's stat) gives."""
        full = {k: v for k, v in env.items() if v is not None and k not in PROXY_VARS}
        full["HTTPS_PROXY"] = f"http://127.0.0.1:{self.bed.proxy.port}"
        full["SSL_CERT_FILE"] = self.bed.trusted.ca_file
        out_r, out_w = os.pipe()
        err_r, err_w = (out_r, out_w) if same_pipe else os.pipe()
        try:
            if callable(journal):
                full["JOURNAL_STREAM"] = journal(os.fstat(out_w), os.fstat(err_w))
            elif journal:
                full["JOURNAL_STREAM"] = stream_id({"stdout": out_w, "stderr": err_w}[journal])
            proc = subprocess.Popen([pelorn_bin(), *args], env=full, stdin=subprocess.DEVNULL,
                                    stdout=out_w, stderr=err_w)
            for fd in {out_w, err_w}:
                os.close(fd)
            out_w = err_w = -1
            # The output is far below a pipe's buffer: read after the end.
            code = proc.wait(timeout=30)
            out = self._read_all(out_r)
            err = b"" if same_pipe else self._read_all(err_r)
        finally:
            for fd in {out_r, err_r, out_w, err_w} - {-1}:
                os.close(fd)
        check_streams(out, err, None)
        return code, out, err

    @staticmethod
    def _read_all(fd: int) -> bytes:
        chunks = []
        while chunk := os.read(fd, 65536):
            chunks.append(chunk)
        return b"".join(chunks)

    def test_each_line_to_the_journal_starts_with_its_priority(self):
        # A run with DEBUG, INFO and WARN lines, and one that ends with the
        # fatal line after two WARN lines: each case's lines in the order
        # of the run.
        def partial():
            self.bed.override(ECHO6_HOST, status=500, body=b"oops")
            return self.config(LOG_LEVEL="debug")

        def failing():
            self.bed.override(ECHO4_HOST, status=500, body=b"oops")
            self.bed.override(ECHO6_HOST, status=500, body=b"oops")
            return self.config(LOG_LEVEL="debug")

        partial_lines = [
            START, b"[DEBUG] Detected IPv4 203.0.113.7\n", IPV6_WARN,
            b"[INFO] Using zone example.com (id=42)\n",
            b"[INFO] Creating RRSet home.example.com type A with value 203.0.113.7 (ttl=300)\n",
            b"[INFO] A record for home.example.com set to 203.0.113.7\n"]
        failing_lines = [
            START, b"[WARN] IPv4 lookup failed: unexpected status 500 Internal Server Error: "
            b"oops\n", IPV6_WARN, b"unable to determine public IPv4 or IPv6 address\n"]
        for name, make_env, want_code, lines in (("partial", partial, 0, partial_lines),
                                                 ("failing", failing, 1, failing_lines)):
            # Priorities by line: 7 for DEBUG, 6 for INFO, 4 for WARN, 3 for
            # the fatal line, the only one without a prefix in brackets.
            plain_out = b"".join(line for line in lines if line.startswith((b"[DEBUG]", b"[INFO]")))
            plain_err = b"".join(line for line in lines
                                 if not line.startswith((b"[DEBUG]", b"[INFO]")))
            want_out = b"".join(with_priority(priority(line), line)
                                for line in plain_out.splitlines(keepends=True))
            want_err = b"".join(with_priority(priority(line), line)
                                for line in plain_err.splitlines(keepends=True))
            with self.subTest(name, journal="none"):
                self.bed.reset()
                self.assertEqual(self.run_to_pipes(make_env()), (want_code, plain_out, plain_err))
            for journal, out, err in (("stdout", want_out, plain_err),
                                      ("stderr", plain_out, want_err)):
                with self.subTest(name, journal=journal):
                    self.bed.reset()
                    self.assertEqual(self.run_to_pipes(make_env(), journal=journal),
                                     (want_code, out, err))
            with self.subTest(name, journal="both on one stream"):
                self.bed.reset()
                # Lines of both streams, in the order of the run, each with
                # its priority.
                self.assertEqual(
                    self.run_to_pipes(make_env(), journal="stdout", same_pipe=True),
                    (want_code, b"".join(with_priority(priority(line), line) for line in lines),
                     b""))

    def test_help_and_configuration_error(self):
        help_code, help_out, _ = self.run_to_pipes({}, ["--help"])
        self.assertEqual(help_code, 0)
        self.assertEqual(self.run_to_pipes({}, ["--help"], journal="stdout"),
                         (0, with_priority(6, help_out), b""))
        self.assertEqual(self.run_to_pipes({}, journal="stderr"),
                         (1, b"", with_priority(3, NO_TOKEN)))

    def test_any_other_stream_is_left_as_it_is(self):
        env = self.config(LOG_LEVEL="info")
        self.bed.override(ECHO6_HOST, status=500, body=b"oops")
        plain = self.run_to_pipes(env)
        self.assertEqual((plain[0], plain[2]), (0, IPV6_WARN))
        other_r, other_w = os.pipe()
        other = stream_id(other_w)
        cases = {
            "another pipe": lambda out, err: other,
            "stderr's device, another inode": lambda out, err: f"{err.st_dev}:{err.st_ino + 99}",
            "stderr's inode, another device": lambda out, err: f"{err.st_dev + 1}:{err.st_ino}",
            "empty": lambda out, err: "",
            "garbage": lambda out, err: "garbage",
            "a third field": lambda out, err: f"{err.st_dev}:{err.st_ino}:1",
            "a space": lambda out, err: f"{err.st_dev}: {err.st_ino}",
            "too large": lambda out, err: f"{err.st_dev}:18446744073709551616",
        }
        try:
            for name, journal in cases.items():
                with self.subTest(name):
                    self.bed.reset()
                    self.bed.override(ECHO6_HOST, status=500, body=b"oops")
                    self.assertEqual(self.run_to_pipes(env, journal=journal), plain)
        finally:
            os.close(other_r)
            os.close(other_w)

if __name__ == "__main__":
    unittest.main()
