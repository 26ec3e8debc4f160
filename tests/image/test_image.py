"""The container image archive (scripts/oci-image, `make image`): what each
platform's image holds, read from the archive itself, and the host's image
loaded and run with podman: its help and licence label, a run against the
test bed's fakes (the container on the host's network, the test CA through
a volume), one with the token as a podman secret, and the guard against the
container's generated host name.

PELORN_IMAGE names the archive; PELORN_IMAGE_ARCHS the Debian architectures
it must hold (default: all four); PELORN_STATIC_DIR the folder of the static
archives whose NOTICE each image must carry (default: dist/static). podman
runs with a configuration and a storage of the test's own, under a temporary
folder."""

import gzip
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "e2e"))

from testbed import (API_HOST, DEFAULT_IPV4, DEFAULT_IPV6, BedTestCase, create_rrset,  # noqa: E402
                     echo4_request, echo6_request, get_rrset, pelorn_version, zones_request)

# Debian architecture: (OCI platform, ELF machine, ELF class, hard float).
# armel is the ARMv5TE soft-float build that also serves ARMv6 boards.
PLATFORMS = {
    "amd64": ({"architecture": "amd64", "os": "linux"}, 62, 2, None),
    "arm64": ({"architecture": "arm64", "os": "linux", "variant": "v8"}, 183, 2, None),
    "armhf": ({"architecture": "arm", "os": "linux", "variant": "v7"}, 40, 1, True),
    "armel": ({"architecture": "arm", "os": "linux", "variant": "v6"}, 40, 1, False),
}
LAYER_FILES = ["etc", "etc/group", "etc/passwd", "etc/ssl", "etc/ssl/certs",
               "etc/ssl/certs/ca-certificates.crt", "usr", "usr/bin", "usr/bin/pelorn",
               "usr/share", "usr/share/doc", "usr/share/doc/pelorn",
               "usr/share/doc/pelorn/LICENSE", "usr/share/doc/pelorn/NOTICE"]
ROOT = pathlib.Path(__file__).resolve().parents[2]

# The licence label: every licence of what the binary holds, in SPDX terms.
LICENSES = ("MIT AND Apache-2.0 AND curl AND Zlib AND LGPL-2.1-or-later"
            " AND (LGPL-3.0-or-later OR GPL-2.0-or-later)"
            " AND GPL-3.0-or-later WITH GCC-exception-3.1")
# The licences the NOTICE names (the text before any ";"), in SPDX terms.
NOTICE_SPDX = {
    "Apache License 2.0": "Apache-2.0",
    "curl licence (MIT/X style)": "curl",
    "MIT": "MIT",
    "MIT, with an exception for compiled code": "MIT",
    "zlib licence": "Zlib",
    "LGPL 3 or later, or GPL 2 or later": "(LGPL-3.0-or-later OR GPL-2.0-or-later)",
    "LGPL 2.1 or later": "LGPL-2.1-or-later",
    "GPL 3 with the GCC Runtime Library Exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
}
EF_ARM_ABI_FLOAT_HARD = 0x400
EF_ARM_ABI_FLOAT_SOFT = 0x200

CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=20000:20000", "nproc=32768:32768"]

