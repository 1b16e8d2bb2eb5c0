#!/usr/bin/env python3
"""Start-up to first paint of the real program under Xvfb.

Each run starts the program through WebKitWebDriver (as the end-to-end tests do), takes the
page's navigation start and first contentful paint from the Paint Timing entries, and relates
them to the moment the program was asked to start. Reported as medians and as ratios of the
same run (page share of the whole start), never asserted.

    python3 bench/startup_paint.py build/quorvel [runs]
"""
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'tests' / 'e2e'))
from harness import App, Xvfb, wait_for  # noqa: E402

PAINT = '''
    const paint = performance.getEntriesByName('first-contentful-paint')[0]
        || performance.getEntriesByName('first-paint')[0];
    return paint ? {origin: performance.timeOrigin, paint: paint.startTime} : null;'''


def one_run(binary, display):
    started = time.time() * 1000.0
    app = App(binary, display)
    try:
        timing = wait_for(lambda: app.execute(PAINT), 30, what='a paint entry')
    finally:
        app.stop()
    navigation = timing['origin'] - started
    return navigation, navigation + timing['paint']


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    x = Xvfb()
    try:
        one_run(binary, x.display)  # warm the caches once
        samples = [one_run(binary, x.display) for _ in range(runs)]
    finally:
        x.stop()
    nav = statistics.median(s[0] for s in samples)
    paint = statistics.median(s[1] for s in samples)
    print(f'runs: {runs}')
    print(f'start -> page navigation: median {nav:.0f} ms')
    print(f'start -> first paint:     median {paint:.0f} ms')
    print(f'page work / whole start:  {(paint - nav) / paint:.2f}')


if __name__ == '__main__':
    main()
