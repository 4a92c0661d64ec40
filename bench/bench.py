#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Benchmark: pinpeek against the floor (an empty program) and against what a
user would otherwise reach for (pyserial, libserialport), in one run on one
machine. Prints a Markdown table of figures and the targets, met or missed;
records the figures (JSON) and writes the tables, from that record, as the
`bench` part of BENCHMARKS.md.

Every command runs in a private mount namespace whose /dev holds no serial
port of the host: the "port" is a pseudo-terminal of the script's own at
/dev/ttyS1 (COM2), and /dev/ttyS2 (COM3) does not exist. The measured
programs are copied into a temporary folder and run there under fixed
names, so that no command line holds a path.

A measuring tool or peer that is missing is named, with what it leaves out;
the rest is measured all the same. With --chart it draws the recorded
figures, every row of the table, and the lab's USB figures as recorded in
bench/usb-figures.json, as an SVG (chart.py), or names the plotting tool
that is missing and draws none.

Usage: bench.py --pinpeek FILE [--pinpeek-glibc FILE] [--pinpeek-exe FILE]
                [--wine-prefix DIR] [--runs N] [--figures JSON]
                [--document BENCHMARKS.md] [--chart SVG]
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap

import chart
from pinpeek_harness import generated_parts

HERE = os.path.dirname(os.path.abspath(__file__))
PART = "bench"  # its part of BENCHMARKS.md

PORT = "/dev/ttyS1"  # inside the private /dev only: a pty of the script's own
# System calls the tool's own work needs: open and lock the port, read its
# modem status, look at its output queue and close it, ignore SIGPIPE and
# SIGXFSZ, write the line (write or writev). The port here is a pty at a
# ttyS name, whose close needs no helper process.
TOOL_WORK_CALLS = {"open", "openat", "flock", "ioctl", "rt_sigaction", "write", "writev", "close"}
# What musl's static start-up asks of the kernel: the thread pointer and the
# thread's id address.
MUSL_START_UP = {"arch_prctl", "set_tid_address"}
PROCESS_CALLS = {"execve", "exit", "exit_group"}


def sh(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


# Everything this script takes from the shared harness (pinpeek_harness, on
# the PYTHONPATH that bench/run sets): the private namespaces, a /dev
# without the host's serial ports, and a Wine prefix.
def restart_in_private_namespaces():
    import pinpeek_harness
    pinpeek_harness.enter_sandbox()
    return pinpeek_harness


def enter_private_dev(sandbox):
    """A pty at PORT, in the sandbox's private /dev."""
    master, slave = os.openpty()
    sandbox.place_node(os.ttyname(slave), os.path.basename(PORT))
    # libserialport looks a port up in sysfs before it opens it; give the pty
    # the entry of a plain on-board port (private to this namespace).
    sandbox.mount_tmpfs("/sys/class/tty")
    os.makedirs("/sys/class/tty/ttyS1")
    os.makedirs("/sys/class/tty/device0")
    os.makedirs("/sys/class/tty/pnp")
    os.symlink("/sys/class/tty/device0", "/sys/class/tty/ttyS1/device")
    os.symlink("/sys/class/tty/pnp", "/sys/class/tty/device0/subsystem")
    return master, slave


def wine_prefix(sandbox, path):
    """A Wine prefix with no COM port, or the reason there is none."""
    from pinpeek_harness import wine
    missing = wine.missing()
    if missing:
        return None, missing
    return wine.prepare_prefix(path, {}), None


def missing(what, install, leaves_out):
    print("bench: no %s (%s): leaves out %s" % (what, install, leaves_out), flush=True)


def build_peers(work):
    """The peers, built into `work` under fixed names: name -> file name."""
    sh(["gcc", "-Os", "-static", "-nostdlib", "-s", "-o", os.path.join(work, "floor"),
        os.path.join(HERE, "exit_only.c")])
    flags = ["-Os", "-static", "-s", "-fno-exceptions", "-fno-rtti", "-Wl,--gc-sections"]
    sh(["g++"] + flags + ["-o", os.path.join(work, "empty"), os.path.join(HERE, "empty.cc")])
    peers = {"floor": "floor", "empty": "empty"}
    if builds(["gcc", "-O2", "-o", os.path.join(work, "libserialport_cts"),
               os.path.join(HERE, "libserialport_cts.c"), "-lserialport"]):
        peers["libserialport"] = "libserialport_cts"
    else:
        missing("libserialport", "apt-get install libserialport-dev", "the libserialport row")
    pyserial = subprocess.run(["/usr/bin/python3", "-c", "import serial; serial.Serial"],
                              stderr=subprocess.DEVNULL)
    if pyserial.returncode == 0:
        shutil.copy(os.path.join(HERE, "pyserial_cts.py"), work)
        peers["pyserial"] = "pyserial_cts.py"
    else:
        missing("pyserial", "apt-get install python3-serial", "the pyserial row and its target")
    if builds(["i686-w64-mingw32-g++-win32"] + flags + ["-Wl,--no-insert-timestamp", "-o",
                                                         os.path.join(work, "empty.exe"),
                                                         os.path.join(HERE, "empty.cc")]):
        peers["empty.exe"] = "empty.exe"
    return peers


def builds(command):
    """Whether a peer's compiler is there and builds it (quietly: a peer
    that does not build is named by the caller)."""
    try:
        built = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return built.returncode == 0
    except FileNotFoundError:
        return False


def wall_times(commands, runs, cwd, env=None):
    """Median, spread and extremes of wall time in ms, from hyperfine, of
    (name, command line) pairs whose programs lie in `cwd`; None for each
    without hyperfine."""
    if not HYPERFINE:
        return {name: None for name, _ in commands}
    with tempfile.NamedTemporaryFile(suffix=".json", dir=cwd) as export:
        command = ["hyperfine", "-N", "--runs", str(runs), "--warmup", "20", "-i",
                   "--style", "none", "--export-json", os.path.basename(export.name)]
        for _, line in commands:
            command.append(line)
        # -i: the tool's own statuses (254, 255) are no failure; hyperfine
        # warns about each, so its output is shown only when it fails.
        result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd)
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