[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
"""


def archive_path() -> pathlib.Path:
    path = os.environ.get("PELORN_IMAGE")
    if not path:
        raise unittest.SkipTest("PELORN_IMAGE names no image archive (make image-test sets it)")
    return pathlib.Path(path)


def wanted_archs() -> list[str]:
    return os.environ.get("PELORN_IMAGE_ARCHS", " ".join(PLATFORMS)).split()


def static_notice(arch: str) -> bytes:
    """The NOTICE of the static archive of arch, which the image carries."""
    folder = pathlib.Path(os.environ.get("PELORN_STATIC_DIR", ROOT / "dist" / "static"))
    name = f"pelorn-{pelorn_version()}-linux-{arch}"
    with tarfile.open(folder / f"{name}.tar.gz") as tar:
        return tar.extractfile(f"{name}/NOTICE").read()


def notice_licences(notice: str) -> list[str]:
    """The licence of each library the NOTICE lists ("- NAME VERSION: LICENCE")."""
    listed = re.findall(r"^- .+?: ([^;\n]+)", notice.split("\n\n=====", 1)[0], re.M)
    assert listed, "the NOTICE lists no library"
    return listed


class Archive:
    """The blobs of an OCI archive, each checked against its digest."""

    def __init__(self, path: pathlib.Path):
        self.files: dict[str, bytes] = {}
        with tarfile.open(path) as tar:
            for member in tar.getmembers():
                if member.isfile():
                    self.files[member.name] = tar.extractfile(member).read()

    def json(self, name: str) -> dict:
        return json.loads(self.files[name])

    def blob(self, desc: dict) -> bytes:
        algo, hexdigest = desc["digest"].split(":")
        data = self.files[f"blobs/{algo}/{hexdigest}"]
        assert algo == "sha256" and hashlib.sha256(data).hexdigest() == hexdigest, desc
        assert len(data) == desc["size"], desc
        return data


def layer_files(layer: bytes) -> dict[str, tarfile.TarInfo]:
    with tarfile.open(fileobj=io.BytesIO(layer)) as tar:
        return {m.name: m for m in tar.getmembers()}


class ArchiveTest(unittest.TestCase):
    """Every platform's image, read from the archive."""

    maxDiff = None

    @classmethod
    def setUpClass(cls) -> None:
        cls.archive = Archive(archive_path())

    def test_one_index_of_the_platforms(self):
        self.assertEqual(self.archive.json("oci-layout"), {"imageLayoutVersion": "1.0.0"})
        top = self.archive.json("index.json")
        self.assertEqual(len(top["manifests"]), 1, top)
        entry = top["manifests"][0]
        self.assertEqual(entry["mediaType"], "application/vnd.oci.image.index.v1+json")
        self.assertEqual(entry["annotations"]["org.opencontainers.image.ref.name"],
                         f"localhost/pelorn:{pelorn_version()}")
        index = json.loads(self.archive.blob(entry))
        self.assertEqual([m["platform"] for m in index["manifests"]],
                         [PLATFORMS[a][0] for a in wanted_archs()])
        # Nothing in the archive that the index does not reach.
        reached = {"oci-layout", "index.json", self.blob_name(entry)}
        for desc in index["manifests"]:
            manifest = json.loads(self.archive.blob(desc))
            reached |= {self.blob_name(d) for d in [desc, manifest["config"], *manifest["layers"]]}
        self.assertEqual(set(self.archive.files), reached)

    @staticmethod
    def blob_name(desc: dict) -> str:
        return "blobs/" + desc["digest"].replace(":", "/")

    def test_each_image_holds_the_binary_the_bundle_and_the_user(self):
        index = json.loads(self.archive.blob(self.archive.json("index.json")["manifests"][0]))
        for arch, desc in zip(wanted_archs(), index["manifests"]):
            with self.subTest(arch):
                platform, machine, elf_class, hard_float = PLATFORMS[arch]
                manifest = json.loads(self.archive.blob(desc))
                self.assertEqual(manifest["mediaType"],
                                 "application/vnd.oci.image.manifest.v1+json")
                config = json.loads(self.archive.blob(manifest["config"]))
                self.assertEqual({k: config[k] for k in platform}, platform)
                self.assertEqual(config["config"]["Entrypoint"], ["/usr/bin/pelorn"])
                self.assertEqual(config["config"]["User"], "65532:65532")
                labels = config["config"]["Labels"]
                self.assertEqual(labels["org.opencontainers.image.version"], pelorn_version())
                self.assertEqual(labels["org.opencontainers.image.licenses"], LICENSES)
                self.assertTrue(labels["org.opencontainers.image.source"].startswith("https://"))

                self.assertEqual(len(manifest["layers"]), 1)
                layer = gzip.decompress(self.archive.blob(manifest["layers"][0]))
                self.assertEqual(config["rootfs"]["diff_ids"],
                                 ["sha256:" + hashlib.sha256(layer).hexdigest()])
                files = layer_files(layer)
                self.assertEqual(sorted(files), LAYER_FILES)
                for info in files.values():
                    self.assertEqual((info.uid, info.gid), (0, 0), info.name)
                with tarfile.open(fileobj=io.BytesIO(layer)) as tar:
                    read = {n: tar.extractfile(n).read() for n, i in files.items() if i.isfile()}
                self.assertEqual(read["etc/passwd"],
                                 b"pelorn:x:65532:65532:pelorn:/nonexistent:/nonexistent\n")
                self.assertEqual(read["etc/group"], b"pelorn:x:65532:\n")
                self.assertGreater(read["etc/ssl/certs/ca-certificates.crt"].count(
                    b"-----BEGIN CERTIFICATE-----"), 100)
                self.assertEqual(files["usr/bin/pelorn"].mode, 0o755)
                self.check_notices(arch, read, labels["org.opencontainers.image.licenses"])
                self.check_elf(read["usr/bin/pelorn"], machine, elf_class, hard_float)

    def check_notices(self, arch: str, read: dict, label: str) -> None:
        """pelorn's LICENSE and the static archive's NOTICE, and a label that
        names the licence of each library the NOTICE lists, and no other."""
        self.assertEqual(read["usr/share/doc/pelorn/LICENSE"], (ROOT / "LICENSE").read_bytes())
        notice = read["usr/share/doc/pelorn/NOTICE"]
        self.assertEqual(notice, static_notice(arch))
        self.assertTrue(notice.startswith(
            f"Libraries compiled into pelorn {pelorn_version()} (linux-{arch})\n".encode()))
        named = {"MIT"}  # pelorn's own code
        for licence in notice_licences(notice.decode()):
            self.assertIn(licence.strip(), NOTICE_SPDX, "a licence the label does not know")
            named.add(NOTICE_SPDX[licence.strip()])
        self.assertEqual(set(label.split(" AND ")), named)

    def check_elf(self, binary: bytes, machine: int, elf_class: int, hard_float) -> None:
        """A statically linked executable for the platform's processor."""
        self.assertEqual(binary[:4], b"\x7fELF")
        self.assertEqual(binary[4], elf_class)
        self.assertEqual(int.from_bytes(binary[18:20], "little"), machine)
        if hard_float is not None:
            flags = int.from_bytes(binary[36:40], "little")
            want = EF_ARM_ABI_FLOAT_HARD if hard_float else EF_ARM_ABI_FLOAT_SOFT
            self.assertEqual(flags & (EF_ARM_ABI_FLOAT_HARD | EF_ARM_ABI_FLOAT_SOFT), want,
                             hex(flags))
        # No program interpreter (PT_INTERP): nothing for the empty image to load.
        if elf_class == 2:
            phoff, phentsize, phnum = (int.from_bytes(binary[32:40], "little"),
                                       int.from_bytes(binary[54:56], "little"),
                                       int.from_bytes(binary[56:58], "little"))
        else:
            phoff, phentsize, phnum = (int.from_bytes(binary[28:32], "little"),
                                       int.from_bytes(binary[42:44], "little"),
                                       int.from_bytes(binary[44:46], "little"))
        types = [int.from_bytes(binary[phoff + i * phentsize:][:4], "little")
                 for i in range(phnum)]
        self.assertTrue(types, "no program headers")
        self.assertNotIn(3, types, "the binary names a program interpreter")


class Podman:
    """podman with a configuration and a storage of its own under directory."""

    def __init__(self, directory: str):
        conf = os.path.join(directory, "containers.conf")
        pathlib.Path(conf).write_text(CONTAINERS_CONF)
        self.env = {**os.environ, "CONTAINERS_CONF": conf}
        self.base = ["podman", "--root", os.path.join(directory, "root"),
                     "--runroot", os.path.join(directory, "runroot"),
                     "--storage-driver", "vfs", "--tmpdir", os.path.join(directory, "tmp")]

    def __call__(self, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
        return subprocess.run([*self.base, *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)


class PodmanTest(BedTestCase):
    """The host's image, loaded from the archive and run."""

    @classmethod
    def setUpClass(cls) -> None:
        archive = archive_path()
        if shutil.which("podman") is None:
            raise unittest.SkipTest("podman is not installed (scripts/install-deps image)")
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="pelorn-image-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.podman = Podman(cls.tmp)
        cls.addClassCleanup(cls.podman, "system", "reset", "--force")
        loaded = cls.podman("load", "--input", str(archive))
        if loaded.returncode != 0:
            raise AssertionError(f"podman load failed: {loaded.stderr.decode()}")
        cls.image = f"localhost/pelorn:{pelorn_version()}"
        # The CA for the container's user, which may not read the bed's folder.
        cls.ca_dir = os.path.join(cls.tmp, "ca")
        os.mkdir(cls.ca_dir, 0o755)
        shutil.copy(cls.bed.trusted.ca_file, os.path.join(cls.ca_dir, "ca.pem"))
        os.chmod(os.path.join(cls.ca_dir, "ca.pem"), 0o644)

    def run_image(self, *args: str) -> subprocess.CompletedProcess:
        return self.podman("run", "--rm", "--pull", "never", *args, timeout=60)

    def test_loads_as_the_hosts_platform_and_runs_as_its_user(self):
        info = json.loads(self.podman("image", "inspect", self.image).stdout)[0]
        self.assertEqual((info["Os"], info["Architecture"]), ("linux", "amd64"))
        self.assertEqual(info["Config"]["User"], "65532:65532")
        self.assertEqual(info["Labels"]["org.opencontainers.image.version"], pelorn_version())
        self.assertEqual(info["Labels"]["org.opencontainers.image.licenses"], LICENSES)
        result = self.run_image(self.image, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode().splitlines()[0], "Usage: pelorn [options]")
        self.assertEqual(result.stderr, b"")

    def test_run_against_the_fakes_writes_both_record_sets(self):
        # A host name the user chose, the container's host name too, is no
        # generated one.
        env = self.config(HOSTNAME="vpn")
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.bed.proxy.port}"
        env["SSL_CERT_FILE"] = "/ca/ca.pem"
        env_args = [a for k, v in env.items() for a in ("--env", f"{k}={v}")]
        result = self.run_image("--network", "host", "--hostname", "vpn",
                                "--volume", f"{self.ca_dir}:/ca:ro", *env_args, self.image)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout)
        self.assertRequests([
            echo4_request(), echo6_request(), zones_request("example.com"),
            get_rrset(42, "vpn", "A"), create_rrset(42, "vpn", "A", 300, DEFAULT_IPV4),
            get_rrset(42, "vpn", "AAAA"), create_rrset(42, "vpn", "AAAA", 300, DEFAULT_IPV6)])
        self.assertEqual(self.bed.api.rrset(42, "vpn", "A"), {"ttl": 300, "values": [DEFAULT_IPV4]})
        self.assertEqual(self.bed.api.rrset(42, "vpn", "AAAA"),
                         {"ttl": 300, "values": [DEFAULT_IPV6]})

    def test_a_podman_secret_as_the_token_file_writes_both_record_sets(self):
        # The token never in the container's environment: a secret podman
        # mounts under /run/secrets, named by HETZNER_TOKEN_FILE.
        token_file = os.path.join(self.tmp, "token")
        pathlib.Path(token_file).write_text(f"{self.bed.token}\n")
        created = self.podman("secret", "create", "pelorn-token", token_file)
        self.assertEqual(created.returncode, 0, created.stderr)
        self.addCleanup(self.podman, "secret", "rm", "pelorn-token")
        env = self.config(HOSTNAME="vpn", HETZNER_TOKEN=None,
                          HETZNER_TOKEN_FILE="/run/secrets/pelorn-token")
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.bed.proxy.port}"
        env["SSL_CERT_FILE"] = "/ca/ca.pem"
        env_args = [a for k, v in env.items() for a in ("--env", f"{k}={v}")]
        result = self.run_image("--network", "host", "--hostname", "vpn",
                                "--secret", "pelorn-token",
                                "--volume", f"{self.ca_dir}:/ca:ro", *env_args, self.image)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stdout)
        self.assertEqual(self.bed.api.rrset(42, "vpn", "A"), {"ttl": 300, "values": [DEFAULT_IPV4]})
        self.assertEqual(self.bed.api.rrset(42, "vpn", "AAAA"),
                         {"ttl": 300, "values": [DEFAULT_IPV6]})
        for r in self.bed.requests():
            if r.host == API_HOST:
                self.assertEqual(r.header_values("Authorization"), [f"Bearer {self.bed.token}"])

    def test_hostname_left_to_the_runtime_is_refused(self):
        env = self.config(HOSTNAME=None)
        env_args = [a for k, v in env.items() for a in ("--env", f"{k}={v}")]
        result = self.run_image("--network", "none", *env_args, self.image)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"")
        err = result.stderr.decode()
        self.assertRegex(err, r'^configuration error: HOSTNAME is the container\'s generated '
                              r'host name "[0-9a-f]{12}": set HOSTNAME to the name to update\n$')
        self.assertRequests([])


if __name__ == "__main__":
    unittest.main()
