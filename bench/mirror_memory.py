#!/usr/bin/env python3
"""Memory of the whole program while it mirrors: the real program under Xvfb with a fake phone
streaming 1080 x 2400 at 60 fps in a loop. The program's process and its WebKit processes (not
the fake phone's) are sampled every 30 s; the figure is the size after `minutes` against the
size after the first minute (goal: no growth, a ratio near 1.0). Never asserted.

Both the resident size (RSS) and the proportional size (PSS, shared pages split between the
processes that map them) are given; PSS is the fairer sum over several processes.

    python3 bench/mirror_memory.py build/quorvel-demo [minutes [first]]   (defaults: 10 and 1)
"""
import os
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / 'tests' / 'e2e'))
from harness import App, Xvfb, wait_for  # noqa: E402
from phone import PHASE, FakePhone, h264_stream, start_app, streams_dir  # noqa: E402

WIDTH, HEIGHT, FPS = 1080, 2400, 60


def children():
    kids = {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            kids.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            pass
    return kids


def program_processes(pid):
    """The program and every descendant that is the program or WebKit (not the phone's fakes)."""
    kids = children()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            name = Path(f'/proc/{p}/comm').read_text().strip()
        except OSError:
            continue
        if p == pid or name.startswith('WebKit') or name.startswith('quorvel'):
            out.append((p, name))
        todo += kids.get(p, [])
    return out


def kib(pid, key, path):
    try:
        for line in Path(f'/proc/{pid}/{path}').read_text().splitlines():
            if line.startswith(key + ':'):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def sample(pid):
    procs = program_processes(pid)
    rss = sum(kib(p, 'VmRSS', 'status') for p, _ in procs)
    pss = sum(kib(p, 'Pss', 'smaps_rollup') for p, _ in procs)
    return rss, pss, sorted(name for _, name in procs)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    first = float(sys.argv[3]) if len(sys.argv) > 3 else 1
    # The clip of mirror_paint.py: 10 s, High profile with CABAC, 8 Mbit/s, one key frame.
    bin_path, _ = h264_stream.make_stream(streams_dir(), WIDTH, HEIGHT, FPS, 600, 8_000_000, 1, gop=600)
    x = Xvfb()
    phone = FakePhone(WIDTH, HEIGHT, stream=bin_path)
    app = None
    samples = []
    try:
        app = start_app(App, binary, x.display, phone)
        pid = app.pid()
        wait_for(lambda: app.execute(PHASE) == 'mirror', 60, what='mirroring')
        start = time.monotonic()
        drawn0 = app.execute('return window.__QUORVEL_MIRROR_STATS__.drawn')
        next_at = 0.0
        while True:
            now = time.monotonic() - start
            if now >= next_at:
                rss, pss, names = sample(pid)
                samples.append((now, rss, pss))
                print(f'{now / 60:5.1f} min  RSS {rss / 1024:7.1f} MiB  PSS {pss / 1024:7.1f} MiB  '
                      f'({len(names)} processes)', flush=True)
                next_at += 30
            if now >= minutes * 60:
                break
            time.sleep(min(1.0, max(0.0, next_at - now)))
        drawn = app.execute('return window.__QUORVEL_MIRROR_STATS__.drawn') - drawn0
        phase = app.execute(PHASE)
    finally:
        if app:
            app.stop()
        phone.cleanup()
        x.stop()

    def at(t):
        return min(samples, key=lambda s: abs(s[0] - t))
    a, b = at(first * 60), samples[-1]
    print(f'processes: {", ".join(names)}')
    print(f'frames drawn: {drawn} in {b[0] / 60:.1f} min ({drawn / b[0]:.1f} /s); phase at the end: {phase}')
    print(f'RSS after {b[0] / 60:.1f} min / after {a[0] / 60:.1f} min: {b[1] / a[1]:.3f} '
          f'({a[1] / 1024:.1f} -> {b[1] / 1024:.1f} MiB)')
    print(f'PSS after {b[0] / 60:.1f} min / after {a[0] / 60:.1f} min: {b[2] / a[2]:.3f} '
          f'({a[2] / 1024:.1f} -> {b[2] / 1024:.1f} MiB)')


if __name__ == '__main__':
    main()