def paired_wall_ratio(floor, command, runs, cwd, rounds=20):
    """Median over `rounds` rounds of (median wall time of `command`) /
    (median wall time of `floor`), both timed by hyperfine in the same round,
    one right after the other, so that both see the same machine; which one
    goes first alternates, since hyperfine times one command's runs, then
    the other's. None without hyperfine."""
    if not HYPERFINE:
        return None
    ratios = []
    for round_number in range(rounds):
        pair = [("floor", floor), ("command", command)]
        if round_number % 2:
            pair.reverse()
        figures = wall_times(pair, max(30, runs // rounds), cwd)
        ratios.append(figures["command"]["median"] / figures["floor"]["median"])
    return statistics.median(ratios), min(ratios), max(ratios)


# The measuring tools; each one missing leaves out its figures.
HYPERFINE = shutil.which("hyperfine")
VALGRIND = shutil.which("valgrind")
STRACE = shutil.which("strace")
TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def instructions(argv, cwd):
    if not VALGRIND:
        return None
    result = subprocess.run([VALGRIND, "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd=cwd)
    match = re.search(r"Collected : (\d+)", result.stderr)
    return int(match.group(1)) if match else None


def system_calls(argv, cwd):
    if not STRACE:
        return None
    with tempfile.NamedTemporaryFile(dir=cwd) as log:
        subprocess.run([STRACE, "-f", "-qq", "-o", log.name] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)
        calls = {}
        for line in open(log.name):
            match = re.match(r"(?:\d+\s+)?(\w+)\(", line)
            if match:
                calls[match.group(1)] = calls.get(match.group(1), 0) + 1
    return calls


def peak_memory_kib(argv, cwd):
    if not TIME:
        return None
    result = subprocess.run([TIME, "-f", "%M"] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, cwd=cwd)
    return int(result.stderr.strip().splitlines()[-1])


def exit_status(argv, cwd):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd).returncode


def size_of(path):
    return os.path.getsize(path)


def say_what_is_missing():
    for tool, what, leaves_out in ((HYPERFINE, "hyperfine", "every wall time and the targets on it"),
                                   (VALGRIND, "valgrind", "the instruction counts and their target"),
                                   (STRACE, "strace", "the system calls and their target"),
                                   (TIME, "/usr/bin/time", "the peak memory")):
        if not tool:
            missing(what, "apt-get install %s" % what.split("/")[-1], leaves_out)
    for compiler in ("gcc", "g++"):
        if not shutil.which(compiler):
            sys.exit("bench: no %s (apt-get install g++): it builds the floor every figure is set against"
                     % compiler)


def software():
    """What the figures were measured with: the system, the C libraries,
    Wine and the tool's sources (their last commit)."""
    def output(command):
        try:
            done = subprocess.run(command, capture_output=True, text=True, cwd=os.path.dirname(HERE))
            return done.stdout.strip() if done.returncode == 0 else None
        except FileNotFoundError:
            return None
    debian = None
    if os.path.exists("/etc/debian_version"):
        with open("/etc/debian_version") as f:
            debian = f.read().strip()
    # The last commit of the tool's sources, and whether they differ from it.
    tool_sources = ["--", "src", "CMakeLists.txt", "cmake"]
    commit = output(["git", "log", "-1", "--format=%h"] + tool_sources)
    if commit and output(["git", "status", "--porcelain"] + tool_sources):
        commit += " with changes not committed"
    return {"kernel": platform.release(), "debian": debian,
            "musl": output(["dpkg-query", "-W", "-f", "${Version}",
                            "musl-dev:" + (output(["dpkg", "--print-architecture"]) or "")]),
            "glibc": platform.libc_ver()[1] or None, "wine": (output(["wine", "--version"]) or "").removeprefix("wine-") or None,
            "pinpeek": commit}


def figure(value, form="{:,}"):
    return "n/a" if value is None else form.format(value)


def render(figures):
    """The `bench` part of BENCHMARKS.md: the tables and the targets, from a
    run's recorded figures (bench/benchmark-figures.json)."""
    rows = figures["rows"]
    floor = rows[0]
    by_name = {row["name"]: row for row in rows}
    made_with = figures["software"]
    out = []
    out.append(textwrap.fill("Recorded on %s: Linux %s, Debian %s, musl %s, glibc %s, Wine %s; pinpeek at %s." % (
        figures["recorded"], made_with["kernel"], figure(made_with["debian"], "{}"),
        figure(made_with["musl"], "{}"), figure(made_with["glibc"], "{}"),
        figure(made_with["wine"], "{}"), figure(made_with["pinpeek"], "{}")), 78))
    out.append("")
    out.append("Machine: %s; %d runs per command.\n" % (figures["platform"], figures["runs"]))
    out.append("| command | exit | median ms | x floor | spread (sd) ms | min-max ms | instructions | "
               "system calls | peak RSS KiB | size bytes |")
    out.append("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        t = row["time"]
        if t:
            timing = "%.3f | %.2f | %.3f | %.3f-%.3f" % (t["median"], t["median"] / floor["time"]["median"],
                                                       t["stddev"], t["min"], t["max"])
        else:
            timing = "n/a | n/a | n/a | n/a"
        out.append("| %s | %d | %s | %s | %s | %s | %s |" % (
            row["name"], row["status"], timing, figure(row["instructions"]),
            figure(None if row["calls"] is None else sum(row["calls"].values())), figure(row["rss"], "{}"),
            figure(row["size"])))
    paired = figures["paired"]
    if paired:
        out.append("")
        out.append("Paired wall time, pinpeek 3 against the floor, median of 20 rounds: %.2f x "
                   "(rounds from %.2f to %.2f)." % tuple(paired))

    # Which system calls pinpeek makes beyond the floor's.
    extra_calls = None
    if all(row["calls"] is not None for row in rows):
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

    if figures["windows"]:
        out.append("")
        out.append("Windows program (wall time under Wine, wineserver kept running):\n")
        out.append("| program | median ms | spread (sd) ms | size bytes |")
        out.append("|---|---|---|---|")
        for row in figures["windows"]:
            out.append("| %s | %.2f | %.2f | %s |" % (row["name"], row["median"], row["stddev"],
                                                     figure(row["size"])))

    # Targets; one whose figure is missing is named as not measured.
    out.append("")
    out.append("Targets:\n")
    open_failure = by_name["pinpeek 3 (no such device, 255)"]
    targets = [("the Linux binary at most 32 KiB", open_failure["size"] <= 32 * 1024,
                "{:,} bytes".format(open_failure["size"]))]
    if open_failure["instructions"] is not None:
        targets.append(("at most 2,000 instructions on the open-failure path",
                        open_failure["instructions"] <= 2000, "{:,}".format(open_failure["instructions"])))
    else:
        targets.append(("at most 2,000 instructions on the open-failure path", None, "no valgrind"))
    if paired:
        targets.append(("median wall time at most 1.30 x the libc-free floor, paired", paired[0] <= 1.30,
                        "%.2f x" % paired[0]))
    else:
        targets.append(("median wall time at most 1.30 x the libc-free floor, paired", None, "no hyperfine"))
    if extra_calls is not None:
        targets.append(("no system call beyond musl's start-up and the tool's work", not extra_calls,
                        ", ".join(extra_calls) or "none beyond"))
    else:
        targets.append(("no system call beyond musl's start-up and the tool's work", None, "no strace"))
    exe = next((row for row in figures["windows"] or [] if row["name"].startswith("pinpeek.exe")), None)
    if exe:
        targets.append(("pinpeek.exe at most 24 KiB", exe["size"] <= 24 * 1024, "%d bytes" % exe["size"]))
    py = next((row for row in rows if row["name"].startswith("pyserial")), None)
    if py:
        if py["time"]:
            speedup = py["time"]["median"] / by_name["pinpeek 2 (pty, 254)"]["time"]["median"]
            targets.append(("at least 20 x faster than the pyserial one-shot", speedup >= 20,
                            "%.0f x" % speedup))
        else:
            targets.append(("at least 20 x faster than the pyserial one-shot", None, "no hyperfine"))
    for name, met, shown in targets:
        verdict = "not measured" if met is None else "met" if met else "MISSED"
        out.append("- %s: %s (%s)" % (name, verdict, shown))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pinpeek", required=True)
    parser.add_argument("--pinpeek-glibc")
    parser.add_argument("--pinpeek-exe")
    parser.add_argument("--wine-prefix")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--figures", help="where to record the run's figures (JSON)")
    parser.add_argument("--document", help="the document whose `bench` part the run writes")
    parser.add_argument("--chart", help="the SVG chart to draw from the recorded figures")
    arguments = parser.parse_args()
    sandbox = restart_in_private_namespaces()
    say_what_is_missing()

    # The programs under fixed names in a folder of their own: hyperfine
    # parses its command lines, and none of them holds a path.
    work = tempfile.mkdtemp(prefix="pinpeek-bench-")
    peers = build_peers(work)
    binaries = {"pinpeek": arguments.pinpeek}
    if arguments.pinpeek_glibc and os.path.exists(arguments.pinpeek_glibc):
        binaries["pinpeek-glibc"] = arguments.pinpeek_glibc
    else:
        missing("static glibc build", "bench/run makes it", "the glibc rows")
    if arguments.pinpeek_exe and os.path.exists(arguments.pinpeek_exe):
        binaries["pinpeek.exe"] = arguments.pinpeek_exe
    for name, path in binaries.items():
        shutil.copy(path, os.path.join(work, name))

    # Wine comes first: making its prefix replaces /dev once more.
    prefix = None
    if "pinpeek.exe" not in binaries:
        missing("pinpeek.exe", "apt-get install g++-mingw-w64-i686", "the Windows rows")
    elif "empty.exe" not in peers:
        missing("i686-w64-mingw32-g++-win32", "apt-get install g++-mingw-w64-i686", "the Windows rows")
    elif not HYPERFINE:
        print("bench: no hyperfine: leaves out the Windows rows too (wall times only)", flush=True)
    else:
        prefix, reason = wine_prefix(sandbox, arguments.wine_prefix or os.path.join(work, "wineprefix"))
        if reason:
            missing("Wine (%s)" % reason, "apt-get install wine wine32:i386", "the Windows rows")
    master, slave = enter_private_dev(sandbox)

    # name, command line (no path in it: the programs lie in `work`), binary,
    # label in the chart (which draws every row).
    commands = [
        ("floor: static, no C library, only exits", "./floor", "floor", "floor (only exits)"),
        ("empty static C++ program, glibc", "./empty", "empty", "empty static C++ program, glibc"),
        ("pinpeek 3 (no such device, 255)", "./pinpeek 3", "pinpeek", "pinpeek 3 (255)"),
        ("pinpeek 2 (pty, 254)", "./pinpeek 2", "pinpeek", "pinpeek 2 (254)"),
    ]
    if "pinpeek-glibc" in binaries:
        commands += [
            ("pinpeek 3, static glibc build", "./pinpeek-glibc 3", "pinpeek-glibc", "pinpeek 3, glibc build"),
            ("pinpeek 2, static glibc build", "./pinpeek-glibc 2", "pinpeek-glibc", "pinpeek 2, glibc build"),
        ]
    if "pyserial" in peers:
        commands.append(("pyserial one-shot", "/usr/bin/python3 pyserial_cts.py " + PORT, None,
                         "pyserial (254)"))
    if "libserialport" in peers:
        commands.append(("libserialport one-shot", "./libserialport_cts " + PORT, "libserialport_cts",
                         "libserialport (255)"))

    times = wall_times([(name, line) for name, line, _, _ in commands], arguments.runs, work)
    paired = paired_wall_ratio("./floor", "./pinpeek 3", arguments.runs, work)
    rows = []
    for name, line, binary, label in commands:
        # The same fixed words as hyperfine's command lines, as an argument list.
        argv = line.split()
        rows.append({
            "name": name,
            "chart label": label,
            "status": exit_status(argv, work),
            "time": times[name],
            "instructions": instructions(argv, work),
            "calls": system_calls(argv, work),
            "rss": peak_memory_kib(argv, work),
            "size": size_of(os.path.join(work, binary)) if binary else None,
        })

    windows = None
    if prefix:
        env = dict(prefix.env)
        subprocess.Popen(["wineserver", "-p"], env=env).wait()
        wine_times = wall_times([("empty.exe", "wine empty.exe"), ("pinpeek.exe 3", "wine pinpeek.exe 3")],
                                max(50, arguments.runs // 6), work, env=env)
        windows = []
        for name, program, key in (("empty.exe (same toolchain and flags)", "empty.exe", "empty.exe"),
                                   ("pinpeek.exe 3 (no such port, 255)", "pinpeek.exe", "pinpeek.exe 3")):
            windows.append({"name": name, "median": wine_times[key]["median"],
                            "stddev": wine_times[key]["stddev"], "size": size_of(os.path.join(work, program))})
        prefix.kill_server()

    figures = {
        "recorded": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"),
        "platform": "%s, %d cores, %s" % (platform.platform(), os.cpu_count(),
                                          platform.processor() or platform.machine()),
        "machine": "%s, %d cores" % (platform.machine(), os.cpu_count()),
        "software": software(),
        "runs": arguments.runs,
        "rows": rows,
        "paired": list(paired) if paired else None,
        "windows": windows,
    }
    text = render(figures)
    print(text)
    if arguments.figures:
        with open(arguments.figures, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=1)
            f.write("\n")
    if arguments.document:
        generated_parts.rewrite(arguments.document, PART, text)
        print("bench: %s's %s part written" % (arguments.document, PART), flush=True)
    if arguments.chart:
        if chart.missing():
            missing(chart.PLOTTING_PACKAGE, "apt-get install " + chart.PLOTTING_PACKAGE, "the chart")
        elif not HYPERFINE:
            print("bench: no hyperfine: leaves out the chart too (it shows wall times)", flush=True)
        else:
            chart.draw_from_data(arguments.chart, arguments.figures or chart.BENCHMARK_DATA)
            print("bench: chart drawn to %s, with the lab's USB figures as recorded in %s" % (
                arguments.chart, os.path.relpath(chart.USB_DATA)), flush=True)
    os.close(master)
    os.close(slave)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
