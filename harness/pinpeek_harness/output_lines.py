# SPDX-License-Identifier: MIT
"""The tool's exact output lines, the same bytes on every platform. A line
names its port as the tool shows it, `com_name` (b"COM2:"). The test
output_lines_agree holds them to the tool's own bytes."""

STATUS_READ_FAILED_LINE = b"Fehler beim Modemstatus\r\n"


def open_failed_line(com_name):
    return b"Kann Comport " + com_name + b" nicht \xf6ffnen\r\n"


def cts_line(com_name, asserted):
    return b"CTS auf " + com_name + b" =" + (b"1" if asserted else b"0") + b"\r\n"
