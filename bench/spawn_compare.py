#!/usr/bin/env python3
"""Two builds' spawn_bench side by side: each round runs both binaries, the order reversed every
other round so that the machine's drift falls on both alike; prints the median over the rounds of
every benchmark and the ratio of the second build to the first. Figures only, never asserted.

    python3 bench/spawn_compare.py ROUNDS NAME=SPAWN_BENCH NAME=SPAWN_BENCH
    e.g. python3 bench/spawn_compare.py 8 old=/tmp/old/build/bench/spawn_bench new=build/bench/spawn_bench
"""
import json
import os
import statistics
import subprocess
import sys


def main():
    rounds = int(sys.argv[1])
    builds = dict(arg.split('=', 1) for arg in sys.argv[2:4])
    names = list(builds)
    times = {name: {} for name in names}
    for r in range(rounds):
        for name in (names if r % 2 == 0 else names[::-1]):
            out = subprocess.run([builds[name], '--benchmark_format=json', '--benchmark_min_time=0.5'],
                                 capture_output=True, text=True, check=True).stdout
            for b in json.loads(out)['benchmarks']:
                times[name].setdefault(b['name'], []).append(b['real_time'])
    first, second = names
    print(f'{rounds} rounds, order alternating; load average now {os.getloadavg()[0]:.1f}')
    for bench, values in times[second].items():
        a, b = statistics.median(times[first][bench]), statistics.median(values)
        print(f'{bench:40s} {first} {a:10.1f}  {second} {b:10.1f}  {second}/{first} {b / a:5.2f}')


if __name__ == '__main__':
    main()
