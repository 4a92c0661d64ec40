#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Wine for the tests, kept away from the machine's own serial ports.

Wine maps every host serial port it finds (here /dev/ttyS0, the machine's
console) to a free COM number, and probes those nodes while it starts. So
everything Wine does here happens inside a private mount namespace in which
/dev holds no host serial node at all, with a private WINEPREFIX and
its own wineserver. COM ports are mapped explicitly, through the registry key
HKLM\\Software\\Wine\\Ports, to pseudo-terminals of the test's own.

As a command: wine_sandbox.py PREFIX_DIR [--map N=PATH]... [COMMAND...] runs
COMMAND (a Windows executable and its arguments) under Wine in the sandbox;
without COMMAND it only makes the prefix. Each --map makes COM N the device
PATH (a path for a guest that uses the prefix, say).
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe_support import MNT_DETACH, MS_BIND, MS_REC, check, exit_missing, libc, mount  # noqa: E402

HOST_SERIAL_PATTERNS = ("/dev/ttyS*", "/dev/ttyUSB*", "/dev/ttyACM*",
                        "/dev/ttyAMA*", "/dev/rfcomm*")


def available():
    """Names what is missing to run Wine tests, or returns None."""
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return "wine is not installed"
    return None


SANDBOX_MARKER = "PINPEEK_WINE_SANDBOX"


def reexec_in_sandbox():
    """Restarts this script inside fresh mount and PID namespaces, unless it
    already runs there. When the script ends, the kernel ends every Wine
    process it left (wineserver, winedevice) with it."""
    if os.environ.get(SANDBOX_MARKER) == "1":
        return
    command = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
               "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        command.append("--map-root-user")
    os.environ[SANDBOX_MARKER] = "1"
    os.execvp(command[0], command + [sys.executable] + sys.argv)


_hidden = False

# What Wine needs of /dev; every other node stays out of sight.
DEV_NODES = ("null", "zero", "full", "random", "urandom", "tty")



def hide_host_serial_ports():
    """Replaces /dev, in this namespace only, by a tmpfs holding the few nodes
    Wine needs and the pseudo-terminals, but no serial port. (Covering the
    serial nodes with /dev/null is not enough: Wine still maps them.)
    Raises if that fails."""
    global _hidden
    if os.environ.get(SANDBOX_MARKER) != "1":
        raise RuntimeError("not inside the sandbox's namespaces")
    if _hidden:
        return
    original = tempfile.mkdtemp(prefix="pinpeek-dev-")
    mount("/dev", original, None, MS_BIND | MS_REC)
    mount("tmpfs", "/dev", "tmpfs", 0)
    for name in DEV_NODES:
        open(os.path.join("/dev", name), "w").close()
        mount(os.path.join(original, name), os.path.join("/dev", name), None, MS_BIND)
    for name in ("pts", "shm"):
        os.mkdir(os.path.join("/dev", name))
    # Pseudo-terminals of a devpts instance of the sandbox's own, whose ptmx
    # any user may open (the host's pts/ptmx has mode 000 on most machines).
    mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620")
    mount("tmpfs", "/dev/shm", "tmpfs", 0)
    os.symlink("pts/ptmx", "/dev/ptmx")
    os.symlink("/proc/self/fd", "/dev/fd")
    for number, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % number, os.path.join("/dev", name))
    check(libc.umount2(original.encode(), MNT_DETACH), "umount %s" % original)
    os.rmdir(original)
    left = [node for pattern in HOST_SERIAL_PATTERNS for node in glob.glob(pattern)]
    if left:
        raise RuntimeError("serial ports still in sight: %r" % left)
    _hidden = True


def mount_tmpfs(target):
    """Covers `target` with an empty tmpfs, in this namespace."""
    mount("tmpfs", target, "tmpfs", 0)


def bind(source, target):
    """Bind-mounts `source` onto the existing `target`, in this namespace."""
    mount(source, target, None, MS_BIND)


class WinePrefix:
    """A private Wine prefix with its own wineserver, made once and reused."""

    def __init__(self, path):
        hide_host_serial_ports()
        self.path = os.path.abspath(path)
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEARCH": "win32",
            "WINEDEBUG": "-all",
            # No Mono or Gecko installers: the tests need neither.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "DISPLAY": "",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        self.kill_server()
        if not os.path.exists(os.path.join(self.path, "system.reg")):
            print("wine: making the prefix %s (once)" % self.path, flush=True)
            self._run(["wineboot", "--init"], timeout=300, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
            self.kill_server()

    def _run(self, command, timeout=120, **kwargs):
        return subprocess.run(command, env=self.env, stdin=subprocess.DEVNULL,
                              timeout=timeout, check=True, **kwargs)

    def kill_server(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=60)
        subprocess.run(["wineserver", "-w"], env=self.env, stderr=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, timeout=60)

    def map_ports(self, ports):
        """Makes the COM ports of `ports` (number -> host path) the only ones
        in the prefix, restarts Wine so that they take effect, and checks the
        dosdevices links. Returns the link directory's listing of COM names."""
        lines = ["REGEDIT4", "", "[-HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]", "",
                 "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]"]
        for number, target in sorted(ports.items()):
            lines.append('"COM%d"="%s"' % (number, target))
        with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as reg:
            reg.write("\r\n".join(lines) + "\r\n")
        try:
            self._run(["wine", "regedit", "/S", reg.name], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
        finally:
            os.unlink(reg.name)
        self.kill_server()
        # The device manager makes the links when Wine starts up again, but
        # leaves those of ports no longer configured.
        dosdevices = os.path.join(self.path, "dosdevices")
        for number in self.com_links():
            os.unlink(os.path.join(dosdevices, "com%d" % number))
        self._run(["wine", "cmd", "/c", "exit"], stdout=subprocess.DEVNULL,
                  stderr=subprocess.DEVNULL)
        return self.com_links()

    def com_links(self):
        """COM number -> link target of the prefix's dosdevices comN links."""
        dosdevices = os.path.join(self.path, "dosdevices")
        links = {}
        for name in os.listdir(dosdevices):
            if name.lower().startswith("com") and name[3:].isdigit():
                links[int(name[3:])] = os.readlink(os.path.join(dosdevices, name))
        return links

    def run(self, command, debug=None, timeout=60, cwd=None):
        """Runs a Windows command line under Wine; returns the finished process
        with stdout and stderr as bytes."""
        env = dict(self.env)
        if debug:
            env["WINEDEBUG"] = debug
        return subprocess.run(["wine"] + list(command), env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=cwd)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    missing = available()
    if missing:
        exit_missing(missing)
    reexec_in_sandbox()
    prefix = WinePrefix(sys.argv[1])
    # --map N=PATH (repeated): COM ports for a prefix that is used elsewhere.
    ports = {}
    while len(sys.argv) > 3 and sys.argv[2] == "--map":
        number, path = sys.argv[3].split("=", 1)
        ports[int(number)] = path
        del sys.argv[2:4]
    links = prefix.map_ports(ports)
    if links != ports:
        sys.exit("wine_sandbox: COM ports %r mapped, not %r" % (links, ports))
    if len(sys.argv) == 2:
        prefix.kill_server()
        print("wine: prefix ready")
        return
    process = prefix.run(sys.argv[2:], timeout=600)
    sys.stdout.buffer.write(process.stdout)
    sys.stdout.buffer.write(process.stderr)
    sys.stdout.flush()
    prefix.kill_server()
    sys.exit(process.returncode)


if __name__ == "__main__":
    main()
