"""The test PKI: a throw-away CA and a server certificate for the three
host names, and the CA store layouts the system tools make."""

from __future__ import annotations

import atexit
import dataclasses
import os
import pathlib
import shutil
import subprocess
import tempfile
import threading
from typing import Optional

from .names import API_HOST, CERT_NAMES

SYSTEM_STORE = "/etc/ssl/certs"
SYSTEM_BUNDLE_NAME = "ca-certificates.crt"


@dataclasses.dataclass(frozen=True)
class CertSet:
    ca_file: str      # the CA certificate a client trusts
    cert_file: str    # the server certificate, SAN = CERT_NAMES
    key_file: str


def _openssl(*args: str, cwd: str) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certs(directory: str, prefix: str, ca_name: str) -> CertSet:
    """A CA and one server certificate for the host names, signed by it."""
    ca_key, ca_pem = f"{prefix}ca.key", f"{prefix}ca.pem"
    key, csr, pem = f"{prefix}server.key", f"{prefix}server.csr", f"{prefix}server.pem"
    ext = f"{prefix}server.ext"
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", ca_key, "-out", ca_pem, "-days", "3", "-subj", f"/CN={ca_name}",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", csr, "-subj", f"/CN={API_HOST}", cwd=directory)
    san = ",".join(f"DNS:{n}" for n in CERT_NAMES)
    pathlib.Path(directory, ext).write_text(
        f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
             "-out", pem, "-days", "3", "-sha256", "-extfile", ext, cwd=directory)
    return CertSet(os.path.join(directory, ca_pem), os.path.join(directory, pem),
                   os.path.join(directory, key))


_certs_lock = threading.Lock()
_certs: Optional[tuple[CertSet, CertSet]] = None


def _certs_in(directory: str, prefix: str) -> Optional[CertSet]:
    """The set make_certs left in directory, or None when a file is missing."""
    certs = CertSet(*(os.path.join(directory, f"{prefix}{name}")
                      for name in ("ca.pem", "server.pem", "server.key")))
    return certs if all(os.path.exists(f) for f in dataclasses.astuple(certs)) else None


def test_certs(directory: Optional[str] = None, *,
               reuse: bool = False) -> tuple[CertSet, CertSet]:
    """(trusted, other): made once per process and reused.

    "other" comes from an unrelated CA that the program is never told about.
    Without a directory the files live in a temp dir removed at exit. With
    reuse, the sets an earlier process left in directory are taken as they
    are (processes that share a trust store then share one CA).
    """
    global _certs
    with _certs_lock:
        if _certs is None:
            if directory is None:
                directory = tempfile.mkdtemp(prefix="pelorn-e2e-")
                atexit.register(shutil.rmtree, directory, True)
            found = (_certs_in(directory, ""), _certs_in(directory, "other-")) if reuse else ()
            if len(found) == 2 and None not in found:
                _certs = found
            else:
                _certs = (make_certs(directory, "", "pelorn test CA"),
                          make_certs(directory, "other-", "unrelated test CA"))
        return _certs


def install_test_ca(store: str, ca_file: str, name: str = "pelorn-test-ca") -> None:
    """Adds ca_file to the CA store directory store the way
    update-ca-certificates does: a link NAME.pem to the certificate, the
    hash link HASH.N to NAME.pem, and the certificate appended to the
    bundle."""
    link = f"{name}.pem"
    os.symlink(ca_file, os.path.join(store, link))
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca_file],
                            check=True, capture_output=True, text=True).stdout.strip()
    n = 0
    while os.path.lexists(os.path.join(store, f"{digest}.{n}")):
        n += 1
    os.symlink(link, os.path.join(store, f"{digest}.{n}"))
    bundle = os.path.join(store, SYSTEM_BUNDLE_NAME)
    pem = pathlib.Path(ca_file).read_bytes()
    with open(bundle, "ab") as out:
        out.write(pem if pem.endswith(b"\n") else pem + b"\n")


def hashed_dir(directory: str, *ca_files: str) -> str:
    """A directory holding copies of ca_files and their hash links, as
    openssl rehash makes them (an SSL_CERT_DIR)."""
    os.makedirs(directory, exist_ok=True)
    for i, ca in enumerate(ca_files):
        shutil.copy(ca, os.path.join(directory, f"ca{i}.pem"))
    subprocess.run(["openssl", "rehash", directory], check=True, capture_output=True)
    return directory
