#!/usr/bin/env python3
"""Start-up to an idle window, and peak memory, of usbkey-admin against a bare Qt program.

Both programs are started offscreen (QT_QPA_PLATFORM=offscreen), one after the other and
interleaved (which of the two goes first alternates from round to round), on the two demo
keys made for the run in a private SoftHSM2 folder. Each run has its own home, settings
and runtime folders. Both link the same idle probe (app/StartupProbe.cpp): with
USBKEY_BENCH_QUIT_AT_IDLE set, a program leaves its event loop the first time the loop is
about to wait after its window has painted, and prints when that was, the processor time
and peak resident memory (VmHWM) it had used, and how many events it had handled.

"Start to idle" runs from just before the process is started (CLOCK_MONOTONIC, here) to
that moment (CLOCK_MONOTONIC, in the program): loading the libraries, creating the window,
discovering the keys, the first paint. Each row is the median of the runs.

    cmake --preset bench && cmake --build --preset bench
    bench/startup.py [--bin build/bench/bin] [--runs 10] [--csv docs/performance-startup.csv]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def parse_probe(text):
    for line in text.splitlines():
        if line.startswith("idle_ns="):
            return {key: int(value) for key, value in (field.split("=") for field in line.split())}
    raise RuntimeError("the program printed no idle line: " + text)


def run_once(program, env, scratch, index):
    runtime = os.path.join(scratch, "runtime-%d" % index)
    os.mkdir(runtime, 0o700)
    env = dict(env, XDG_RUNTIME_DIR=runtime)
    start = time.monotonic_ns()
    process = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    output = process.stdout.read().decode()
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("%s ended with %d" % (program, process.returncode))
    probe = parse_probe(output)
    return {
        "start_ms": (probe["idle_ns"] - start) / 1e6,
        "paint_ms": (probe["first_paint_ns"] - start) / 1e6,
        "cpu_ms": probe["cpu_us"] / 1e3,
        "rss_mib": probe["peak_rss_kib"] / 1024.0,
        "events": probe["events"],
    }


ROWS = [
    ("start_ms", "Start to idle window", "ms"),
    ("rss_mib", "Peak resident memory", "MiB"),
    ("cpu_ms", "Processor time to idle", "ms"),
    ("paint_ms", "Start to first paint", "ms"),
    ("events", "Events handled before idle", "events"),
]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin", default=os.path.join(root, "build", "bench", "bin"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=2, help="rounds run first and not counted")
    parser.add_argument("--csv", help="write the rows to this CSV file as well")
    args = parser.parse_args()

    ours = os.path.join(args.bin, "usbkey-admin")
    bare = os.path.join(args.bin, "bare_window")
    maker = os.path.join(args.bin, "usbkey-demo-keys")
    for program in (ours, bare, maker):
        if not os.access(program, os.X_OK):
            sys.exit("%s is missing: cmake --preset bench && cmake --build --preset bench" % program)

    scratch = tempfile.mkdtemp(prefix="usbkey-startup-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        demo = os.path.join(scratch, "demo")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "QT_QPA_PLATFORM": "offscreen",
            "SOFTHSM2_CONF": os.path.join(demo, "softhsm2.conf"),
            "HOME": os.path.join(scratch, "home"),
            "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
            "USBKEY_BENCH_QUIT_AT_IDLE": "1",
        }
        for folder in ("home", "config"):
            os.mkdir(os.path.join(scratch, folder))
        subprocess.run([maker, demo], env=env, check=True, stdout=subprocess.DEVNULL)

        results = {ours: [], bare: []}
        index = 0
        for round_ in range(args.warmup + args.runs):
            order = (ours, bare) if round_ % 2 == 0 else (bare, ours)
            for program in order:
                index += 1
                sample = run_once(program, env, scratch, index)
                if round_ >= args.warmup:
                    results[program].append(sample)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    lines = ["row,ours,bare,ratio,unit"]
    print("| measure (median of %d, interleaved) | ours | bare Qt | ours / bare |" % args.runs)
    print("|---|---:|---:|---:|")
    for key, name, unit in ROWS:
        ours_median = statistics.median(sample[key] for sample in results[ours])
        bare_median = statistics.median(sample[key] for sample in results[bare])
        ratio = ours_median / bare_median if bare_median else float("nan")
        print("| %s (%s) | %.1f | %.1f | **%.2f×** |" % (name, unit, ours_median, bare_median, ratio))
        lines.append('"%s (%s)",%.2f,%.2f,%.3f,%s' % (name, unit, ours_median, bare_median, ratio, unit))
    if args.csv:
        with open(args.csv, "w") as out:
            out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
