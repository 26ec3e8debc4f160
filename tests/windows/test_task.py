"""pelorn-task.exe, what the Task Scheduler task runs, under wine: a program
of the GUI subsystem that reads pelorn.env from its own folder, runs
pelorn.exe from there and appends each run to pelorn.log, dated before and
with its exit status after.

Run by windows/run_e2e.py (the test bed's CA trusted in the wine prefix)
from the fixture's prefix, whose bin/ holds the build's programs (see
windows/wine-prefix); pelorn_print_env.exe stands in for pelorn.exe where a
test looks at what the program is given."""

import datetime
import os
import pathlib
import re
import shutil
import struct
import subprocess
import zoneinfo

from testbed import BedTestCase

PREFIX = pathlib.Path(os.environ["WINEPREFIX"])
BIN = PREFIX / "bin"
# Half an hour off a whole hour, west of UTC: an offset no formatting
# shortcut gets right by chance.
ZONE = "America/St_Johns"
DATE_LINE = re.compile(r"--- (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)(.*)")
MiB = 1024 * 1024


def pe_subsystem(path: pathlib.Path) -> int:
    """The Subsystem field of a PE file's optional header."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", f"{path} is no PE file"
    return struct.unpack_from("<H", data, pe + 24 + 68)[0]


class TaskRunnerTest(BedTestCase):
    def setUp(self):
        super().setUp()
        # A folder of its own per test, with a space in its path, as a
        # profile's may have.
        self.folder = PREFIX / "drive_c" / f"pelorn task {self._testMethodName}"
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)
        self.addCleanup(shutil.rmtree, self.folder, True)
        shutil.copy(BIN / "pelorn-task.exe", self.folder)
        shutil.copy(BIN / "pelorn.exe", self.folder)
        self.log = self.folder / "pelorn.log"

    def windows_path(self, name: str) -> str:
        return f"C:\\{self.folder.name}\\{name}"

    def write_env(self, text: str) -> None:
        # As Notepad saves it: CRLF line ends.
        (self.folder / "pelorn.env").write_bytes(text.replace("\n", "\r\n").encode())

    def settings(self, **extra: str) -> str:
        lines = ["# pelorn's settings", f"HETZNER_TOKEN={self.bed.token}", "HOSTNAME=home",
                 "DOMAIN=example.com", "TTL=300", "",
                 f"HTTPS_PROXY=http://127.0.0.1:{self.bed.proxy.port}"]
        lines += [f"{k}={v}" for k, v in extra.items()]
        return "\n".join(lines) + "\n"

    def run_task(self, **env: str) -> tuple[int, datetime.datetime, datetime.datetime]:
        """One run of the runner, as the Task Scheduler starts it: no
        arguments, from another folder. Gives its status and the times
        around it."""
        full = {k: os.environ[k] for k in
                ("WINE_BINARY", "WINEPREFIX", "WINEARCH", "WINEDEBUG", "WINEDLLOVERRIDES", "LC_ALL",
                 "HOME")}
        full.update(TZ=ZONE, **env)
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        proc = subprocess.run([os.environ["WINE"], str(self.folder / "pelorn-task.exe")],
                              env=full, cwd=PREFIX, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        after = datetime.datetime.now(datetime.timezone.utc)
        # No console: nothing of the run reaches the streams it was given.
        self.assertEqual((proc.stdout, proc.stderr), (b"", b""))
        return proc.returncode, before, after

    def assertDated(self, line: str, before, after, rest: str = "") -> None:
        """line is "--- DATE" and rest: the time of the run in the zone's
        local time, with the offset the zone has then."""
        m = DATE_LINE.fullmatch(line)
        self.assertIsNotNone(m, line)
        when = datetime.datetime.fromisoformat(m.group(1))
        self.assertTrue(before <= when <= after, f"{line} is not between {before} and {after}")
        self.assertEqual(when.utcoffset(), when.astimezone(zoneinfo.ZoneInfo(ZONE)).utcoffset(),
                         line)
        self.assertEqual(m.group(2), rest, line)

    def log_lines(self) -> list[str]:
        data = self.log.read_bytes()
        self.assertTrue(data.endswith(b"\n"), data)
        return data.decode().split("\n")[:-1]

    def test_is_a_program_of_the_gui_subsystem(self):
        # 2: Windows GUI, which gets no console; pelorn.exe is a console program (3).
        self.assertEqual(pe_subsystem(BIN / "pelorn-task.exe"), 2)
        self.assertEqual(pe_subsystem(BIN / "pelorn.exe"), 3)

    def test_two_runs_append_two_dated_blocks(self):
        self.bed.api.add_rrset(42, "home", "A", ["198.51.100.1"], ttl=300)
        self.write_env(self.settings(LOG_LEVEL="info"))
        # The caller's value of a setting is not the one pelorn.exe sees.
        status, before1, after1 = self.run_task(HETZNER_TOKEN="from-the-caller")
        self.assertEqual(status, 0)
        self.assertEqual(self.bed.api.rrset(42, "home", "A"),
                         {"ttl": 300, "values": ["203.0.113.7"]})
        self.assertEqual(self.bed.api.rrset(42, "home", "AAAA"),
                         {"ttl": 300, "values": ["2001:db8::7"]})

        self.write_env(self.settings(LOG_LEVEL="info", TTL="abc"))
        status, before2, after2 = self.run_task()
        self.assertEqual(status, 1)

        lines = self.log_lines()
        self.assertEqual(lines[1:], [
            '[INFO] Starting pelorn (dry-run=false, hostname="home", domain="example.com", '
            'ttl=300)',
            "[INFO] Using zone example.com (id=42)",
            "[INFO] Updating RRSet home.example.com type A to value 203.0.113.7",
            "[INFO] A record for home.example.com set to 203.0.113.7",
            "[INFO] Creating RRSet home.example.com type AAAA with value 2001:db8::7 (ttl=300)",
            "[INFO] AAAA record for home.example.com set to 2001:db8::7",
            "--- exit status 0",
            lines[8],
            'configuration error: invalid TTL: "abc"',
            "--- exit status 1",
        ])
        self.assertDated(lines[0], before1, after1)
        self.assertDated(lines[8], before2, after2)

    def test_settings_reach_the_program_as_written(self):
        shutil.copy(BIN / "pelorn_print_env.exe", self.folder / "pelorn.exe")
        token_file = self.windows_path("the token")
        self.write_env("\n".join([
            "\ufeff# a byte order mark first, as Notepad may write it",
            "HETZNER_TOKEN=",
            f"HETZNER_TOKEN_FILE={token_file}",
            "DOMAIN=bücher.example",
            "  # indented",
            "HOSTNAME=vpn   ",
            "NOT_EXPANDED=%PATH% $HOME !x! ^&|<>",
            "PRINT_ENV_STATUS=1",
            "PRINT_ENV_STATUS=3",
        ]) + "\n")
        status, before, after = self.run_task(HETZNER_TOKEN="from-the-caller",
                                              HOSTNAME="the-callers-host")
        self.assertEqual(status, 3)
        lines = self.log_lines()
        self.assertDated(lines[0], before, after)
        self.assertEqual(lines[-2:], ["on standard error", "--- exit status 3"])
        given = lines[1:-2]
        # It runs in its own folder, so that a relative path in pelorn.env
        # means one in that folder.
        self.assertEqual(given[0], f"cwd=C:\\{self.folder.name}")
        for want in (f"HETZNER_TOKEN_FILE={token_file}", "DOMAIN=bücher.example",
                     "HOSTNAME=vpn", "NOT_EXPANDED=%PATH% $HOME !x! ^&|<>",
                     "PRINT_ENV_STATUS=3"):
            self.assertIn(want, given)
        # An empty setting takes the caller's value away.
        names = [line.split("=", 1)[0].upper() for line in given[1:]]
        self.assertNotIn("HETZNER_TOKEN", names)
        self.assertEqual(names.count("HOSTNAME"), 1)
        # The rest of the environment is the runner's own.
        self.assertIn("WINEPREFIX", names)

    def test_a_run_that_cannot_start_is_one_dated_line(self):
        secret = "tok3n-on-a-line-of-its-own"
        cases = [
            ("no pelorn.env", None, "pelorn.env cannot be read (not found)"),
            ("pelorn.env is a folder", "folder", "pelorn.env cannot be read (access denied)"),
            ("a line that is no setting", f"HETZNER_TOKEN=\n{secret}\n",
             "pelorn.env line 2 is not NAME=value"),
            ("too large", "#" * (64 * 1024 + 1), "pelorn.env is larger than 64 KiB"),
        ]
        for name, env, why in cases:
            with self.subTest(name):
                env_file = self.folder / "pelorn.env"
                if env_file.is_dir():
                    env_file.rmdir()
                env_file.unlink(missing_ok=True)
                self.log.unlink(missing_ok=True)
                if env == "folder":
                    env_file.mkdir()
                elif env is not None:
                    self.write_env(env)
                status, before, after = self.run_task()
                self.assertEqual(status, 1)
                lines = self.log_lines()
                self.assertEqual(len(lines), 1, lines)
                self.assertDated(lines[0], before, after, f" {why}, exit status 1")
                self.assertNotIn(secret, lines[0])
                self.assertEqual(self.bed.requests(), [])

    def test_pelorn_exe_missing_is_one_dated_line(self):
        (self.folder / "pelorn.exe").unlink()
        self.write_env(self.settings())
        status, before, after = self.run_task()
        self.assertEqual(status, 1)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertDated(lines[0], before, after,
                         " pelorn.exe cannot be started (not found), exit status 1")

    def test_without_its_log_a_run_does_not_start(self):
        self.write_env(self.settings())
        self.log.mkdir()
        status, _, _ = self.run_task()
        self.assertEqual(status, 1)
        self.assertEqual(self.bed.requests(), [])
        self.assertEqual(list(self.log.iterdir()), [])

    def test_a_log_over_one_mebibyte_becomes_pelorn_log_1(self):
        old = self.folder / "pelorn.log.1"
        old.write_bytes(b"the oldest runs\n")
        full = b"x" * (MiB - 1) + b"\n"
        self.log.write_bytes(full)
        # Exactly 1 MiB is not over it: the run is appended.
        self.run_task()
        lines = self.log.read_bytes()
        self.assertTrue(lines.startswith(full) and len(lines) > MiB, len(lines))
        self.assertEqual(old.read_bytes(), b"the oldest runs\n")
        # Now it is: it replaces the older one, and the run starts a new log.
        grown = lines
        status, before, after = self.run_task()
        self.assertEqual(status, 1)
        self.assertEqual(old.read_bytes(), grown)
        lines = self.log_lines()
        self.assertEqual(len(lines), 1, lines)
        self.assertDated(lines[0], before, after,
                         " pelorn.env cannot be read (not found), exit status 1")
