# SPDX-License-Identifier: MIT
"""Wine kept away from the machine's own serial ports.

Wine maps every host serial port it finds (here /dev/ttyS0, the machine's
console) to a free COM number, and probes those nodes while it starts; only
a /dev without them keeps it off (covering the nodes with /dev/null is not
enough: Wine still maps them). So Wine runs only in the sandbox, with a
private WINEPREFIX and its own wineserver, and COM ports are mapped
explicitly, through the registry key HKLM\\Software\\Wine\\Ports, to
pseudo-terminals of the test's own (or, for the lab, to a guest's device).

Wine is kept out of the home of whoever runs the tests too: its menu
builder (which writes ~/.local/share/applications and ~/.config/menus) is
switched off, and HOME and the XDG folders (fontconfig's cache among what
lands there) are a folder beside the prefix, in the build tree.
"""

import os
import shutil
import subprocess
import tempfile

from .sandbox import inside_sandbox, run_sandboxed


def missing():
    """Names what is missing to run Wine, or returns None."""
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return "wine is not installed"
    return None


class WinePrefix:
    """A private Wine prefix with its own wineserver, made once and reused.
    Only inside the sandbox."""

    def __init__(self, path):
        if not inside_sandbox():
            raise RuntimeError("Wine runs only inside the sandbox")
        self.path = os.path.abspath(path)
        self.home = self.path + "-home"
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEARCH": "win32",
            "WINEDEBUG": "-all",
            # No Mono or Gecko installers: the tests need neither. No menu
            # entries or file associations in the user's home.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "DISPLAY": "",
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
        })
        os.makedirs(self.home, exist_ok=True)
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
        for option in ("-k", "-w"):
            subprocess.run(["wineserver", option], env=self.env, stderr=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, timeout=60)

    def map_ports(self, ports):
        """Makes the COM ports of `ports` (number -> device path) the only ones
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

    def run(self, command, debug=None, timeout=60, cwd=None, wrapper=()):
        """Runs a Windows command line under Wine, itself under `wrapper` (a
        command: strace); returns the finished process with stdout and
        stderr as bytes."""
        env = dict(self.env)
        if debug:
            env["WINEDEBUG"] = debug
        return subprocess.run(list(wrapper) + ["wine"] + list(command), env=env,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, cwd=cwd)


def prepare_prefix(path, ports):
    """Makes (once) the prefix at `path` and maps exactly `ports` (COM number
    -> device path) in it; returns the prefix, its server stopped. Inside
    the sandbox."""
    prefix = WinePrefix(path)
    links = prefix.map_ports(ports)
    prefix.kill_server()
    if links != ports:
        raise RuntimeError("COM ports %r mapped, not %r" % (links, ports))
    return prefix


def make_prefix(path, ports):
    """prepare_prefix() in a sandbox of its own, for a program that stays
    outside it (the lab, whose guest uses the prefix). Raises on failure."""
    status = run_sandboxed(prepare_prefix, path, ports)
    if status != 0:
        raise RuntimeError("making the Wine prefix %s failed (status %d)" % (path, status))
