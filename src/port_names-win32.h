// SPDX-License-Identifier: MIT
// Windows' port-name table: which device a port name stands for there.
#ifndef PINPEEK_PORT_NAMES_WIN32_H_
#define PINPEEK_PORT_NAMES_WIN32_H_

#include "port_names.h"

// COMn is opened as "\\.\COMn", the only spelling Windows accepts for
// COM10 and above. Any other name is no device: false.
bool MapWin32DevicePath(const char* port_name, char (&path)[DevicePathCapacity]);

#endif  // PINPEEK_PORT_NAMES_WIN32_H_
