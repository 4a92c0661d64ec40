# SPDX-License-Identifier: MIT
"""The USB guest's module list, lab/rig/chips/usb_modules.txt, and the list a given
kernel's guest loads from it: each module after the ones it depends on."""

import os

import kernel_package
from failures import Failed

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USB_MODULE_LIST = os.path.join(LAB_DIR, "rig", "chips", "usb_modules.txt")


def usb_module_lines(module_list=USB_MODULE_LIST):
    """The lines of lab/rig/chips/usb_modules.txt, each (stage, module, parameters)."""
    with open(module_list) as f:
        lines = [line.split(None, 2) for line in f if line.strip() and not line.startswith("#")]
    return [(words[0], words[1], words[2].strip() if len(words) > 2 else "") for words in lines]


def usb_modules():
    """The USB guest's modules, in the order of lab/rig/chips/usb_modules.txt."""
    return [name for _, name, _ in usb_module_lines()]


def guest_usb_module_list(module_dir, module_list=USB_MODULE_LIST):
    """lab/rig/chips/usb_modules.txt as the guest of the kernel whose modules
    `module_dir` keeps loads it: each module after the ones it depends on
    (read from the module files, as the packages carry no modules.dep), at
    the stage of the first that needs it, and one built into this kernel
    left out. Returns the list's text and the modules, in load order."""
    builtin = kernel_package.builtin_modules(module_dir)
    lines = usb_module_lines(module_list)
    listed = {name: (stage, parameters) for stage, name, parameters in lines}
    order = []

    def add(name, stage, needed_by):
        if name in order or name in builtin:
            return
        if name in needed_by:
            raise Failed("the modules %s depend on each other" % " ".join(needed_by))
        for dependency in kernel_package.module_depends(os.path.join(module_dir, name + ".ko")):
            add(dependency, stage, needed_by + [name])
        order.append(name)
        listed[name] = (stage, listed.get(name, (stage, ""))[1])

    for stage, name, _ in lines:
        add(name, stage, [])
    text = "".join(" ".join(word for word in (listed[name][0], name, listed[name][1]) if word) + "\n"
                   for name in order)
    return text.encode(), order
