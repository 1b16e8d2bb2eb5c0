#!/usr/bin/env python3
"""Socket to canvas: the real program under Xvfb mirroring a fake phone that streams a
1080 x 2400, 60 fps H.264 clip (made with ffmpeg) in a loop at its own pace.

Measured in one run, in one page:
  - latency from the fake server writing a packet to that frame being drawn on the canvas
    (the server notes the wall time of each write; the page notes the wall time of each
    drawImage of a video frame, by its time stamp);
  - frames drawn per second while the stream runs, against the 60 the phone sends;
  - the page's decoder alone: the same packets given to a second VideoDecoder in the same page
    at 60 fps, latency from decode() to its output.
Reported as medians, 95th percentiles and ratios, never asserted.

    python3 bench/mirror_paint.py build/quorvel-demo [seconds]
"""
import base64
import statistics
import sys
import time
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / 'tests' / 'e2e'))
from harness import App, Xvfb, wait_for  # noqa: E402
from phone import PHASE, FakePhone, h264_stream, start_app, streams_dir  # noqa: E402

WIDTH, HEIGHT, FPS = 1080, 2400, 60

# Notes the wall time of every video frame drawn on a canvas, by its time stamp.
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

TAKE_DRAWS = 'const d = window.__bench_draws; window.__bench_draws = []; return d;'
STATS = 'const s = window.__QUORVEL_MIRROR_STATS__; return s ? {packets: s.packets, drawn: s.drawn, dropped: s.dropped} : null;'

# The decoder alone: the packets (AVCC, base64) decoded at 60 fps; decode() to output per frame.
DECODE_ONLY = '''
    const [codec, description, packets, fps] = arguments;
    const done = arguments[arguments.length - 1];
    const bytes = b => Uint8Array.from(atob(b), c => c.charCodeAt(0));
    const sent = new Map(), lat = [];
    let failed = null;
    const dec = new VideoDecoder({
      output: f => { const t = sent.get(f.timestamp); if (t !== undefined) lat.push(performance.now() - t); f.close(); },
      error: e => { failed = String(e); },
    });
    VideoDecoder.isConfigSupported({codec, description: bytes(description), hardwareAcceleration: 'prefer-hardware'})
      .then(a => {
        dec.configure({codec, description: bytes(description),
                       hardwareAcceleration: a.supported ? 'prefer-hardware' : 'no-preference'});
        const chunks = packets.map(([key, ts, data]) => new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: ts, data: bytes(data)}));
        const start = performance.now();
        let i = 0;
        const next = () => {
          if (failed) { done({error: failed}); return; }
          if (i >= chunks.length) { dec.flush().then(() => done({lat}), e => done({error: String(e)})); return; }
          sent.set(chunks[i].timestamp, performance.now());
          dec.decode(chunks[i]);
          i += 1;
          setTimeout(next, Math.max(0, start + i * 1000 / fps - performance.now()));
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
    return values[min(len(values) - 1, int(p / 100 * len(values)))]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    bin_path, json_path = h264_stream.make_stream(streams_dir(), WIDTH, HEIGHT, FPS, 120, 8_000_000, 1)
    meta = __import__('json').loads(Path(json_path).read_text())

    x = Xvfb()
    phone = FakePhone(WIDTH, HEIGHT, stream=bin_path, server={'log_writes': True})
    app = None
    try:
        app = start_app(App, binary, x.display, phone)
        app.execute(HOOK_DRAW)
        wait_for(lambda: app.execute(PHASE) == 'mirror', 60, what='mirroring')
        time.sleep(3)  # past the start: decoder warm, window at its size
        app.execute(TAKE_DRAWS)
        s0, t0 = app.execute(STATS), time.monotonic()
        time.sleep(seconds)
        s1, t1 = app.execute(STATS), time.monotonic()
        draws = app.execute(TAKE_DRAWS)

        writes = {}
        for line in (phone.state / f'writes-{phone.runs()}.txt').read_text().splitlines():
            pts, at = line.split()
            writes[int(pts)] = float(at) * 1000.0
        latencies = [at - writes[ts] for ts, at in draws if ts in writes]

        packets = [[p['key'], p['pts'], None] for p in meta['packets']]
        raw = [payload for flags, payload in h264_stream.read_packets(bin_path) if not flags & h264_stream.CONFIG_FLAG]
        for p, payload in zip(packets, raw):
            p[2] = base64.b64encode(avcc(payload)).decode()
        codec, description = decoder_config(meta)
        alone = app.execute_async(DECODE_ONLY, codec, description, packets, FPS)
    finally:
        if app:
            app.stop()
        phone.cleanup()
        x.stop()

    if 'error' in alone:
        sys.exit(f'decoder alone failed: {alone["error"]}')
    elapsed = t1 - t0
    drawn_fps = (s1['drawn'] - s0['drawn']) / elapsed
    packet_fps = (s1['packets'] - s0['packets']) / elapsed
    dec = alone['lat']
    print(f'stream: {WIDTH}x{HEIGHT} {FPS} fps, 8 Mbit/s, measured for {elapsed:.0f} s')
    print(f'packets arriving in the page:   {packet_fps:6.1f} /s')
    print(f'frames drawn on the canvas:     {drawn_fps:6.1f} /s   ({drawn_fps / FPS:.2f} of the stream rate)')
    print(f'frames dropped before drawing:  {s1["dropped"] - s0["dropped"]}')
    if latencies:
        print(f'socket -> canvas latency:       median {statistics.median(latencies):6.1f} ms, '
              f'p95 {pct(latencies, 95):6.1f} ms  ({len(latencies)} frames)')
    print(f'decoder alone (same page):      median {statistics.median(dec):6.1f} ms, '
          f'p95 {pct(dec, 95):6.1f} ms  ({len(dec)} frames)')
    if latencies:
        print(f'socket->canvas / decoder alone: {statistics.median(latencies) / statistics.median(dec):.2f} (medians)')


if __name__ == '__main__':
    main()
