#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A plain configure, build, install and package, as a distribution runs
them, on a machine that has none of the test tools: inside a private mount
namespace whose /usr hides GoogleTest, clang, mingw-w64 and Wine behind
overlay whiteouts, with CI=true set as hosted CI services set it, and with a
distribution's CXXFLAGS, LDFLAGS and build type. The binary must be dynamic,
on the system's C library, unstripped, built with those flags, and the same
whether musl is installed or not; `cmake --install` installs nothing
Debian's; `cpack -G DEB` makes a package that lintian passes. A configure
with -DBUILD_TESTING=OFF registers no test.

Usage: plain_build.py SOURCE_DIR VERSION
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from pinpeek_harness import mount, open_failed_line, require, run_unittests

SOURCE_DIR = None
VERSION = None

TEST_TOOLS = ["/usr/src/googletest", "/usr/include/gtest", "/usr/include/gmock",
              "/usr/lib/*/cmake/GTest", "/usr/lib/*/libgtest*", "/usr/lib/*/libgmock*",
              "/usr/lib/*/pkgconfig/gtest*", "/usr/lib/*/pkgconfig/gmock*",
              "/usr/bin/clang*", "/usr/bin/*-w64-mingw32-*", "/usr/*-w64-mingw32",
              "/usr/bin/wine*"]
MUSL = ["/usr/bin/musl-gcc", "/usr/lib/*-linux-musl*", "/usr/include/*-linux-musl*"]

# What a distribution's build passes (dpkg-buildflags gives the like).
# The compiler records its code-generation switches (not -D) in the binary.
FLAG_MARK = "-fstack-protector-strong"
DISTRIBUTION_ENV = {"CXXFLAGS": "-frecord-gcc-switches -fno-omit-frame-pointer " + FLAG_MARK,
                    "LDFLAGS": "-Wl,-z,now"}
DISTRIBUTION_OPTIONS = ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]


def hide_under_usr(patterns, scratch):
    """Covers /usr, in this namespace, with an overlay whose upper layer
    holds a whiteout for every path that matches."""
    mount("tmpfs", scratch, "tmpfs", 0)
    upper, work = os.path.join(scratch, "upper"), os.path.join(scratch, "work")
    os.mkdir(upper)
    os.mkdir(work)
    for path in sorted({p for pattern in patterns for p in glob.glob(pattern)}):
        whiteout = os.path.join(upper, os.path.relpath(path, "/usr"))
        os.makedirs(os.path.dirname(whiteout), exist_ok=True)
        os.mknod(whiteout, 0o600 | 0o020000, os.makedev(0, 0))
    mount("overlay", "/usr", "overlay", 0,
          "lowerdir=/usr,upperdir=%s,workdir=%s" % (upper, work))


