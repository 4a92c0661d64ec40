# SPDX-License-Identifier: MIT
"""The tool's exact output lines, the same bytes on every platform."""

STATUS_READ_FAILED_LINE = b"Fehler beim Modemstatus\r\n"


def open_failed_line(port_name):
    """`port_name` as the line shows it, e.g. b"COM2:"."""
    return b"Kann Comport " + port_name + b" nicht \xf6ffnen\r\n"


def cts_line(port_name, asserted):
    return b"CTS auf " + port_name + b" =" + (b"1" if asserted else b"0") + b"\r\n"
