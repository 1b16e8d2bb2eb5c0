"""A fake phone for runs of the real program: a home folder whose tools folder holds a stand-in
uv and an adb that is the test suite's fake adb, which starts the fake scrcpy server.

What the server received and did is read back from the adb state folder (see the fakes).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import App, Xvfb, read_records, wait_for

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
sys.path.insert(0, str(FAKES))
import h264_stream  # noqa: E402

CANVAS_RECT = '''
    const r = document.querySelector('[data-testid=mirror-canvas]').getBoundingClientRect();
    return {left: r.left, top: r.top, width: r.width, height: r.height};'''

TRACK_MOUSE = '''
    window.__e2e_mouse = null;
    // Pointer events: the stage cancels pointerdown, which suppresses the mouse events of a drag.
    document.addEventListener('pointermove', e => { window.__e2e_mouse = [e.clientX, e.clientY]; }, true);
    return null;'''

PHASE = "return document.querySelector('[data-testid=main-view]')?.dataset.phase ?? null"


def streams_dir():
    """Where made streams are kept for later runs."""
    return os.environ.get('QUORVEL_E2E_STREAMS') or os.path.join(tempfile.gettempdir(), 'quorvel-e2e-streams')


def make_stream(width, height, fps, frames, source=None, bitrate=2_000_000):
    """The framed stream file of an ffmpeg-made H.264 stream, cached between runs."""
    bin_path, _ = h264_stream.make_stream(streams_dir(), width, height, fps, frames, bitrate=bitrate, slices=1,
                                          source=source)
    return bin_path


def quadrant_source(width, height, fps, colours):
    """An ffmpeg graph of four solid quadrants: colours = (top left, top right, bottom left, bottom right)."""
    w, h = width // 2, height // 2
    boxes = ','.join(f'drawbox=x={x}:y={y}:w={w}:h={h}:color={c}:t=fill'
                     for (x, y), c in zip([(0, 0), (w, 0), (0, h), (w, h)], colours))
    return f'color=c=black:s={width}x{height}:r={fps},{boxes}'


class FakePhone:
    """`service`: the search service can be started (in development mode, through a stand-in uv
    that runs the fake service)."""

    def __init__(self, width, height, stream=None, server_script=None, server=None, service=False):
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-phone-'))
        self.home = self.root / 'home'
        self.state = self.root / 'adb-state'
        self.state.mkdir()
        tools = self.home / 'quorvel'
        self.adb = tools / 'adb' / 'platform-tools' / 'adb'
        self._script(self.adb, f"#!/bin/sh\nFAKE_ADB_STATE='{self.state}' exec '{sys.executable}' "
                               f"'{FAKES / 'fake_adb.py'}' \"$@\"\n")
        self.service = service
        if service:
            (self.root / 'py').mkdir()
            (self.root / 'py' / 'pyproject.toml').write_text('[project]\nname = "quorvel"\n')
            (self.root / 'service-state').mkdir()
            self._script(tools / 'uv' / 'uv', f"#!/bin/sh\nexec '{sys.executable}' '{FAKES / 'fake_uv.py'}' \"$@\"\n")
        else:
            self._script(tools / 'uv' / 'uv', '#!/bin/sh\necho "uv 0.6.0 (fake)"\n')
        options = {'width': width, 'height': height, 'device': 'FakePhone'}
        if stream:
            options.update({'stream': stream, 'loop': True, 'pace': True})
        options.update(server or {})
        config = {'server': options}
        if server_script:
            config['server_script'] = str(server_script)
        (self.state / 'config.json').write_text(json.dumps(config))

    def configure_server(self, **options):
        """Changes the server options of the runs still to come (None removes one)."""
        path = self.state / 'config.json'
        config = json.loads(path.read_text())
        config['server'].update(options)
        config['server'] = {k: v for k, v in config['server'].items() if v is not None}
        path.write_text(json.dumps(config))

    @staticmethod
    def _script(path, text):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o755)

    def env(self):
        env = {
            'HOME': str(self.home),
            'XDG_DATA_HOME': str(self.home / '.local' / 'share'),
            'XDG_CACHE_HOME': str(self.home / '.cache'),
            'XDG_CONFIG_HOME': str(self.home / '.config'),
        }
        if self.service:
            env.update({
                'SERVER_MODE': 'development',
                'LOCAL_PY_PATH': str(self.root / 'py'),
                'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
                'QUORVEL_FAKE_STATE': str(self.root / 'service-state'),
            })
        return env

    # -- what the phone saw ------------------------------------------------------------------

    def runs(self):
        try:
            return int((self.state / 'server-runs').read_text().strip() or 0)
        except FileNotFoundError:
            return 0

    def control(self, run=None):
        """Decoded control messages of one server run (the latest by default)."""
        return read_records(self.state / f'control-{run or self.runs()}.jsonl')

    def inputs(self, run=None):
        """The touch and scroll messages of a run: its input, without the page's own requests
        (a reset-video when the page's decoder fell behind)."""
        return [m for m in self.control(run) if m['type'] in ('touch', 'scroll')]

    def server_events(self, run=None):
        return read_records(self.state / f'server-{run or self.runs()}.jsonl')

    def adb_calls(self):
        return [call['argv'] for call in read_records(self.state / 'calls.jsonl')]

    def kill_server(self, run=None):
        """Ends the phone-side server of a run, as when the phone is unplugged."""
        started = [e for e in self.server_events(run) if e['event'] == 'started']
        os.kill(started[0]['pid'], signal.SIGKILL)

    def stop_servers(self):
        for run in range(1, self.runs() + 1):
            for e in self.server_events(run):
                if e['event'] == 'started':
                    try:
                        os.kill(e['pid'], signal.SIGKILL)
                    except ProcessLookupError:
                        pass

    def cleanup(self):
        self.stop_servers()
        if os.environ.get('QUORVEL_E2E_KEEP'):
            print(f'kept {self.root}')
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def start_app(app_class, binary, display, phone, env=None):
    """The program with the phone's home folder."""
    app = app_class(Path(binary).resolve(), display, env={**phone.env(), **(env or {})})
    if phone.home:
        app.home = phone.home
    return app


def png_pixels(data):
    """(width, height, rgb bytes) of a PNG image, decoded by ImageMagick."""
    out = subprocess.run(['convert', 'png:-', '-alpha', 'off', '-depth', '8', 'ppm:-'], input=data,
                         capture_output=True, check=True).stdout
    # Binary PPM: "P6 <w> <h> 255" and one whitespace byte, then the pixels.
    m = re.match(rb'P6\s+(\d+)\s+(\d+)\s+255\s', out)
    return int(m.group(1)), int(m.group(2)), out[m.end():]


def pixel(image, x, y):
    w, _, rgb = image
    i = (y * w + x) * 3
    return tuple(rgb[i:i + 3])


class MirrorSession:
    """One program run mirroring one fake phone, with real X input through xdotool."""

    def __init__(self, make_phone, binary=None, env=None, screen=None):
        self.x = Xvfb(screen) if screen else Xvfb()
        self.phone = make_phone()
        try:
            self.app = start_app(App, binary or os.environ['QUORVEL_E2E_BINARY_PHONE'], self.x.display,
                                 self.phone, env)
        except BaseException:
            self.phone.cleanup()
            self.x.stop()
            raise
        self.offset = None

    def close(self):
        self.app.stop()
        self.phone.cleanup()
        self.x.stop()

    def phase(self):
        return self.app.execute(PHASE)

    def wait_phase(self, phase, timeout=30):
        wait_for(lambda: self.phase() == phase, timeout, what=f'the phase "{phase}"')

    def wait_drawn(self, frames=3, timeout=30):
        """Waits until `frames` more frames have been drawn on the canvas."""
        stats = 'return window.__QUORVEL_MIRROR_STATS__ ? window.__QUORVEL_MIRROR_STATS__.drawn : 0'
        start = self.app.execute(stats)
        wait_for(lambda: self.app.execute(stats) >= start + frames, timeout, what='frames drawn')

    def xdo(self, *args):
        subprocess.run(['xdotool', *map(str, args)], env=self.app.env, check=True)

    def _calibrate(self):
        """Where the page's (0, 0) lies in the X window (the menu bar sits above the page)."""
        if self.offset is None:
            self.app.execute(TRACK_MOUSE)
            wid = self.app.window_id()
            self.xdo('mousemove', '--window', wid, 150, 300)
            cx, cy = wait_for(lambda: self.app.execute('return window.__e2e_mouse'), 10, what='a mouse move')
            self.offset = (150 - cx, 300 - cy)
        return self.offset

    def move(self, client_x, client_y):
        ox, oy = self._calibrate()
        self.xdo('mousemove', '--window', self.app.window_id(), client_x + ox, client_y + oy)
        wait_for(lambda: self.app.execute('return window.__e2e_mouse') == [client_x, client_y], 5,
                 what='the pointer to arrive')

    def click(self, script):
        """A real click at the middle of the element that `script` returns, once it stands still
        (a dialog opens with an animation)."""
        where = (f"const e = (() => {{ {script} }})(); if (!e) return null; const r = e.getBoundingClientRect();"
                 "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")
        seen = [None]

        def settled():
            now = self.app.execute(where)
            still, seen[0] = now is not None and now == seen[0], now
            time.sleep(0.1)
            return now if still else None
        x, y = wait_for(settled, 10, what='the element to click')
        self.move(x, y)
        self.xdo('click', 1)

    def click_button(self, text):
        """A real click on the visible button whose text (spaces aside) is `text`."""
        self.click("return [...document.querySelectorAll('button')].find(b => b.offsetParent && "
                   f"b.textContent.replace(/\\s/g, '') === {json.dumps(text)});")

    def point(self, fx, fy):
        """A whole client pixel inside the canvas near (fx, fy) of it, and its relative position."""
        r = self.app.execute(CANVAS_RECT)
        cx, cy = round(r['left'] + fx * r['width']), round(r['top'] + fy * r['height'])
        return (cx, cy), ((cx - r['left']) / r['width'], (cy - r['top']) / r['height'])