def inside(source_dir, build_dir, layers, hidden, options, package):
    """In the namespace: hide, check that it is hidden, then configure and
    build (and install and package, where asked) as a distribution does."""
    hide_under_usr(hidden, layers)
    for tool in ("clang++", "i686-w64-mingw32-g++-win32", "wine"):
        if shutil.which(tool):
            sys.exit("still in sight: %s" % tool)
    if os.path.exists("/usr/src/googletest"):
        sys.exit("still in sight: /usr/src/googletest")
    steps = [["cmake", "-S", source_dir, "-B", build_dir] + options,
             ["cmake", "--build", build_dir]]
    if package:
        steps += [["cmake", "--install", build_dir],
                  ["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                   "-B", build_dir]]
    for step in steps:
        env = dict(os.environ)
        if step[:2] == ["cmake", "--install"]:
            env["DESTDIR"] = os.path.join(build_dir, "destdir")
        done = subprocess.run(step, cwd=build_dir if step[0] == "cpack" else None, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print(done.stdout)
        print(done.stderr)
        if done.returncode != 0:
            print("STEP FAILED: %s" % " ".join(step))
            sys.exit(1)


def readelf(*arguments):
    return subprocess.run(["readelf", "--wide"] + list(arguments), capture_output=True,
                          text=True, check=True).stdout


class PlainBuild(unittest.TestCase):
    def setUp(self):
        require(os.geteuid() == 0, "overlay whiteouts over /usr need root")
        require(shutil.which("readelf"), "readelf is not installed (binutils)")
        self.scratch = tempfile.mkdtemp(prefix="pinpeek-plain-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def build(self, name, hidden, options, env=None, package=True):
        """Builds in the namespace at one path for every build, so that two
        builds' binaries compare byte for byte, then keeps the tree as
        `name`; returns (tree, configure and build output)."""
        build_dir = os.path.join(self.scratch, "build")
        layers = os.path.join(self.scratch, "layers")
        os.mkdir(layers)
        script = os.path.abspath(__file__)
        # A child in a mount namespace of its own: the overlay ends with it.
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", sys.executable, script, "--inside",
             SOURCE_DIR, build_dir, layers, "1" if package else "0", str(len(hidden))]
            + hidden + options,
            env=dict(os.environ, CI="true", **(env or {})),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=500)
        os.rmdir(layers)
        output = result.stdout.decode(errors="replace")
        failed = [line for line in output.splitlines()
                  if "Error" in line or "STEP FAILED" in line or "still in sight" in line]
        self.assertEqual(result.returncode, 0, "\n".join(failed[:10]) or output[-2000:])
        tree = os.path.join(self.scratch, name)
        os.rename(build_dir, tree)
        return tree, output

    def test_distribution_build(self):
        tree, output = self.build("with-musl", TEST_TOOLS, DISTRIBUTION_OPTIONS, DISTRIBUTION_ENV)
        binary = os.path.join(tree, "pinpeek")

        # The summary says what is built and what is not, and why.
        self.assertIn("pinpeek will build:", output)
        self.assertRegex(output, r"yes +Linux tool +pinpeek: dynamic, not stripped, RelWithDebInfo, "
                                 r"the system's C library")
        self.assertRegex(output, r"no +unittests +no GoogleTest")
        self.assertRegex(output, r"no +Windows program +PINPEEK_WINDOWS is OFF")
        for part in ("win32", "sanitized", "lab", "googletest"):
            self.assertFalse(os.path.exists(os.path.join(tree, part)), part)

        # Dynamic, on the system's C library, unstripped, with debug information.
        program_headers = readelf("--program-headers", binary)
        self.assertRegex(program_headers, r"Requesting program interpreter: /lib.*/ld-linux")
        dynamic = readelf("--dynamic", binary)
        self.assertRegex(dynamic, r"\(NEEDED\).*\[libc\.so\.6\]")
        self.assertNotIn("musl", dynamic + program_headers)
        sections = readelf("--sections", binary)
        for section in (".symtab", ".debug_info"):
            self.assertIn(" %s " % section, sections)
        # The distribution's compiler and linker flags, and its build type's.
        switches = readelf("--string-dump=.GCC.command.line", binary)
        for flag in (FLAG_MARK, "-fno-omit-frame-pointer", "-O2", "-g"):
            self.assertIn(flag, switches)
        self.assertNotIn("-Os", switches)
        self.assertRegex(dynamic, r"\(FLAGS\).*BIND_NOW")

        # COM500 is outside the name table: no device is touched.
        run = subprocess.run([binary, "500"], capture_output=True)
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (255, open_failed_line(b"COM500:"), b""))

        # The same command gives the same binary where musl is not installed.
        without_musl, _ = self.build("without-musl", TEST_TOOLS + MUSL, DISTRIBUTION_OPTIONS,
                                     DISTRIBUTION_ENV, package=False)
        with open(binary, "rb") as one, open(os.path.join(without_musl, "pinpeek"), "rb") as two:
            self.assertTrue(one.read() == two.read(), "the binary depends on whether musl is installed")

        # cmake --install: the tool, its manual page and its documents (the
        # manual's web copy and the wiring picture beside the README), nothing Debian's.
        destdir = os.path.join(tree, "destdir")
        installed = sorted(os.path.relpath(os.path.join(directory, name), destdir)
                           for directory, _, names in os.walk(destdir) for name in names)
        self.assertEqual(installed, ["usr/local/bin/pinpeek",
                                     "usr/local/share/doc/pinpeek/LICENSE",
                                     "usr/local/share/doc/pinpeek/MANUAL.md",
                                     "usr/local/share/doc/pinpeek/README.md",
                                     "usr/local/share/doc/pinpeek/wiring.svg",
                                     "usr/local/share/man/man1/pinpeek.1.gz"])

        # cpack -G DEB: a package of the dynamic binary, stripped in the
        # package, with its C library as dependency and no lintian override.
        debs = glob.glob(os.path.join(tree, "pinpeek_%s_*.deb" % glob.escape(VERSION)))
        self.assertEqual(len(debs), 1, os.listdir(tree))
        listing = subprocess.run(["dpkg-deb", "--contents", debs[0]], capture_output=True,
                                 text=True, check=True).stdout
        self.assertNotIn("lintian", listing)
        for document in ("copyright", "changelog.gz"):
            self.assertIn("/usr/share/doc/pinpeek/" + document, listing)
        depends = subprocess.run(["dpkg-deb", "--field", debs[0], "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        self.assertRegex(depends, r"^libc6 ")
        lintian = subprocess.run(["bash", os.path.join(SOURCE_DIR, "tests", "lintian.sh"),
                                  SOURCE_DIR, debs[0]], capture_output=True, text=True)
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)

    def test_build_testing_off(self):
        tree, output = self.build("no-tests", TEST_TOOLS, ["-DBUILD_TESTING=OFF"], package=False)
        self.assertRegex(output, r"no +tests +BUILD_TESTING is OFF")
        listed = subprocess.run(["ctest", "--test-dir", tree, "--show-only"], capture_output=True,
                                text=True)
        self.assertIn("Total Tests: 0", listed.stdout)
        self.assertEqual(glob.glob(os.path.join(tree, "*unittests*")), [])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        source_dir, build_dir, layers, package, count = sys.argv[2:7]
        hidden = sys.argv[7:7 + int(count)]
        inside(source_dir, build_dir, layers, hidden, sys.argv[7 + int(count):], package == "1")
        return
    global SOURCE_DIR, VERSION
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    VERSION = sys.argv.pop(1)
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
