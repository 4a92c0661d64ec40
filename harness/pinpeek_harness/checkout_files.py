# SPDX-License-Identifier: MIT
"""The files of the project's tree, as the checks of its documents and
sources read them: the ones git tracks, or, in a tree that is no checkout,
every file but hidden ones and the build trees."""

import os
import shutil
import subprocess


def tracked_files(root):
    """The files git tracks in `root`, relative to it; None where git is
    missing or `root` is not the top of a checkout."""
    git = shutil.which("git")
    if git is None:
        return None
    try:
        top = subprocess.run([git, "-c", "safe.directory=*", "rev-parse", "--show-toplevel"], cwd=root,
                             capture_output=True, text=True, check=True).stdout.strip()
        if os.path.realpath(top) != os.path.realpath(root):
            return None
        listed = subprocess.run([git, "-c", "safe.directory=*", "ls-files", "-z"], cwd=root,
                                capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    names = [os.path.normpath(os.fsdecode(name)) for name in listed.split(b"\0") if name]
    # A file deleted but not yet committed is no longer there to read.
    return [name for name in names if os.path.isfile(os.path.join(root, name))]


def walked_files(root):
    """The files below `root`, relative to it, with hidden files and the
    build trees left out: for a tree that is no git checkout."""
    found = []
    for top, dirs, files in os.walk(root):
        relative = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__"
                         and not (relative == "." and d.startswith("build"))
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        found += [os.path.normpath(os.path.join(relative, name))
                  for name in sorted(files) if not name.startswith(".")]
    return found
