#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Benchmark: pinpeek against the floor (an empty program) and against what a
user would otherwise reach for (pyserial, libserialport), in one run on one
machine. Prints a Markdown table of figures and the targets, met or missed.

Every command runs in a private mount namespace whose /dev holds no serial
port of the host: the "port" is a pseudo-terminal of the script's own at
/dev/ttyS1 (COM2), and /dev/ttyS2 (COM3) does not exist.

Usage: bench.py BUILD_DIR [--runs N] [--markdown FILE]
"""

import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from probe_support import enter_sandbox, mount_tmpfs, place_node  # noqa: E402
from probe_support import wine as wine_support  # noqa: E402

PORT = "/dev/ttyS1"  # inside the private /dev only: a pty of the script's own
# System calls the tool's own work needs: open and lock the port, read its
# modem status, ignore SIGPIPE and write the line.
TOOL_WORK_CALLS = {"open", "openat", "flock", "ioctl", "rt_sigaction", "write"}
# What musl's static start-up asks of the kernel: the thread pointer and the
# thread's id address.
MUSL_START_UP = {"arch_prctl", "set_tid_address"}
PROCESS_CALLS = {"execve", "exit", "exit_group"}


def sh(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build_peers(work):
    floor = os.path.join(work, "exit_only")
    sh(["gcc", "-Os", "-static", "-nostdlib", "-s", "-o", floor, os.path.join(HERE, "exit_only.c")])
    empty = os.path.join(work, "empty")
    flags = ["-Os", "-static", "-s", "-fno-exceptions", "-fno-rtti", "-Wl,--gc-sections"]
    sh(["g++"] + flags + ["-o", empty, os.path.join(HERE, "empty.cc")])
    peers = {"floor": floor, "empty": empty}
    if os.path.exists("/usr/include/libserialport.h"):
        libsp = os.path.join(work, "libserialport_cts")
        sh(["gcc", "-O2", "-o", libsp, os.path.join(HERE, "libserialport_cts.c"), "-lserialport"])
        peers["libserialport"] = libsp
    win_floor = None
    if shutil.which("i686-w64-mingw32-g++-win32"):
        win_floor = os.path.join(work, "empty.exe")
        sh(["i686-w64-mingw32-g++-win32"] + flags + ["-Wl,--no-insert-timestamp", "-o", win_floor,
                                                     os.path.join(HERE, "empty.cc")])
    return peers, win_floor


def enter_private_dev():
    """A pty at PORT, in the sandbox's private /dev."""
    master, slave = os.openpty()
    place_node(os.ttyname(slave), os.path.basename(PORT))
    # libserialport looks a port up in sysfs before it opens it; give the pty
    # the entry of a plain on-board port (private to this namespace).
    mount_tmpfs("/sys/class/tty")
    os.makedirs("/sys/class/tty/ttyS1")
    os.makedirs("/sys/class/tty/device0")
    os.makedirs("/sys/class/tty/pnp")
    os.symlink("/sys/class/tty/device0", "/sys/class/tty/ttyS1/device")
    os.symlink("/sys/class/tty/pnp", "/sys/class/tty/device0/subsystem")
    return master, slave


def wall_times(commands, runs, env=None):
    """Median, spread and extremes of wall time in ms, from hyperfine."""
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        command = ["hyperfine", "-N", "--runs", str(runs), "--warmup", "20", "-i",
                   "--style", "none", "--export-json", export.name]
        for _, line in commands:
            command.append(line)
        # -i: the tool's own statuses (254, 255) are no failure; hyperfine
        # warns about each, so its output is shown only when it fails.
        result = subprocess.run(command, capture_output=True, text=True, env=env)
        if result.returncode != 0:
            sys.exit("hyperfine failed: " + result.stderr[-2000:])
        results = json.load(open(export.name))["results"]
    figures = {}
    for (name, _), result in zip(commands, results):
        times = [t * 1000 for t in result["times"]]
        figures[name] = {
            "median": statistics.median(times),
            "stddev": statistics.stdev(times),
            "min": min(times), "max": max(times),
            "runs": len(times),
        }
    return figures


