# SPDX-License-Identifier: MIT
"""The manual's example of scripts that take turns on one port, as a reader
copies it out of doc/pinpeek.1: the 8250 guest's contention run runs it in
8 callers at once, with the host's flock(1), so that the example the manual
gives is the one that is tried."""

import os
import re

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MANUAL = os.path.join(TOP, "doc", "pinpeek.1")


def turn_taking_example(manual=MANUAL):
    """The manual's one example that runs pinpeek under flock(1)."""
    with open(manual, encoding="utf-8") as f:
        blocks = re.findall(r"\.EX\n(.*?)\.EE", f.read(), re.S)
    found = [block for block in blocks if "flock " in block]
    if len(found) != 1:
        raise ValueError("%s holds %d examples with flock(1), not one" % (manual, len(found)))
    text = found[0]
    for escape, plain in (("\\-", "-"), ("\\e", "\\"), ("\\&", "")):
        text = text.replace(escape, plain)
    return text
