# Front door. Each target installs what is missing first.
PRESET ?= dev
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Nested makes (and a generator's own) print no "Entering directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: deps configure build test demo asan clean fuzz fuzz-build package package-check bench windows windows-test \
	arm64 armhf arm64-test armhf-test

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

asan:
	@$(MAKE) test PRESET=asan

demo: build
	@scripts/demo build/$(PRESET)/pelorn

clean:
	rm -rf build

FUZZ_SECONDS ?= 60
fuzz-build:
	@scripts/install-deps fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	@scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

# The Debian package for SUITE (PELORN_SUITES of scripts/lib.sh) and ARCH (amd64, arm64,
# armhf), built in a minimal tree of that release with its libraries:
# dist/SUITE/pelorn_<package version>_ARCH.deb. Default: this machine's
# release and architecture. `make packages` builds all six (side by side
# with -j); package-check builds one and checks it: lintian, hardening, an
# installation with apt in a tree of its release and architecture, the
# record-set runs of the installed program (scripts/check-package).
SUITE ?=
ARCH ?=
DEB_SUITES := $(shell scripts/lib.sh var PELORN_SUITES)
DEB_ARCHS := amd64 arm64 armhf
DEB_BUILDS := $(foreach s,$(DEB_SUITES),$(foreach a,$(DEB_ARCHS),$(s)-$(a)))
.PHONY: packages $(addprefix package-,$(DEB_BUILDS)) release release-check

package:
	@PELORN_DEB_SUITE=$(SUITE) PELORN_DEB_ARCH=$(ARCH) scripts/build-package >/dev/null

package-check:
	@PELORN_DEB_SUITE=$(SUITE) PELORN_DEB_ARCH=$(ARCH) scripts/check-package

packages: $(addprefix package-,$(DEB_BUILDS))

$(addprefix package-,$(DEB_BUILDS)): package-%:
	@scripts/build-package $(subst -, ,$*) >/dev/null

# The signed apt repository dist/apt/ (reprepro): the six packages, each in
# the suite of its release, signed with the armored secret key in the file
# PELORN_SIGNING_KEY (required), with the public key pelorn.asc and the
# deb822 entry pelorn.sources (URIs: PELORN_REPO_URL) beside them; a newer
# version replaces the one published before (scripts/repo). repo-test
# installs and upgrades pelorn from a repository signed with a throw-away
# key, served on loopback, in a minimal tree of each release and of each
# architecture of REPO_ARCHS (amd64, arm64, armhf; the arm ones under qemu),
# and has apt refuse one tampered with and one signed by another key.
REPO_ARCHS ?= amd64
.PHONY: repo repo-test
repo:
	@scripts/repo >/dev/null

repo-test:
	@scripts/repo-test $(REPO_ARCHS)

# Every release file into dist/: dist/SUITE/ the six packages, dist/apt/
# their repository when PELORN_SIGNING_KEY is set, dist/windows/ the zip,
# and what the static builds and the container image add; each folder but
# dist/apt/ with a SHA256SUMS, checked by sha256sum -c.
release:
	@scripts/release

# What CI leaves out for time: all six packages checked as package-check
# does (the arm ones under qemu), that they build to the same bytes again,
# that the trixie build of a version upgrades the bookworm one, and the apt
# repository of the arm ones (repo-test, under qemu).
release-check:
	@scripts/release-check

# A clean clone of the committed HEAD on a fresh machine: in a minimal tree
# of the oldest release, install-deps of every group, every command the
# targets and CI's stages call, armel's package lists, a foreign-architecture
# tree, make demo and make test (root; scripts/fresh-check). Part of
# release-check.
.PHONY: fresh-check
fresh-check:
	@scripts/fresh-check

# The trixie amd64 package booted under systemd-nspawn, with the fakes
# inside (root; tests/systemd). It builds the package first, unless
# SYSTEMD_DEB names one already built; systemd-tree makes (once, cached) the
# tree it boots.
SYSTEMD_DEB ?=
.PHONY: systemd-test systemd-tree
systemd-tree:
	@cd tests/systemd && /usr/bin/python3 -c 'import test_booted; print(test_booted.tree())'

systemd-test:
	@deb="$(SYSTEMD_DEB)"; [ -n "$$deb" ] || deb=$$(scripts/build-package trixie amd64) && \
	deb=$$(realpath -e "$$deb") && cd tests/systemd && \
	PELORN_REQUIRE_BOOTED=1 PELORN_DEB="$$deb" /usr/bin/python3 -m unittest -v test_booted

# pelorn.exe for 64-bit Windows, cross-built with mingw-w64; its tests run
# under wine.
windows:
	@scripts/install-deps windows
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

windows-test: windows
	@scripts/test-windows

# The Windows release zip (pelorn.exe, the task's runner pelorn-task.exe,
# pelorn.env, pelorn.cmd, the two Task Scheduler tasks, a README), and its
# check: built twice to the same bytes, run under wine.
.PHONY: windows-release windows-release-check
windows-release:
	@scripts/windows-release >/dev/null

windows-release-check:
	@scripts/check-windows-release

# pelorn for 64-bit and 32-bit ARM Linux, cross-built with Debian's g++
# against the target's multiarch libraries. The tests run on this machine
# with only the program (and the unit suite) under qemu-user; E2E_MODULES
# chooses the end-to-end modules, as for windows-test (default: all).
E2E_MODULES ?=
empty :=
space := $(empty) $(empty)
cross_tests = $(if $(strip $(E2E_MODULES)),-R '^(unit|e2e\.($(subst $(space),|,$(strip $(E2E_MODULES)))))$$')

arm64 armhf:
	@scripts/install-deps $@
	@cmake --preset $@ >/dev/null
	@cmake --build --preset $@ -j $(JOBS)

arm64-test armhf-test: %-test: %
	@ctest --preset $* $(cross_tests)

# The fully static pelorn for ARCH (amd64, arm64, armhf or armel; default:
# this machine's), with libcurl built from Debian's curl source and cached
# under $PELORN_CACHE/curl/ (scripts/lib.sh): dist/static/pelorn-<version>-linux-<arch>
# and its .tar.gz with LICENSE, NOTICE and README.txt. static-test runs
# every test against it (the foreign ones under qemu-user, armel as an
# ARMv6 ARM1176); E2E_MODULES chooses the end-to-end modules.
STATIC_ARCHS := amd64 arm64 armhf armel
static_arch = $(or $(ARCH),$(shell dpkg --print-architecture))
# static-check: all four with every test, and the amd64 one built again to
# the same bytes (part of the release checks; CI runs the amd64 one).
.PHONY: static static-all static-test static-check
static:
	@scripts/build-static $(static_arch)

static-all:
	@set -e; for arch in $(STATIC_ARCHS); do scripts/build-static $$arch; done

static-test: static
	@ctest --preset static-$(static_arch) $(cross_tests)

static-check:
	@scripts/check-static

# The container image, dist/image/pelorn-<version>.oci.tar: one OCI archive
# of an image per platform (linux/amd64, arm64, arm/v7, arm/v6), each the
# static binary of make static, Debian's CA bundle and a non-root user.
# image-test makes it twice to the same bytes, reads every platform's image
# and runs this machine's with podman; IMAGE_ARCHS=amd64 makes and tests an
# archive of that one platform (CI).
IMAGE_ARCHS ?= amd64 arm64 armhf armel
.PHONY: image image-test image-static
image-static:
	@for arch in $(IMAGE_ARCHS); do $(MAKE) static ARCH=$$arch >/dev/null || exit 1; done

image: image-static
	@scripts/image $(IMAGE_ARCHS) >/dev/null

image-test: image-static
	@scripts/install-deps image
	@scripts/check-image $(IMAGE_ARCHS)

# The cost of one run against local fake peers, next to curl + jq and a
# minimal libcurl program, the static amd64 binary beside the dynamic one;
# bench/README.md explains the table.
BENCH_ARGS ?=
bench_version = $(shell scripts/lib.sh var PELORN_VERSION)
bench:
	@scripts/install-deps bench
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target pelorn
	@$(MAKE) static ARCH=amd64 >/dev/null
	@python3 bench/bench.py --pelorn build/release/pelorn \
	  --static dist/static/pelorn-$(bench_version)-linux-amd64 $(BENCH_ARGS)

# The seeded soak (tests/e2e/testbed/soak.py): RUNS consecutive runs of
# the program (PELORN_BIN, else this preset's build) against the fakes, with
# faults and record sets drawn from SEED (default: a new one, shown), in
# SOAK_JOBS streams side by side (default 4), stream j with seed SEED+j. A
# violation names the seed and run that show it again.
RUNS ?= 300
SEED ?=
.PHONY: soak
soak: $(if $(PELORN_BIN),,build)
	@cd tests/e2e && PELORN_BIN=$(or $(PELORN_BIN),$(CURDIR)/build/$(PRESET)/pelorn) \
	  /usr/bin/python3 -m testbed soak --runs $(RUNS) $(if $(SEED),--seed $(SEED))

# The C++ sources in the one style .clang-format describes, for Debian's
# clang-format-16 (other versions format differently).
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/unit/*.cpp' 'tests/unit/*.h' \
	'tests/windows/*.cpp' 'tests/windows/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.c' 'bench/*.cpp')
.PHONY: format format-check
format:
	@scripts/install-deps format
	@clang-format-16 -i $(FORMAT_FILES)

format-check:
	@scripts/install-deps format
	@clang-format-16 --dry-run --Werror $(FORMAT_FILES)
