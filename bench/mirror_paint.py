#!/usr/bin/env python3
"""Socket to canvas, side by side: the real program under Xvfb mirroring a fake phone that
streams 1080 x 2400 at 60 fps, H.264 High profile with CABAC at 8 Mbit/s and a key frame every
10 s (as a phone's encoder does), paced at the phone's rate and looped.

Every variant (a program binary, optionally with environment settings) is run in turn, the
rounds interleaved so that the machine's load falls alike on all of them, and each round runs
the variants in the reverse order of the round before: what a run leaves behind (the tail of
its busy processes, a warm cache) and the drift of others' load then fall on every variant
alike. The first variant named is the reference of every ratio. Per run, over the measuring
window:
  - frames drawn per second against packets arriving in the page (60 /s sent);
  - socket -> canvas latency: the fake server notes the wall time of every packet write, the
    page the wall time of every frame drawn, by time stamp; median and p95 over the window and
    in each 10 s of it (growth, and what the first seconds after a change of load do);
  - CPU time of the program and its WebKit processes per frame drawn, and their summed RSS;
  - the decoder alone, afterwards in the same page with the stream stopped: the clip's packets
    fed to a fresh VideoDecoder at 60 fps (decode() to output), and all at once (frames decoded
    per second: what the decoder can do without drawing).
With --load, each run adds a background load of 2 x the CPU count busy processes from the start
of mirroring to the end of the run, bounded in time. Figures are printed, never asserted.

With --starts N, each run is one launch of the program measuring stream starts instead: the
page connects N times in turn (the first start, then the connect button), and per start the
backlogs shed in the first --start-window seconds after the decoder's configuration and in as
many seconds after those (the steady state), with the frames drawn per second then. The first
start of a launch meets what only a launch sets up (the page's first decoder, its painter and
canvas); the later ones tell it apart from the steady state. Over the rounds (launches) the
counts are totals: in how many launches the first start shed, in how many of the later starts.
With --load the busy processes run from before the program starts, so that every start meets them.

With --quiet-starts N (and no --starts), every round also launches each variant once more after
its measured runs, without the load, and measures N stream starts there as --starts does: the
loaded runs and the quiet launches of all the builds then interleave in one run.

Each round is a pair (or a set) of runs taken under the same conditions: besides the medians
over the rounds, the measured runs' p95 and median latency are listed per round with the load
average before each run, with every variant's ratio to the reference in that round and the
median of those ratios.

A variant is NAME=BINARY followed by environment settings KEY=VALUE and, to try a change of
the page without building it, inject=FILE: a script run in the page once mirroring has begun
(bench/levers/ holds the ones tried, each run after levers/prelude.js). With --trace DIR each
measured run also leaves DIR/roundR-NAME.json: the frames drawn (the warm-up's too) and the
packets written with their wall times, and what levers/trace_decoder.js, put into the page at
its launch, noted of its decoder (it changes nothing, so the runs' figures stand as well).

    python3 bench/mirror_paint.py [--seconds S] [--warmup S] [--rounds R] [--load] \\
        [--starts N | --quiet-starts N] [--start-window S] NAME=BINARY[,KEY=VALUE...][,inject=FILE] [NAME=...]
    e.g. python3 bench/mirror_paint.py --rounds 3 base=/tmp/base/quorvel-demo new=build/quorvel-demo
         python3 bench/mirror_paint.py --rounds 10 --starts 4 base=/tmp/base/quorvel-demo new=build/quorvel-demo
         python3 bench/mirror_paint.py --rounds 5 --load --seconds 40 --quiet-starts 3 --start-window 4 \\
             base=/tmp/base/quorvel-demo new=build/quorvel-demo
"""
import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / 'tests' / 'e2e'))
sys.path.insert(0, str(root / 'bench'))
from harness import App, WebDriverError, Xvfb, wait_for  # noqa: E402
from mirror_memory import kib, program_processes  # noqa: E402
from phone import PHASE, FakePhone, h264_stream, start_app, streams_dir  # noqa: E402

