"""The token from a file: HETZNER_TOKEN_FILE, else the systemd credential
hetzner-token in $CREDENTIALS_DIRECTORY; read bounded, never blocking, and
kept as secret as the variable's."""

import os
import pathlib
import shutil
import tempfile
import unittest

from testbed import (API_HOST, BedTestCase, api_error, create_rrset, echo4_request,
                     echo6_request, get_rrset, zones_request)

TOKEN = "file-token-8c41d2e9b7"
FIRST_RUN = [echo4_request(), echo6_request(), zones_request("example.com"),
             get_rrset(42, "home", "A"), create_rrset(42, "home", "A", 300, "203.0.113.7"),
             get_rrset(42, "home", "AAAA"),
             create_rrset(42, "home", "AAAA", 300, "2001:db8::7")]
NOT_SET = "HETZNER_TOKEN is not set"


class TokenBedTestCase(BedTestCase):
    """The API's token is TOKEN, and each test has a directory of its own."""

    def setUp(self):
        super().setUp()
        self.bed.api.token = TOKEN
        self.dir = tempfile.mkdtemp(prefix="pelorn-token-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def file(self, name: str, content: bytes) -> str:
        path = os.path.join(self.dir, name)
        pathlib.Path(path).write_bytes(content)
        return path

    def assertRefusedBecause(self, path: str, why: str):
        """HETZNER_TOKEN_FILE=path is refused for this reason, the path
        quoted as other outside text, the content never shown."""
        shown = path.replace("\\", "\\\\").replace("\x1b", "\\x1b")
        self.assertRefusedConfiguration(dict(HETZNER_TOKEN=None, HETZNER_TOKEN_FILE=path),
                                        f'reading HETZNER_TOKEN_FILE "{shown}": {why}')

    def assertWritesRecords(self, env: dict):
        self.bed.reset()
        self.bed.api.token = TOKEN
        result = self.run_pelorn(env)
        self.assertRun(result, 0, out=b"", err=b"")
        self.assertRequests(FIRST_RUN)
        for r in self.bed.requests():
            if r.host == API_HOST:
                self.assertEqual(r.header_values("Authorization"), [f"Bearer {TOKEN}"])


class TokenFileTest(TokenBedTestCase):
    def test_a_token_file_updates_the_records(self):
        path = self.file("token", f"{TOKEN}\n".encode())
        self.assertWritesRecords(self.config(HETZNER_TOKEN=None, HETZNER_TOKEN_FILE=path))
        # A blank variable counts as unset.
        self.assertWritesRecords(self.config(HETZNER_TOKEN=" ", HETZNER_TOKEN_FILE=f" {path} "))

    def test_every_bad_file_is_a_configuration_error(self):
        cases = [
            ("missing", os.path.join(self.dir, "missing"), "no such file"),
            ("below a file", os.path.join(self.file("f", b"x"), "x"), "no such file"),
            ("a directory", self.dir, "not a regular file"),
            ("larger than 4 KiB", self.file("large", b"k" * 4097), "larger than 4 KiB"),
            ("empty", self.file("empty", b""), "holds no token"),
            ("white space only", self.file("blank", b" \n\t\r\n\xe2\x80\x83"), "holds no token"),
            ("a name outside ASCII", self.file("t\u00f6ken", b"\n"), "holds no token"),
        ]
        for name, path, why in cases:
            with self.subTest(name):
                self.assertRefusedBecause(path, why)
        self.assertRefusedConfiguration(
            dict(HETZNER_TOKEN_FILE=self.file("t", TOKEN.encode())),
            "HETZNER_TOKEN and HETZNER_TOKEN_FILE are both set")

    def test_a_token_from_a_file_is_hidden_in_what_a_peer_echoes(self):
        path = self.file("token", f"{TOKEN}\n".encode())
        self.bed.override(API_HOST, "GET", "/v1/zones",
                          ans=api_error(401, "unauthorized", f"token {TOKEN} is invalid"))
        result = self.run_pelorn(self.config(HETZNER_TOKEN=None, HETZNER_TOKEN_FILE=path,
                                             LOG_LEVEL="debug"))
        self.assertEqual(result.code, 1)
        self.assertIn(b"token [token] is invalid", result.err)
        for stream in (result.out, result.err):
            self.assertNotIn(TOKEN[-10:].encode(), stream)


class UnixFileTest(TokenBedTestCase):
    """What only a Unix file system holds."""

    def test_what_is_no_file_is_refused_at_once(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        dangling = os.path.join(self.dir, "dangling")
        os.symlink(os.path.join(self.dir, "gone"), dangling)
        # A FIFO nobody writes to would hold the run: it is never opened.
        for name, path, why in (("a FIFO", fifo, "not a regular file"),
                                ("a dangling link", dangling, "no such file"),
                                ("a control character in the name",
                                 self.file("odd\x1b[2J", b""), "holds no token")):
            with self.subTest(name):
                self.assertRefusedBecause(path, why)


class SystemdCredentialTest(TokenBedTestCase):
    """The credential a unit's LoadCredential= or LoadCredentialEncrypted=
    hands over, as systemd does: a file in the directory it names."""

    def test_a_systemd_credential_stands_in_for_both(self):
        creds = os.path.join(self.dir, "credentials")
        os.mkdir(creds)
        pathlib.Path(creds, "hetzner-token").write_text(f"  {TOKEN}\r\n")
        self.assertWritesRecords(self.config(HETZNER_TOKEN=None, CREDENTIALS_DIRECTORY=creds))
        # The variable and the file come first: a credential that could not be
        # read is not even looked at.
        os.remove(os.path.join(creds, "hetzner-token"))
        os.mkfifo(os.path.join(creds, "hetzner-token"))
        self.assertWritesRecords(self.config(HETZNER_TOKEN=TOKEN, CREDENTIALS_DIRECTORY=creds))
        path = self.file("token", TOKEN.encode())
        self.assertWritesRecords(self.config(HETZNER_TOKEN=None, HETZNER_TOKEN_FILE=path,
                                             CREDENTIALS_DIRECTORY=creds))

    def test_a_bad_credential_is_a_configuration_error(self):
        creds = os.path.join(self.dir, "credentials")
        os.mkdir(creds)
        # A directory without the credential is no token at all.
        self.assertRefusedConfiguration(dict(HETZNER_TOKEN=None, CREDENTIALS_DIRECTORY=creds),
                                        NOT_SET)
        path = os.path.join(creds, "hetzner-token")
        os.mkfifo(path)
        self.assertRefusedConfiguration(
            dict(HETZNER_TOKEN=None, CREDENTIALS_DIRECTORY=creds),
            f'reading the systemd credential "{path}": not a regular file')


if __name__ == "__main__":
    unittest.main()
