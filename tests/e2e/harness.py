"""Runs the real program under Xvfb and drives it through WebKitWebDriver (the WebDriver JSON
protocol over HTTP on 127.0.0.1), with HOME in a temporary folder.

The driver starts the program itself; a small launcher in between records the program's pid
and exit code so that the tests can see how it ended.
"""
import ctypes
import ctypes.util
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

LOG_LINE = re.compile(r'^\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[([^\]]*)\] (.*)$')
WINDOW_TITLE = 'Quorvel - 自动搜题'


def wait_for(cond, timeout=20.0, interval=0.05, what='condition'):
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f'timed out waiting for {what}')
        time.sleep(interval)


def home_env(home, tmp=None):
    """The settings that give a run `home` as its home and, with `tmp`, its own temporary folder
    (no session runtime folder), so that its private files land there."""
    home = Path(home)
    env = {
        'HOME': str(home),
        'XDG_DATA_HOME': str(home / '.local' / 'share'),
        'XDG_CACHE_HOME': str(home / '.cache'),
        'XDG_CONFIG_HOME': str(home / '.config'),
    }
    if tmp is not None:
        env.update({'XDG_RUNTIME_DIR': '', 'TMPDIR': str(tmp)})
    return env


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something accepts connections on loopback at `port`."""
    with socket.socket() as s:
        return s.connect_ex(('127.0.0.1', port)) == 0


def read_records(path):
    """The JSON lines that a stand-in appended to `path`; none while there is no such file."""
    path = Path(path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


class ManifestServer(http.server.ThreadingHTTPServer):
    """Serves the service tool's version manifest `manifest` (a dict) on loopback, at `url`; the
    Authorization header of every request goes into `authorizations`."""

    def __init__(self, manifest):
        body = json.dumps(manifest).encode()
        self.authorizations = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.authorizations.append(self.headers.get('Authorization'))
                self.send_response(200)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        super().__init__(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()
        self.port = self.server_address[1]
        self.url = f'http://127.0.0.1:{self.port}/latest.json'

    def stop(self):
        self.shutdown()
        self.server_close()


class Xvfb:
    """A private X server; the display number comes back through -displayfd."""

    def __init__(self, size='1280x1024x24', extra=()):
        r, w = os.pipe()
        self.proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', size, '-nolisten', 'tcp', *extra],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b''
        with os.fdopen(r, 'rb') as f:
            while not data.endswith(b'\n'):
                chunk = f.read(1)
                if not chunk:
                    break
                data += chunk
        if not data.strip():
            self.proc.kill()
            raise RuntimeError('Xvfb did not start')
        self.display = ':' + data.decode().strip()

    def stop(self):
        end_process(self.proc)


def end_process(proc, grace=5):
    """Asks `proc` to end, and kills it when it has not within `grace` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


LAUNCHER = '''#!/bin/sh
# Started by the driver in place of the program: runs it (in QUORVEL_E2E_CWD when set), forwards
# a stop, records how it ended.
if [ -n "$QUORVEL_E2E_CWD" ]; then cd "$QUORVEL_E2E_CWD" || exit 97; fi
# SIGINT as a program started from a terminal or a desktop has it: a shell without job control
# starts a background command with it ignored. By its full path: some tests give the program a
# PATH that has no env on it.
/usr/bin/env --default-signal=INT "$QUORVEL_E2E_BINARY" "$@" &
child=$!
echo $child > "$QUORVEL_E2E_PID_FILE"
trap 'kill -TERM $child 2>/dev/null' TERM INT HUP
wait $child
code=$?
while kill -0 $child 2>/dev/null; do wait $child; code=$?; done
echo $code > "$QUORVEL_E2E_EXIT_FILE.tmp"
mv "$QUORVEL_E2E_EXIT_FILE.tmp" "$QUORVEL_E2E_EXIT_FILE"
'''


class WebDriverError(Exception):
    pass


