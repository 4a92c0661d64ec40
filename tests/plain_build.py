#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A plain configure, build and package, as the README gives them, on a
machine that has none of the test tools: inside a private mount namespace
whose /usr hides GoogleTest, clang, mingw-w64 and Wine behind overlay
whiteouts, with CI=true set as hosted CI services set it. Done twice: with
musl where this machine has it, and with musl hidden too, where the build
must fall back to glibc and say so.

Usage: plain_build.py SOURCE_DIR
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import mount, open_failed_line, require, run_unittests  # noqa: E402

SOURCE_DIR = None
MARKER = "PINPEEK_PLAIN_BUILD_NAMESPACE"

TEST_TOOLS = ["/usr/src/googletest", "/usr/include/gtest", "/usr/include/gmock",
              "/usr/lib/*/cmake/GTest", "/usr/lib/*/libgtest*", "/usr/lib/*/libgmock*",
              "/usr/lib/*/pkgconfig/gtest*", "/usr/lib/*/pkgconfig/gmock*",
              "/usr/bin/clang*", "/usr/bin/*-w64-mingw32-*", "/usr/*-w64-mingw32",
              "/usr/bin/wine*"]
MUSL = ["/usr/bin/musl-gcc", "/usr/lib/*-linux-musl*", "/usr/include/*-linux-musl*"]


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


def build(hidden):
    """Configures, builds and packages the tool in a fresh tree with
    `hidden` out of sight; returns (build dir, configure output)."""
    scratch = tempfile.mkdtemp(prefix="pinpeek-plain-")
    layers = os.path.join(scratch, "layers")
    os.mkdir(layers)
    script = os.path.abspath(__file__)
    # A child in a mount namespace of its own: the overlay ends with it.
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", sys.executable, script, "--inside",
         SOURCE_DIR, os.path.join(scratch, "build"), layers] + hidden,
        env=dict(os.environ, CI="true", **{MARKER: "1"}),
        stdin=subprocess.DEVNULL, capture_output=True, timeout=500)
    return scratch, result


def inside(source_dir, build_dir, layers, hidden):
    """In the namespace: hide, check that it is hidden, build as the README says."""
    hide_under_usr(hidden, layers)
    for tool in ("clang++", "i686-w64-mingw32-g++-win32", "wine"):
        if shutil.which(tool):
            sys.exit("still in sight: %s" % tool)
    if os.path.exists("/usr/src/googletest"):
        sys.exit("still in sight: /usr/src/googletest")
    steps = [["cmake", "-S", source_dir, "-B", build_dir],
             ["cmake", "--build", build_dir],
             ["cpack", "-G", "DEB"]]
    for step in steps:
        done = subprocess.run(step, cwd=build_dir if step[0] == "cpack" else None,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        print(done.stdout)
        print(done.stderr)
        if done.returncode != 0:
            print("STEP FAILED: %s" % " ".join(step))
            sys.exit(1)


class PlainBuild(unittest.TestCase):
    def setUp(self):
        require(os.geteuid() == 0, "overlay whiteouts over /usr need root")

    def check_build(self, hidden, libc_line):
        scratch, result = build(hidden)
        self.addCleanup(shutil.rmtree, scratch, True)
        output = result.stdout.decode(errors="replace")
        failed = [line for line in output.splitlines()
                  if "Error" in line or "STEP FAILED" in line or "still in sight" in line]
        self.assertEqual(result.returncode, 0, "\n".join(failed[:10]) or output[-2000:])
        build_dir = os.path.join(scratch, "build")
        # The summary says what is built and what is not.
        self.assertIn("pinpeek will build:", output)
        self.assertRegex(output, libc_line)
        self.assertRegex(output, r"no +tests +PINPEEK_TESTS is OFF")
        self.assertRegex(output, r"no +Windows program +PINPEEK_WINDOWS is OFF")
        # Only the tool, its pages and its package.
        self.assertTrue(os.path.exists(os.path.join(build_dir, "pinpeek")))
        self.assertEqual(glob.glob(os.path.join(build_dir, "*unittests*")), [])
        for part in ("win32", "sanitized", "lab", "googletest"):
            self.assertFalse(os.path.exists(os.path.join(build_dir, part)), part)
        self.assertEqual(len(glob.glob(os.path.join(build_dir, "pinpeek_1.0.0.0_*.deb"))), 1)
        # COM400 is outside the name table: no device is touched.
        run = subprocess.run([os.path.join(build_dir, "pinpeek"), "400"], capture_output=True)
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (255, open_failed_line(b"COM400:"), b""))

    def test_without_test_tools(self):
        musl = bool(glob.glob("/usr/lib/*-linux-musl/musl-gcc.specs"))
        self.check_build(TEST_TOOLS, r"yes +Linux binary +static, musl" if musl
                         else r"yes +Linux binary +static, glibc: no musl found")

    def test_without_test_tools_and_musl(self):
        self.check_build(TEST_TOOLS + MUSL, r"yes +Linux binary +static, glibc: no musl found")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        inside(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
        return
    global SOURCE_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    SOURCE_DIR = os.path.abspath(sys.argv.pop(1))
    sys.exit(run_unittests(sys.argv))


if __name__ == "__main__":
    main()
