#!/usr/bin/env python3
"""Start-up to first paint, as the user sees it: from exec to the first frame of the page on
the screen, against a bare WebKitGTK host measured in the same run.

A private Xvfb with a white root window and no window manager, so every window opens at the
top left corner. Each run execs one program (own HOME, own process group) and reads two pixels
of the root window every few milliseconds until the page's first screen shows: the black stage
on the left and the sidebar's #1f1f1f column on the right. The GTK window and an unpainted web
view are light, so neither counts. The programs take turns, round after round, and each
round's time is divided by the baseline's (the first program) of the same round; the medians
of those ratios are the figures to quote, since the machine's speed drifts between rounds.

    python3 bench/startup_paint.py [--runs N] BASELINE PROGRAM [PROGRAM ...]

Each program is a path or NAME=PATH. The baseline is normally the bare host that the build
makes (build/bench/startup/startup_bare_host); e.g.

    python3 bench/startup_paint.py --runs 20 build/bench/startup/startup_bare_host build/quorvel
"""
import argparse
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'tests' / 'e2e'))
from harness import Xvfb, wait_for  # noqa: E402

# Root-window points inside the page area of both windows (the program's menu bar is above
# y = 30): one on the stage's left edge, clear of the centred content, one in the sidebar's
# empty middle.
STAGE_POINT = (8, 400)
SIDEBAR_POINT = (350, 400)
POLL_S = 0.004
RUN_TIMEOUT_S = 60


class Screen:
    """Reads single pixels of the root window through Xlib."""

    def __init__(self, display):
        x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError(f'cannot open display {display}')
        self.root = x.XDefaultRootWindow(self.d)

    def pixel(self, px, py):
        image = self.x.XGetImage(self.d, self.root, px, py, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        value = self.x.XGetPixel(image, 0, 0)
        self.x.XDestroyImage(image)
        return (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF

    def page_shown(self):
        stage = self.pixel(*STAGE_POINT)
        side = self.pixel(*SIDEBAR_POINT)
        return max(stage) <= 8 and all(abs(c - 0x1f) <= 6 for c in side)

    def close(self):
        self.x.XCloseDisplay(self.d)


def one_run(screen, display, program, nice):
    home = Path(tempfile.mkdtemp(prefix='quorvel-startup-'))
    env = dict(os.environ)
    for key in ('QUORVEL_AUTOMATION', 'WAYLAND_DISPLAY'):
        env.pop(key, None)
    env.update({'DISPLAY': display, 'HOME': str(home), 'XDG_DATA_HOME': str(home / 'data'),
                'XDG_CACHE_HOME': str(home / 'cache'), 'XDG_CONFIG_HOME': str(home / 'config'),
                'NO_AT_BRIDGE': '1'})
    started = time.monotonic()
    proc = subprocess.Popen([program], env=env, cwd=home, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=(lambda: os.nice(nice)) if nice else None)
    try:
        while not screen.page_shown():
            if proc.poll() is not None:
                raise RuntimeError(f'{program} exited with {proc.returncode} before its page showed')
            if time.monotonic() - started > RUN_TIMEOUT_S:
                raise RuntimeError(f'{program} showed no page within {RUN_TIMEOUT_S} s')
            time.sleep(POLL_S)
        return (time.monotonic() - started) * 1000.0
    finally:
        # The web view's helper processes share the program's process group.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        wait_for(lambda: not group_alive(proc.pid), 20, what='the process group to end')
        wait_for(lambda: not screen.page_shown(), 20, what='the window to close')
        shutil.rmtree(home, ignore_errors=True)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


def parse_program(text):
    name, sep, path = text.partition('=')
    if not sep:
        name, path = Path(text).name, text
    path = str(Path(path).resolve())
    if not os.access(path, os.X_OK):
        sys.exit(f'not an executable: {path}')
    return name, path


def spread(values, fmt):
    return f'{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--runs', type=int, default=15, help='counted rounds (one run of each program each)')
    parser.add_argument('--nice', type=int, default=-10 if os.geteuid() == 0 else 0,
                        help='niceness of the X server and the programs (default -10 as root, so that other '
                             'work on a shared machine disturbs them less; 0 leaves it)')
    parser.add_argument('programs', nargs='+', help='baseline first; PATH or NAME=PATH')
    args = parser.parse_args()
    if len(args.programs) < 2:
        parser.error('give the baseline and at least one program')
    programs = [parse_program(p) for p in args.programs]

    x = Xvfb(extra=['-wr'])
    if args.nice:
        os.setpriority(os.PRIO_PROCESS, x.proc.pid, args.nice)
    screen = Screen(x.display)
    load_before = os.getloadavg()
    times = {name: [] for name, _ in programs}
    ratios = {name: [] for name, _ in programs[1:]}
    try:
        for _, path in programs:  # once each to warm the file caches
            one_run(screen, x.display, path, args.nice)
        for _ in range(args.runs):
            this_round = {name: one_run(screen, x.display, path, args.nice) for name, path in programs}
            for name, ms in this_round.items():
                times[name].append(ms)
            for name in ratios:
                ratios[name].append(this_round[name] / this_round[programs[0][0]])
    finally:
        screen.close()
        x.stop()
    load_after = os.getloadavg()

    print(f'rounds: {args.runs}; niceness {args.nice}; load average (1 min) {load_before[0]:.1f} before, '
          f'{load_after[0]:.1f} after, on {os.cpu_count()} CPUs')
    print('exec -> page on screen, ms: median (min-max)')
    width = max(len(name) for name, _ in programs)
    for name, _ in programs:
        print(f'  {name:<{width}}  {spread(times[name], "{:.0f}")}')
    print(f'ratio to {programs[0][0]}, pair by pair: median (min-max)')
    for name in ratios:
        print(f'  {name:<{width}}  {spread(ratios[name], "{:.2f}")}')


if __name__ == '__main__':
    main()