class App:
    """One run of the program with its own HOME, driven by its own WebKitWebDriver."""

    def __init__(self, binary, display, env=None):
        self.display = display
        self.work = Path(tempfile.mkdtemp(prefix='quorvel-e2e-'))
        self.home = self.work / 'home'
        self.home.mkdir()
        self.launcher = self.work / 'launch.sh'
        self.launcher.write_text(LAUNCHER)
        self.launcher.chmod(0o755)
        self.exit_file = self.work / 'exit_code'
        self.pid_file = self.work / 'pid'
        self.port = free_port()
        self.session = None
        full_env = dict(os.environ)
        full_env.update({
            'DISPLAY': display,
            **home_env(self.home),
            'QUORVEL_AUTOMATION': '1',
            'QUORVEL_E2E_BINARY': str(binary),
            'QUORVEL_E2E_EXIT_FILE': str(self.exit_file),
            'QUORVEL_E2E_PID_FILE': str(self.pid_file),
            'NO_AT_BRIDGE': '1',
        })
        full_env.update(env or {})
        self.env = full_env
        self.driver_log = open(self.work / 'driver.log', 'w')
        self.driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=full_env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT, cwd=self.work)
        try:
            wait_for(self._driver_ready, 20, what='WebKitWebDriver')
            caps = {'capabilities': {'alwaysMatch': {
                'browserName': 'Quorvel',
                'webkitgtk:browserOptions': {'binary': str(self.launcher), 'args': []},
            }}}
            value = self._request('POST', '/session', caps, timeout=60)
            self.session = value['sessionId']
            wait_for(self._page_ready, 30, what='the page and its bridge')
        except BaseException:
            self.stop()
            raise

    # -- WebDriver ---------------------------------------------------------------------------

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data, method=method,
                                     headers={'Content-Type': 'application/json; charset=utf-8'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = json.loads(resp.read() or b'{}')
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b'{}')
            raise WebDriverError(f'{method} {path}: {payload.get("value")}') from None
        return payload.get('value')

    def _driver_ready(self):
        try:
            return self._request('GET', '/status', timeout=2).get('ready')
        except (OSError, WebDriverError):
            return False

    def _page_ready(self):
        try:
            return self.execute("return document.readyState === 'complete' && typeof window.__QUORVEL_IPC__ === 'object'")
        except WebDriverError:
            return False

    def execute(self, script, *args):
        return self._request('POST', f'/session/{self.session}/execute/sync', {'script': script, 'args': list(args)})

    def execute_async(self, script, *args):
        return self._request('POST', f'/session/{self.session}/execute/async', {'script': script, 'args': list(args)},
                             timeout=60)

    def start_command(self, cmd, args=None):
        """Has the page invoke `cmd` and returns at once, without waiting for its answer."""
        self.execute('window.__QUORVEL_IPC__.invoke(arguments[0], arguments[1]); return true', cmd,
                     args if args is not None else {})

    def invoke(self, cmd, args=None):
        """('ok', value) or ('err', rejection) of the page's invoke."""
        r = self.execute_async(
            'const done = arguments[arguments.length - 1];'
            'window.__QUORVEL_IPC__.invoke(arguments[0], arguments[1])'
            '.then(v => done({ok: true, value: v === undefined ? null : v}), e => done({ok: false, error: e}));',
            cmd, args if args is not None else {})
        return ('ok', r['value']) if r['ok'] else ('err', r['error'])

    def screenshot(self):
        """PNG of the page as the window shows it. Taken from the X server: WebDriver's own
        screenshot waits for a compositing update that a web view without accelerated
        compositing stops sending once the page is idle."""
        width, height = self.execute('return [innerWidth, innerHeight]')
        _, _, _, window_height = self.window_geometry()
        window = subprocess.run(['import', '-window', str(self.window_id()), 'png:-'], env=self.env,
                                capture_output=True, check=True).stdout
        return subprocess.run(['convert', 'png:-', '-crop', f'{width}x{height}+0+{window_height - height}', '+repage',
                               'png:-'], input=window, capture_output=True, check=True).stdout

    # -- the window under X ----------------------------------------------------------------

    def window_id(self):
        def find():
            out = subprocess.run(['xdotool', 'search', '--name', WINDOW_TITLE], env=self.env,
                                 capture_output=True, text=True)
            ids = out.stdout.split()
            return int(ids[0]) if ids else None
        return wait_for(find, 10, what='the window')

    def keys(self, *combos):
        wid = self.window_id()
        subprocess.run(['xdotool', 'windowfocus', '--sync', str(wid)], env=self.env, check=True)
        for combo in combos:
            subprocess.run(['xdotool', 'key', '--clearmodifiers', combo], env=self.env, check=True)
            time.sleep(0.15)

    def window_geometry(self):
        """(x, y, width, height) of the window on the screen, menu bar included."""
        out = subprocess.run(['xdotool', 'getwindowgeometry', '--shell', str(self.window_id())], env=self.env,
                             capture_output=True, text=True, check=True).stdout
        values = dict(line.split('=', 1) for line in out.split())
        return tuple(int(values[k]) for k in ('X', 'Y', 'WIDTH', 'HEIGHT'))

    def close_request(self):
        """What the window manager sends when the user closes the window."""
        x11_close_request(self.display, self.window_id())

    def x_screenshot(self, path):
        subprocess.run(['import', '-window', str(self.window_id()), str(path)], env=self.env, check=True)

    # -- files ---------------------------------------------------------------------------------

    @property
    def log_path(self):
        return self.home / 'quorvel' / 'logs' / 'quorvel.log'

    def log_records(self):
        """(level, target, message) of every line of the log file."""
        if not self.log_path.exists():
            return []
        out = []
        for line in self.log_path.read_text(encoding='utf-8').splitlines():
            m = LOG_LINE.match(line)
            if not m:
                raise AssertionError(f'log line not in the record form: {line!r}')
            out.append((m.group(3), m.group(4), m.group(5)))
        return out

    def messages(self, target):
        return [msg for level, t, msg in self.log_records() if t == target]

    def wait_exit(self, timeout=30):
        wait_for(self.exit_file.exists, timeout, what='the program to exit')
        return int(self.exit_file.read_text().strip())

    def pid(self):
        return int(wait_for(lambda: self.pid_file.exists() and self.pid_file.read_text().strip(), 10, what='pid'))

    # -- teardown ------------------------------------------------------------------------------

    def stop(self):
        if self.session and not self.exit_file.exists():
            try:
                self._request('DELETE', f'/session/{self.session}', timeout=10)
            except (OSError, WebDriverError):
                pass
        self.session = None
        if self.pid_file.exists() and not self.exit_file.exists():
            try:
                wait_for(self.exit_file.exists, 10)
            except AssertionError:
                try:
                    os.kill(int(self.pid_file.read_text().strip()), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
        end_process(self.driver, grace=10)
        self.driver_log.close()
        if os.environ.get('QUORVEL_E2E_KEEP'):
            print(f'kept {self.work}')
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def start_app(binary, **app_args):
    """A private Xvfb and one run of `binary` on it, as (xvfb, app); the Xvfb goes again when the
    program cannot be started. `binary` may name the environment variable that holds the path."""
    x = Xvfb()
    try:
        return x, App(os.environ.get(binary, binary), x.display, **app_args)
    except BaseException:
        x.stop()
        raise


def png_size(data):
    if data[:8] != b'\x89PNG\r\n\x1a\n' or data[12:16] != b'IHDR':
        raise AssertionError('not a PNG image')
    return struct.unpack('>II', data[16:24])


# -- what the user can reach ---------------------------------------------------------------------

# For each element: what keeps the user from seeing it whole, scrolling only what scrolls (a
# container whose overflow is hidden cannot be scrolled by the user). Empty when nothing does.
OUT_OF_REACH = '''
    const cut = v => v === 'hidden' || v === 'clip';
    const out = [];
    const elements = [...document.querySelectorAll(arguments[0])];
    if (!elements.length) return ['nothing matches ' + arguments[0]];
    for (const el of elements) {
      el.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const problems = [];
      const r = el.getBoundingClientRect();
      for (let a = el.parentElement; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        if ((cut(style.overflowY) && a.scrollTop) || (cut(style.overflowX) && a.scrollLeft))
          problems.push('needs the unscrollable ' + (a.className || a.tagName) + ' scrolled');
        if (style.overflowX !== 'visible' || style.overflowY !== 'visible') {
          const box = a.getBoundingClientRect();
          if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5)
            problems.push('cut by ' + (a.className || a.tagName));
        }
      }
      if (r.top < -0.5 || r.left < -0.5 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5)
        problems.push('outside the window');
      if (problems.length) out.push((el.dataset.testid || el.className || el.tagName) + ': ' + problems.join(', '));
      // Back as the user would have it: what cannot scroll at its start.
      for (let a = el.parentElement; a; a = a.parentElement) {
        const style = getComputedStyle(a);
        if (cut(style.overflowY)) a.scrollTop = 0;
        if (cut(style.overflowX)) a.scrollLeft = 0;
      }
    }
    return out;'''


def out_of_reach(app, selector):
    """What keeps the elements that `selector` matches out of the user's reach (empty: nothing)."""
    return app.execute(OUT_OF_REACH, selector)


def set_smallest(app):
    """The window at its minimum size, 280 x 500."""
    app.invoke('plugin:window|set_size', {'label': 'main', 'width': 280, 'height': 500})
    wait_for(lambda: app.execute('return [innerWidth, innerHeight]') == [280, 500], 10, what='280 x 500')
    time.sleep(0.3)  # the layout settles


# -- X11 close request ---------------------------------------------------------------------------

class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [('xclient', _XClientMessageEvent), ('pad', ctypes.c_long * 24)]


def x11_close_request(display, window):
    """Sends WM_DELETE_WINDOW to `window`, as a window manager does for the close button."""
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f'cannot open display {display}')
    try:
        ev = _XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
        x.XSendEvent(d, window, 0, 0, ctypes.byref(ev))
        x.XFlush(d)
    finally:
        x.XCloseDisplay(d)