WIDTH, HEIGHT, FPS = 1080, 2400, 60
CLIP_FRAMES, GOP, BITRATE = 600, 600, 8_000_000
ALONE_PACKETS = 300
WINDOW_S = 10  # the measuring window's latency is also given per this many seconds
CLOCK_TICK = os.sysconf('SC_CLK_TCK')
LEVER_PRELUDE = root / 'bench' / 'levers' / 'prelude.js'
TRACE_PAGE = root / 'bench' / 'levers' / 'trace_decoder.js'

# Notes the wall time of every video frame drawn on a 2D canvas, by its time stamp. A page that
# records its draws itself (__QUORVEL_MIRROR_STATS__.draws) is read instead.
HOOK_DRAW = '''
    if (!window.__bench_draws) {
      window.__bench_draws = [];
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
        const out = draw.call(this, image, ...rest);
        if (typeof VideoFrame !== 'undefined' && image instanceof VideoFrame) {
          window.__bench_draws.push([image.timestamp, performance.timeOrigin + performance.now()]);
        }
        return out;
      };
    }
    return null;'''

TAKE_DRAWS = '''
    const s = window.__QUORVEL_MIRROR_STATS__;
    const own = s && s.draws;
    const d = own ? own.splice(0) : window.__bench_draws;
    if (!own) window.__bench_draws = [];
    return d.map(([timestamp, at]) => [Number(timestamp), Number(at)]);'''
STATS = '''const s = window.__QUORVEL_MIRROR_STATS__;
    return s ? {packets: s.packets, drawn: s.drawn, shed: s.shed || 0} : null;'''

# The decoder alone: `packets` (AVCC, base64) fed at `fps` (0: all at once) to a fresh decoder;
# decode() to output per frame, and the time from the first decode() to the last output.
DECODE_ALONE = '''
    const [codec, description, packets, fps] = arguments;
    const done = arguments[arguments.length - 1];
    const bytes = b => Uint8Array.from(atob(b), c => c.charCodeAt(0));
    const sent = new Map(), lat = [];
    let failed = null, first = 0, last = 0;
    const dec = new VideoDecoder({
      output: f => {
        last = performance.now();
        const t = sent.get(f.timestamp);
        if (t !== undefined) lat.push(last - t);
        f.close();
      },
      error: e => { failed = String(e); },
    });
    const desc = bytes(description);
    VideoDecoder.isConfigSupported({codec, description: desc, hardwareAcceleration: 'prefer-hardware'})
      .then(a => {
        dec.configure({codec, description: desc,
                       hardwareAcceleration: a.supported ? 'prefer-hardware' : 'no-preference'});
        const chunks = packets.map(([key, ts, data]) =>
          new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: ts, data: bytes(data)}));
        const finish = () => dec.flush().then(
          () => { dec.close(); done({lat, seconds: (last - first) / 1000}); },
          e => done({error: String(e)}));
        first = performance.now();
        if (!fps) {
          for (const c of chunks) { sent.set(c.timestamp, performance.now()); dec.decode(c); }
          finish();
          return;
        }
        let i = 0;
        const next = () => {
          if (failed) { done({error: failed}); return; }
          if (i >= chunks.length) { finish(); return; }
          sent.set(chunks[i].timestamp, performance.now());
          dec.decode(chunks[i]);
          i += 1;
          setTimeout(next, Math.max(0, first + i * 1000 / fps - performance.now()));
        };
        next();
      }, e => done({error: String(e)}));'''


def avcc(payload):
    out = b''
    for _, n, e in h264_stream.nal_ranges(payload):
        out += len(payload[n:e]).to_bytes(4, 'big') + payload[n:e]
    return out


