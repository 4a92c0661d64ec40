# SPDX-License-Identifier: MIT
"""The lab guest's initramfs: a gzip'd newc archive, written here so that
/dev/console, which the kernel opens before /init runs, needs no root to
create."""

import gzip
import subprocess


def _newc_entry(name, mode, data=b"", rdev=(0, 0), ino=1):
    name_bytes = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    entry = header + name_bytes
    entry += b"\0" * (-len(entry) % 4)
    entry += data
    entry += b"\0" * (-len(entry) % 4)
    return entry


def _shared_libraries(binary):
    """Paths of the shared libraries (and loader) a binary needs; none for a
    static one."""
    result = subprocess.run(["ldd", binary], capture_output=True, text=True)
    if result.returncode != 0:
        return []
    paths = []
    for line in result.stdout.splitlines():
        for word in line.split():
            if word.startswith("/"):
                paths.append(word)
                break
    return paths


def build(path, init, programs, lab_files=()):
    """Writes the archive to `path`: `init` (bytes) as /init; `programs`:
    (path in the guest, path here) pairs, with the shared libraries of each
    (a dynamically linked build, the sanitizer build, brings them);
    `lab_files`: (name in the guest, bytes) pairs, placed in /lab."""
    entries = []
    for directory in ("bin", "dev", "proc", "sys", "tmp", "sbin", "usr", "usr/bin", "usr/sbin", "lab"):
        entries.append((directory, 0o040755, b"", (0, 0)))
    entries.append(("dev/console", 0o020600, b"", (5, 1)))
    entries.append(("init", 0o100755, init, (0, 0)))
    for name, data in lab_files:
        entries.append(("lab/" + name, 0o100755, data, (0, 0)))
    files = list(programs)
    libraries = set()
    for _, source in programs:
        if source.endswith(".ko"):
            continue
        libraries.update(_shared_libraries(source))
    files += [(library.lstrip("/"), library) for library in sorted(libraries)]
    made = {name for name, _, _, _ in entries}
    for name, source in files:
        components = name.split("/")[:-1]
        for depth in range(1, len(components) + 1):
            directory = "/".join(components[:depth])
            if directory not in made:
                made.add(directory)
                entries.append((directory, 0o040755, b"", (0, 0)))
        with open(source, "rb") as f:
            entries.append((name, 0o100755, f.read(), (0, 0)))
    archive = b"".join(_newc_entry(name, mode, data, rdev, ino)
                       for ino, (name, mode, data, rdev) in enumerate(entries, start=1))
    archive += _newc_entry("TRAILER!!!", 0, ino=0)
    with gzip.open(path, "wb", compresslevel=1) as f:
        f.write(archive)