# -- pixels straight from the X server -------------------------------------------------------------

class _XWindowAttributes(ctypes.Structure):
    _fields_ = [('x', ctypes.c_int), ('y', ctypes.c_int), ('width', ctypes.c_int), ('height', ctypes.c_int),
                ('border_width', ctypes.c_int), ('depth', ctypes.c_int), ('visual', ctypes.c_void_p),
                ('root', ctypes.c_ulong), ('class_', ctypes.c_int), ('bit_gravity', ctypes.c_int),
                ('win_gravity', ctypes.c_int), ('backing_store', ctypes.c_int), ('backing_planes', ctypes.c_ulong),
                ('backing_pixel', ctypes.c_ulong), ('save_under', ctypes.c_int), ('colormap', ctypes.c_ulong),
                ('map_installed', ctypes.c_int), ('map_state', ctypes.c_int), ('all_event_masks', ctypes.c_long),
                ('your_event_mask', ctypes.c_long), ('do_not_propagate_mask', ctypes.c_long),
                ('override_redirect', ctypes.c_int), ('screen', ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int), ('format', ctypes.c_int),
                ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int), ('bitmap_unit', ctypes.c_int),
                ('bitmap_bit_order', ctypes.c_int), ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class XPixels:
    """Reads a window's place on the screen and the screen's pixels through Xlib, quickly enough
    to see the frames a window shows while it starts (an `import` takes a tenth of a second)."""

    def __init__(self, display):
        x = self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library('X11'))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_ulong)]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # A window that goes while it is read gives an X error, which must not end the tests.
        self._on_error = _X_ERROR_HANDLER(lambda display, event: 0)
        x.XSetErrorHandler(self._on_error)
        self.d = x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError(f'cannot open display {display}')
        self.root = x.XDefaultRootWindow(self.d)
        attrs = _XWindowAttributes()
        x.XGetWindowAttributes(self.d, self.root, ctypes.byref(attrs))
        self.screen = (attrs.width, attrs.height)

    def close(self):
        self.x.XCloseDisplay(self.d)

    def window(self, wid):
        """(x, y, width, height) on the screen of a window that is shown, else None."""
        attrs = _XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.d, wid, ctypes.byref(attrs)) or attrs.map_state != 2:  # IsViewable
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        if not self.x.XTranslateCoordinates(self.d, wid, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                            ctypes.byref(child)):
            return None
        return x.value, y.value, attrs.width, attrs.height

    def rgb(self, x, y, width, height):
        """The screen's pixels in that rectangle (clipped to the screen) as (width, height, RGB bytes)."""
        left, top = max(x, 0), max(y, 0)
        width, height = min(x + width, self.screen[0]) - left, min(y + height, self.screen[1]) - top
        if width <= 0 or height <= 0:
            return None
        image = self.x.XGetImage(self.d, self.root, left, top, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        try:
            im = image.contents
            if im.bits_per_pixel != 32:
                raise AssertionError(f'{im.bits_per_pixel} bits per pixel: expected a 24-bit screen')
            raw = ctypes.string_at(im.data, im.bytes_per_line * height)
            rows = b''.join(raw[r * im.bytes_per_line:r * im.bytes_per_line + 4 * width] for r in range(height))
        finally:
            self.x.XDestroyImage(image)
        # Little-endian 32-bit pixels: blue, green, red, unused.
        out = bytearray(3 * width * height)
        out[0::3], out[1::3], out[2::3] = rows[2::4], rows[1::4], rows[0::4]
        return width, height, bytes(out)


def ppm_to_png(image):
    width, height, rgb = image
    return subprocess.run(['convert', 'ppm:-', 'png:-'], input=b'P6 %d %d 255\n' % (width, height) + rgb,
                          capture_output=True, check=True).stdout