def paired_wall_ratio(floor, command, runs, rounds=20):
    """Median over `rounds` rounds of (median wall time of `command`) /
    (median wall time of `floor`), both timed by hyperfine in the same round,
    one right after the other, so that both see the same machine; which one
    goes first alternates, since hyperfine times one command's runs, then
    the other's."""
    ratios = []
    for round_number in range(rounds):
        pair = [("floor", floor), ("command", command)]
        if round_number % 2:
            pair.reverse()
        figures = wall_times(pair, max(30, runs // rounds))
        ratios.append(figures["command"]["median"] / figures["floor"]["median"])
    return statistics.median(ratios), min(ratios), max(ratios)


def instructions(argv):
    result = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1)) if match else None


def system_calls(argv):
    with tempfile.NamedTemporaryFile() as log:
        subprocess.run(["strace", "-f", "-qq", "-o", log.name] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        calls = {}
        for line in open(log.name):
            match = re.match(r"(?:\d+\s+)?(\w+)\(", line)
            if match:
                calls[match.group(1)] = calls.get(match.group(1), 0) + 1
    return calls


def peak_memory_kib(argv):
    result = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def exit_status(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode


def size_of(path):
    return os.path.getsize(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--markdown")
    arguments = parser.parse_args()
    enter_sandbox()
    build_dir = os.path.abspath(arguments.build_dir)
    pinpeek = os.path.join(build_dir, "pinpeek")
    pinpeek_exe = os.path.join(build_dir, "win32", "pinpeek.exe")
    pinpeek_glibc = os.path.join(build_dir, "glibc", "pinpeek")

    work = tempfile.mkdtemp(prefix="pinpeek-bench-")
    peers, win_floor = build_peers(work)
    python = "/usr/bin/python3"
    have_pyserial = subprocess.run([python, "-c", "import serial"],
                                   stderr=subprocess.DEVNULL).returncode == 0
    prefix = None
    if win_floor and os.path.exists(pinpeek_exe) and wine_support.missing() is None:
        prefix = wine_support.prepare_prefix(os.path.join(build_dir, "wineprefix"), {})
    master, slave = enter_private_dev()

    commands = [
        ("floor: static, no C library, only exits", [peers["floor"]], peers["floor"]),
        ("empty static C++ program, glibc", [peers["empty"]], peers["empty"]),
        ("pinpeek 3 (no such device, 255)", [pinpeek, "3"], pinpeek),
        ("pinpeek 2 (pty, 254)", [pinpeek, "2"], pinpeek),
    ]
    if os.path.exists(pinpeek_glibc):
        commands += [
            ("pinpeek 3, static glibc build", [pinpeek_glibc, "3"], pinpeek_glibc),
            ("pinpeek 2, static glibc build", [pinpeek_glibc, "2"], pinpeek_glibc),
        ]
    if have_pyserial:
        commands.append(("pyserial one-shot", [python, os.path.join(HERE, "pyserial_cts.py"), PORT], None))
    if "libserialport" in peers:
        commands.append(("libserialport one-shot", [peers["libserialport"], PORT], peers["libserialport"]))

    def command_line(argv):
        # hyperfine -N splits its command line itself; the paths here are
        # the script's own temporary files and the build tree.
        return " ".join("'%s'" % a for a in argv)

    times = wall_times([(name, command_line(argv)) for name, argv, _ in commands],
                       arguments.runs)
    paired = paired_wall_ratio(command_line([peers["floor"]]), command_line([pinpeek, "3"]),
                               arguments.runs)
    rows = []
    for name, argv, binary in commands:
        rows.append({
            "name": name,
            "status": exit_status(argv),
            "time": times[name],
            "instructions": instructions(argv),
            "calls": system_calls(argv),
            "rss": peak_memory_kib(argv),
            "size": size_of(binary) if binary else None,
        })

    floor = rows[0]
    by_name = {row["name"]: row for row in rows}
    out = []
    out.append("Machine: %s, %d cores, %s; %d runs per command.\n" % (
        platform.platform(), os.cpu_count(), platform.processor() or platform.machine(), arguments.runs))
    out.append("| command | exit | median ms | x floor | spread (sd) ms | min-max ms | instructions | "
               "system calls | peak RSS KiB | size bytes |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        t = row["time"]
        out.append("| %s | %d | %.3f | %.2f | %.3f | %.3f-%.3f | %s | %d | %d | %s |" % (
            row["name"], row["status"], t["median"], t["median"] / floor["time"]["median"],
            t["stddev"], t["min"], t["max"],
            "{:,}".format(row["instructions"]) if row["instructions"] is not None else "n/a",
            sum(row["calls"].values()), row["rss"], "{:,}".format(row["size"]) if row["size"] else "n/a"))
    out.append("")
    out.append("Paired wall time, pinpeek 3 against the floor, median of 20 rounds: %.2f x "
               "(rounds from %.2f to %.2f)." % paired)

    # Which system calls pinpeek makes beyond the floor's.
    out.append("")
    out.append("System calls (count per run):\n")
    call_rows = [row for row in rows if not row["name"].startswith(("pyserial", "libserialport"))]
    names = sorted(set().union(*(row["calls"] for row in call_rows)))
    out.append("| system call | " + " | ".join(row["name"] for row in call_rows) + " | why |")
    out.append("|---" * (len(call_rows) + 2) + "|")
    extra_calls = []
    for call in names:
        counts = [row["calls"].get(call, 0) for row in call_rows]
        if call in PROCESS_CALLS:
            why = "process start and end"
        elif call in TOOL_WORK_CALLS:
            why = "the tool's work"
        elif call in MUSL_START_UP:
            why = "musl's start-up"
        elif by_name["empty static C++ program, glibc"]["calls"].get(call):
            why = "glibc's start-up"
        else:
            why = "UNEXPECTED"
        if why in ("UNEXPECTED", "glibc's start-up") and (
                by_name["pinpeek 3 (no such device, 255)"]["calls"].get(call)
                or by_name["pinpeek 2 (pty, 254)"]["calls"].get(call)):
            extra_calls.append(call)
        out.append("| %s | %s | %s |" % (call, " | ".join(str(c) for c in counts), why))

    # Windows.
    win_rows = []
    if prefix:
        env = dict(prefix.env)
        subprocess.Popen(["wineserver", "-p"], env=env).wait()
        wine = shutil.which("wine")
        wine_times = wall_times([("empty.exe", "%s '%s'" % (wine, win_floor)),
                                 ("pinpeek.exe 3", "%s '%s' 3" % (wine, pinpeek_exe))],
                                max(50, arguments.runs // 6), env=env)
        win_rows = [("empty.exe (same toolchain and flags)", win_floor, wine_times["empty.exe"]),
                    ("pinpeek.exe 3 (no such port, 255)", pinpeek_exe, wine_times["pinpeek.exe 3"])]
        out.append("")
        out.append("Windows program (wall time under Wine, wineserver kept running):\n")
        out.append("| program | median ms | spread (sd) ms | size bytes |")
        out.append("|---|---|---|---|")
        for name, path, t in win_rows:
            out.append("| %s | %.2f | %.2f | %s |" % (name, t["median"], t["stddev"], "{:,}".format(size_of(path))))
        prefix.kill_server()

    # Targets.
    out.append("")
    out.append("Targets:\n")
    open_failure = by_name["pinpeek 3 (no such device, 255)"]
    targets = [("the Linux binary at most 32 KiB", open_failure["size"] <= 32 * 1024,
                "{:,} bytes".format(open_failure["size"])),
               ("at most 2,000 instructions on the open-failure path",
                open_failure["instructions"] <= 2000, "{:,}".format(open_failure["instructions"])),
               ("median wall time at most 1.30 x the libc-free floor, paired", paired[0] <= 1.30,
                "%.2f x" % paired[0]),
               ("no system call beyond musl's start-up and the tool's work", not extra_calls,
                ", ".join(extra_calls) or "none beyond")]
    if win_rows:
        exe_size = size_of(pinpeek_exe)
        targets.append(("pinpeek.exe at most 24 KiB", exe_size <= 24 * 1024, "%d bytes" % exe_size))
    if have_pyserial:
        py = next(row for row in rows if row["name"].startswith("pyserial"))
        speedup = py["time"]["median"] / by_name["pinpeek 2 (pty, 254)"]["time"]["median"]
        targets.append(("at least 20 x faster than the pyserial one-shot", speedup >= 20, "%.0f x" % speedup))
    for name, met, figure in targets:
        out.append("- %s: %s (%s)" % (name, "met" if met else "MISSED", figure))

    text = "\n".join(out) + "\n"
    print(text)
    if arguments.markdown:
        with open(arguments.markdown, "w") as f:
            f.write(text)
    os.close(master)
    os.close(slave)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
