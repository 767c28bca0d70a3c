#!/usr/bin/env python3
"""Times the headless driver from process start to its first answer, homes taking turns.

    first_answer.py DRIVER ROUNDS NAME=HOME...

Each home gets one unmeasured start (the program and its files into the page cache), then
ROUNDS measured ones, the homes in turn and each round in the other order. A start is timed from
just before the process is started until the answer to {"query":"window"}, its first request,
is read. Prints one line per home: "NAME median_seconds fastest_seconds peak_kib", the peak
being the largest resident set size of its runs.
"""
import json
import os
import statistics
import subprocess
import sys
import time


def start(driver, home):
    """Seconds from starting the driver to reading its first answer, and its peak KiB."""
    began = time.perf_counter()
    process = subprocess.Popen([driver, "--home", home, "--site-host", "127.0.0.1", "--site-port", "9"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    process.stdin.write(b'{"id":1,"query":"window"}\n')
    process.stdin.flush()
    while True:
        line = process.stdout.readline()
        if not line:
            raise SystemExit("first_answer: the driver ended without answering")
        if json.loads(line).get("id") == 1:
            break
    took = time.perf_counter() - began
    process.stdin.close()
    process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0  # reaped above
    return took, usage.ru_maxrss


def main():
    driver, rounds = sys.argv[1], int(sys.argv[2])
    homes = dict(argument.split("=", 1) for argument in sys.argv[3:])
    names = list(homes)
    times = {name: [] for name in names}
    peak = {name: 0 for name in names}
    for name in names:
        start(driver, homes[name])
    for round_number in range(rounds):
        for name in names if round_number % 2 == 0 else reversed(names):
            took, kib = start(driver, homes[name])
            times[name].append(took)
            peak[name] = max(peak[name], kib)
    for name in names:
        print("%s %.6f %.6f %d" % (name, statistics.median(times[name]), min(times[name]), peak[name]))


main()