def decoder_config(meta):
    sps, pps = bytes.fromhex(meta['sps']), bytes.fromhex(meta['pps'])
    record = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + len(sps).to_bytes(2, 'big') + sps + \
        bytes([1]) + len(pps).to_bytes(2, 'big') + pps
    return f'avc1.{sps[1]:02x}{sps[2]:02x}{sps[3]:02x}', base64.b64encode(record).decode()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100 * len(values)))] if values else float('nan')


def median(values):
    return statistics.median(values) if values else float('nan')


def cpu_seconds(pid):
    """CPU time so far of the program and its WebKit processes."""
    total = 0
    for p, _ in program_processes(pid):
        try:
            fields = Path(f'/proc/{p}/stat').read_text().rsplit(')', 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICK


def rss_mib(pid):
    return sum(kib(p, 'VmRSS', 'status') for p, _ in program_processes(pid)) / 1024


class Load:
    """Busy processes, twice the CPU count, each ending by itself after `seconds`."""
    SPIN = 'import sys, time\nend = time.monotonic() + float(sys.argv[1])\nwhile time.monotonic() < end: pass\n'

    def __init__(self, seconds):
        n = 2 * (os.cpu_count() or 1)
        self.procs = [subprocess.Popen([sys.executable, '-c', self.SPIN, str(seconds)]) for _ in range(n)]

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


class Clip:
    def __init__(self):
        self.bin, json_path = h264_stream.make_stream(streams_dir(), WIDTH, HEIGHT, FPS, CLIP_FRAMES, BITRATE, 1,
                                                      gop=GOP)
        meta = __import__('json').loads(Path(json_path).read_text())
        self.codec, self.description = decoder_config(meta)
        raw = [p for f, p in h264_stream.read_packets(self.bin) if not f & h264_stream.CONFIG_FLAG]
        self.alone = [[p['key'], p['pts'], base64.b64encode(avcc(r)).decode()]
                      for p, r in list(zip(meta['packets'], raw))[:ALONE_PACKETS]]


def end_run(background, app, phone, x):
    """Ends what a measured run started, the newest first."""
    if background:
        background.stop()
    if app:
        app.stop()
    phone.cleanup()
    x.stop()


def run_once(binary, env, inject, clip, seconds, warmup, load, trace=None):
    x = Xvfb()
    phone = FakePhone(WIDTH, HEIGHT, stream=clip.bin, server={'log_writes': True})
    app = background = None
    try:
        app = start_app(App, binary, x.display, phone, env)
        app.execute(HOOK_DRAW)
        if trace:
            app.execute(TRACE_PAGE.read_text())
        wait_for(lambda: app.execute(PHASE) == 'mirror', 60, what='mirroring')
        if inject:
            time.sleep(0.5)  # the canvas at its place
            app.execute(LEVER_PRELUDE.read_text() + Path(inject).read_text())
        load_at = time.time() * 1000.0
        if load:
            background = Load(warmup + seconds + 40)
        time.sleep(warmup)  # past the start: decoder warm, window at its size
        pid = app.pid()
        before = app.execute(TAKE_DRAWS)  # the warm-up's, for --trace only
        s0, c0, t0, w0 = app.execute(STATS), cpu_seconds(pid), time.monotonic(), time.time() * 1000.0
        draws, rss = [], []
        while time.monotonic() - t0 < seconds:
            time.sleep(min(1.0, max(0.0, t0 + seconds - time.monotonic())))
            try:
                draws += app.execute(TAKE_DRAWS)
            except WebDriverError as e:  # rare; the next pass takes what is left
                print(f'  (draws not read: {e})', flush=True)
            rss.append(rss_mib(pid))
        s1, c1, t1 = app.execute(STATS), cpu_seconds(pid), time.monotonic()
        page_trace = app.execute('return window.__bench_trace || null') if trace else None

        # The decoder alone, with the stream stopped: its server ends, and the page's decoder
        # works off what it still holds before the measurement begins.
        app.invoke('stop_scrcpy_stream')
        decoded = 'return window.__QUORVEL_MIRROR_STATS__.decoded'
        last, still = app.execute(decoded), time.monotonic()
        while time.monotonic() - still < 1.5:
            time.sleep(0.25)
            now = app.execute(decoded)
            if now != last:
                last, still = now, time.monotonic()
        paced = app.execute_async(DECODE_ALONE, clip.codec, clip.description, clip.alone, FPS)
        burst = app.execute_async(DECODE_ALONE, clip.codec, clip.description, clip.alone, 0)
        runs = phone.runs()
        writes = {}
        for line in (phone.state / f'writes-{runs}.txt').read_text().splitlines():
            pts, at = line.split()
            writes[int(pts)] = float(at) * 1000.0
    finally:
        end_run(background, app, phone, x)

    for r in (paced, burst):
        if 'error' in r:
            raise RuntimeError(f'decoder alone failed: {r["error"]}')
    if runs != 1:
        print(f'  (the page reconnected: {runs} server runs; latencies from the last)', flush=True)
    elapsed = t1 - t0
    if trace:
        # Wall times in ms; the load (if any) came at load_at, the window began at w0.
        trace.write_text(json.dumps({'load_at': load_at, 'w0': w0, 'seconds': elapsed, 'draws': before + draws,
                                     'writes': writes, 'page': page_trace}))
    timed = [(at - w0, at - writes[ts]) for ts, at in draws if ts in writes]
    drawn = s1['drawn'] - s0['drawn']
    latencies = [lat for _, lat in timed]
    windows = {}
    for start in range(0, max(1, int(seconds + 0.5)), WINDOW_S):
        span = [lat for at, lat in timed if start * 1000 <= at < (start + WINDOW_S) * 1000]
        label = f'{start}-{start + WINDOW_S} s'
        windows[f'latency median {label} ms'] = median(span)
        windows[f'latency p95 {label} ms'] = pct(span, 95)
    return {
        'packets /s': (s1['packets'] - s0['packets']) / elapsed,
        'drawn /s': drawn / elapsed,
        'drawn / sent': drawn / (FPS * elapsed),
        'latency median ms': median(latencies),
        'latency p95 ms': pct(latencies, 95),
        **windows,
        'backlogs shed': s1['shed'] - s0['shed'],
        'CPU ms / drawn frame': (c1 - c0) * 1000.0 / drawn if drawn else float('nan'),
        'CPU cores': (c1 - c0) / elapsed,
        'RSS MiB (max)': max(rss) if rss else float('nan'),
        'decoder alone median ms': median(paced['lat']),
        'decoder alone p95 ms': pct(paced['lat'], 95),
        'decoder alone frames /s': len(burst['lat']) / burst['seconds'] if burst['seconds'] else float('nan'),
    }


CONNECTED = ("const v = document.querySelector('[data-testid=main-view]')?.dataset;"
             "return !!v && v.phase === 'mirror' && v.connected === 'true' && v.connecting === 'false'")
CONNECT = "document.querySelector('[data-testid=connect-button]').click(); return null"


def run_starts(binary, env, inject, clip, starts, window, load):
    """One launch of the program and `starts` stream starts in it (the first, then the connect
    button): per start the backlogs shed in its first `window` seconds and in the next."""
    x = Xvfb()
    phone = FakePhone(WIDTH, HEIGHT, stream=clip.bin)
    app = background = None
    early, steady, drawn = [], [], []
    try:
        if load:
            background = Load(starts * (2 * window + 15) + 90)
        app = start_app(App, binary, x.display, phone, env)
        for i in range(starts):
            runs = phone.runs()
            if i:
                app.execute(CONNECT)
            # The first start waits for the program as well, which a loaded machine slows down.
            wait_for(lambda: phone.runs() > runs and app.execute(CONNECTED), 180 if not i else 60,
                     what=f'stream start {i + 1}')
            if inject and not i:
                app.execute(LEVER_PRELUDE.read_text() + Path(inject).read_text())
            # Whatever the first start shed before it was seen connected is its own.
            s0 = app.execute(STATS) if i else None
            s0 = s0 or {'packets': 0, 'drawn': 0, 'shed': 0}
            time.sleep(window)
            s1 = app.execute(STATS)
            time.sleep(window)
            s2 = app.execute(STATS)
            early.append(s1['shed'] - s0['shed'])
            steady.append(s2['shed'] - s1['shed'])
            drawn.append((s2['drawn'] - s1['drawn']) / window)
    finally:
        end_run(background, app, phone, x)
    return {
        f'first start shedding in its first {window:g} s (launches)': int(early[0] > 0),
        f'later starts shedding in their first {window:g} s (starts)': sum(e > 0 for e in early[1:]),
        f'sheds in the first {window:g} s, all starts': sum(early),
        f'sheds in the next {window:g} s, all starts': sum(steady),
        f'drawn /s in the next {window:g} s, first start': drawn[0],
        f'drawn /s in the next {window:g} s, median': median(drawn),
    }


# Figures of --starts that are counted over the launches rather than taken as a median.
COUNTED = ('(launches)', '(starts)', 'all starts')


def parse_variant(text):
    name, _, rest = text.partition('=')
    binary, *settings = rest.split(',')
    if not name or not binary:
        raise argparse.ArgumentTypeError(f'not NAME=BINARY[,KEY=VALUE...]: {text}')
    env = dict(s.split('=', 1) for s in settings)
    inject = env.pop('inject', None)
    return name, str(Path(binary).resolve()), env, inject


def summary(title, results, starts):
    """The figures over the rounds, every one against the first variant's."""
    failed = [name for name, runs in results.items() if not runs]
    if failed:
        print(f'\nno figures for: {", ".join(failed)}')
    results = {name: runs for name, runs in results.items() if runs}
    if not results:
        return False
    ref = next(iter(results))
    keys = list(results[ref][0])
    width = max(len(k) for k in keys)
    print()
    if title:
        print(title)
    counted = bool(starts)
    print(f'{"median over rounds" + (" (counts: total over launches)" if counted else ""):{width}}  ' +
          '  '.join(f'{n:>18}' for n in results))
    for k in keys:
        total = counted and k.endswith(COUNTED)
        pick = sum if total else median
        base = pick([f[k] for f in results[ref]])
        cells = []
        for name in results:
            v = pick([f[k] for f in results[name]])
            if total and k.endswith('(launches)'):
                cells.append(f'{v:5.0f} of {len(results[name]):<3}')
            elif total and k.endswith('(starts)'):
                cells.append(f'{v:5.0f} of {len(results[name]) * (starts - 1):<3}')
            else:
                ratio = f'({v / base:.2f}x)' if name != ref and base and base == base else ''
                cells.append(f'{v:9.1f} {ratio:>8}')
        print(f'{k:{width}}  ' + '  '.join(f'{c:>18}' for c in cells))
    return True


def pairs(results, loads, keys=('latency p95 ms', 'latency median ms')):
    """Per round, each variant's figure (load average before its run) and its ratio to the
    reference's in the same round; then the median of those ratios."""
    names = [name for name, runs in results.items() if runs]
    if len(names) < 2:
        return
    ref = names[0]
    for key in keys:
        print(f'\nper round, {key} (load average before the run); ratio to {ref} in the same round')
        print(f'{"round":>5}  ' + '  '.join(f'{n:>16}' for n in names) + '  ' +
              '  '.join(f'{n + " / " + ref:>16}' for n in names[1:]))
        ratios = {n: [] for n in names[1:]}
        for r in sorted({r for n in names for r in results[n]}):
            cells = [f'{results[n][r][key]:8.0f} ({loads[n][r]:4.1f})' if r in results[n] else f'{"-":>16}'
                     for n in names]
            shown = []
            for n in names[1:]:
                if r in results[n] and r in results[ref] and results[ref][r][key]:
                    ratio = results[n][r][key] / results[ref][r][key]
                    ratios[n].append(ratio)
                    shown.append(f'{ratio:16.2f}')
                else:
                    shown.append(f'{"-":>16}')
            print(f'{r + 1:5d}  ' + '  '.join(f'{c:>16}' for c in cells) + '  ' + '  '.join(shown))
        print(f'{"median of the ratios":>{5 + 18 * len(names)}}  ' +
              '  '.join(f'{median(ratios[n]):16.2f}' + f' ({len(ratios[n])})' for n in names[1:]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('variants', nargs='+', type=parse_variant)
    ap.add_argument('--seconds', type=float, default=30)
    ap.add_argument('--warmup', type=float, default=3)
    ap.add_argument('--rounds', type=int, default=1)
    ap.add_argument('--load', action='store_true')
    ap.add_argument('--starts', type=int, default=0)
    ap.add_argument('--start-window', type=float, default=5)
    ap.add_argument('--quiet-starts', type=int, default=0)
    ap.add_argument('--trace', type=Path, help='a folder: per measured run, its draws, the writes and '
                    'what a tracing lever (levers/trace_decoder.js) noted, as JSON')
    a = ap.parse_args()
    if a.starts and a.quiet_starts:
        ap.error('--quiet-starts goes with the measured runs, not with --starts')

    if a.trace:
        a.trace.mkdir(parents=True, exist_ok=True)
    clip = Clip()
    measured = (f'{a.starts} stream starts, {a.start_window:g} s + {a.start_window:g} s each' if a.starts else
                f'window {a.seconds:.0f} s after {a.warmup:.0f} s')
    if a.quiet_starts:
        measured += (f'; then a launch without the load, {a.quiet_starts} stream starts, '
                     f'{a.start_window:g} s + {a.start_window:g} s each')
    print(f'stream: {WIDTH}x{HEIGHT} {FPS} fps, High/CABAC, {BITRATE / 1e6:.0f} Mbit/s, key frame every '
          f'{GOP / FPS:.0f} s; {measured}, {a.rounds} round(s)'
          f'{", background load of " + str(2 * os.cpu_count()) + " busy processes" if a.load else ""}', flush=True)
    # Each round runs every variant once, then (with --quiet-starts) launches every variant once
    # more without the load; every other round takes the variants in reverse order.
    kinds = [('', a.starts, a.load)] + ([('launch ', a.quiet_starts, False)] if a.quiet_starts else [])
    results = {kind: {name: [] for name, *_ in a.variants} for kind, *_ in kinds}
    by_round = {name: {} for name, *_ in a.variants}  # the measured runs, by round
    loads = {name: {} for name, *_ in a.variants}
    for r in range(a.rounds):
        for kind, starts, load in kinds:
            for name, binary, env, inject in (a.variants if r % 2 == 0 else a.variants[::-1]):
                load_before = os.getloadavg()[0]
                label = f'round {r + 1} {kind}{name} (load average {load_before:.1f})'
                try:
                    if starts:
                        figures = run_starts(binary, env, inject, clip, starts, a.start_window, load)
                    else:
                        trace = a.trace / f'round{r + 1}-{name}.json' if a.trace else None
                        figures = run_once(binary, env, inject, clip, a.seconds, a.warmup, load, trace)
                except (WebDriverError, RuntimeError, TimeoutError, AssertionError) as e:
                    # A page that crashed or hung is a result too; the other variants go on.
                    print(f'{label}: failed: {e}', flush=True)
                    continue
                results[kind][name].append(figures)
                if not kind and not starts:
                    by_round[name][r], loads[name][r] = figures, load_before
                print(f'{label}: ' + ', '.join(f'{k} {v:.1f}' for k, v in figures.items()), flush=True)

    shown = [summary('launches without the load:' if kind else '', results[kind], starts)
             for kind, starts, _ in kinds]
    if not a.starts:
        pairs(by_round, loads)
    if not any(shown):
        sys.exit(1)


if __name__ == '__main__':
    main()
