# SPDX-License-Identifier: MIT
"""What a Python user would write with pyserial for a one-shot CTS read."""
import sys

import serial

try:
    port = serial.Serial(sys.argv[1])
except serial.SerialException:
    sys.exit(255)
try:
    cts = port.cts
except (serial.SerialException, OSError):
    print("no modem status")
    sys.exit(254)
print("CTS", int(cts))
sys.exit(int(cts))
