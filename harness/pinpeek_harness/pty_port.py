# SPDX-License-Identifier: MIT
"""Pseudo-terminals that stand in for serial ports."""

import os
import termios


class PseudoTerminal:
    """A pty of the test's own: the slave is the port, the master shows
    whatever was written to it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)
        self.settings = termios.tcgetattr(self.slave)

    def bytes_sent_to_port(self):
        try:
            return os.read(self.master, 65536)
        except BlockingIOError:
            return b""

    def settings_unchanged(self):
        return termios.tcgetattr(self.slave) == self.settings

    def close(self):
        os.close(self.master)
        os.close(self.slave)
