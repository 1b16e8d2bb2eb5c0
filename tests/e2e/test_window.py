"""The window itself: what it shows before the page has painted, where it stays when the program
sizes it (under a real window manager whose work area leaves margins), and what can be reached
in it at its smallest."""
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness import (WINDOW_TITLE, App, Xvfb, XPixels, end_process, free_port, out_of_reach, ppm_to_png, set_smallest,
                     wait_for)

ARTIFACTS = Path(os.environ.get('QUORVEL_E2E_ARTIFACTS', tempfile.gettempdir())) / 'window'

# Openbox keeps these margins out of its work area, as panels would.
OPENBOX_RC = '''<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>40</top><bottom>60</bottom><left>30</left><right>20</right></margins>
</openbox_config>
'''

LIGHT = bytes(1 if v > 150 else 0 for v in range(256))


def light_rows(image):
    """Per row, how many pixels are light (white, or the light grey of a bare window)."""
    width, height, rgb = image
    line = 3 * width
    counts = []
    for row in range(height):
        r, g, b = (int.from_bytes(rgb[row * line + i:(row + 1) * line:3].translate(LIGHT), 'little') for i in range(3))
        counts.append((r & g & b).bit_count())
    return counts


def light_share(rows, width, skip_rows):
    """The share of light pixels below the first `skip_rows` rows."""
    below = rows[skip_rows:]
    return sum(below) / (width * len(below)) if below else 0.0


def x_tool(env, *args):
    return subprocess.run(args, env=env, capture_output=True, text=True, check=True).stdout


class Openbox:
    def __init__(self, display):
        self.folder = Path(tempfile.mkdtemp(prefix='quorvel-openbox-'))
        (self.folder / 'rc.xml').write_text(OPENBOX_RC)
        self.env = dict(os.environ, DISPLAY=display, HOME=str(self.folder))
        self.proc = subprocess.Popen(['openbox', '--sm-disable', '--config-file', str(self.folder / 'rc.xml')],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.work_area, 20, interval=0.1, what='openbox and its work area')

    def work_area(self):
        out = subprocess.run(['xprop', '-root', '_NET_WORKAREA'], env=self.env, capture_output=True, text=True).stdout
        if '=' not in out:
            return None
        return tuple(int(v) for v in out.split('=', 1)[1].split(',')[:4])

    def stop(self):
        end_process(self.proc)
        subprocess.run(['rm', '-rf', str(self.folder)])


class WorkArea(unittest.TestCase):
    """Whenever the program sizes its window, the window, frame included, ends inside the work area."""
    SCREEN = (1366, 768)

    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb('{}x{}x24'.format(*cls.SCREEN))
        cls.addClassCleanup(cls.x.stop)
        cls.wm = Openbox(cls.x.display)
        cls.addClassCleanup(cls.wm.stop)
        cls.area = cls.wm.work_area()
        cls.app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], cls.x.display)
        cls.addClassCleanup(cls.app.stop)
        cls.first_frame = cls.frame(cls)

    def frame(self):
        """(x, y, width, height) of the window with the window manager's frame."""
        wid = str(self.app.window_id())
        info = dict(line.strip().split(': ', 1) for line in x_tool(self.app.env, 'xwininfo', '-id', wid).splitlines()
                    if ': ' in line)
        extents = x_tool(self.app.env, 'xprop', '-id', wid, '_NET_FRAME_EXTENTS')
        left, right, top, bottom = (int(v) for v in extents.split('=', 1)[1].split(','))
        return (int(info['Absolute upper-left X']) - left, int(info['Absolute upper-left Y']) - top,
                int(info['Width']) + left + right, int(info['Height']) + top + bottom)

    def inside(self, frame):
        ax, ay, aw, ah = self.area
        x, y, w, h = frame
        return ax <= x and ay <= y and x + w <= ax + aw and y + h <= ay + ah

    def settled_inside(self):
        """The frame once it is inside the work area and has kept still for a moment."""
        last = [None]

        def still_inside():
            frame = self.frame()
            done = frame == last[0] and self.inside(frame)
            last[0] = frame
            return frame if done else None
        try:
            return wait_for(still_inside, 10, interval=0.3, what='the window inside the work area')
        except AssertionError:
            self.fail(f'the window {last[0]} is not inside the work area {self.area}')

    def move(self, x, y):
        x_tool(self.app.env, 'xdotool', 'windowmove', '--sync', str(self.app.window_id()), str(x), str(y))
        frame = wait_for(lambda: (f := self.frame()) and not self.inside(f) and f, 10, interval=0.2,
                         what='the window partly out of the work area')
        return frame

    def set_size(self, width, height):
        self.assertEqual(self.app.invoke('plugin:window|set_size', {'label': 'main', 'width': width, 'height': height}),
                         ('ok', None))

    def test_the_window_starts_inside_the_work_area(self):
        # 380 x 750 and the menu bar do not fit the 668 px that the margins leave.
        self.assertLess(self.area[3], 750)
        self.assertTrue(self.inside(self.first_frame), f'{self.first_frame} in {self.area}')

    def test_each_sizing_brings_the_window_back_inside(self):
        ax, ay, aw, ah = self.area
        cases = [
            # (what, where the window is moved first or None, the page size asked for)
            ('larger than the screen', None, (2000, 2000)),
            ('sized for a stream after a move to the lower right', (ax + aw - 150, ay + ah - 100), (447, 860)),
            ('sized back after a reconnect, moved to the upper left', (ax - 200, ay - 150), (380, 750)),
        ]
        for what, move_to, size in cases:
            with self.subTest(what):
                if move_to:
                    self.move(*move_to)
                self.set_size(*size)
                frame = self.settled_inside()
                if size[0] > self.SCREEN[0]:
                    # As large as the work area allows: shrunk to it, not further.
                    self.assertEqual((frame[2], frame[3]), (aw, ah))
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        self.app.x_screenshot(ARTIFACTS / 'work-area.png')


class FirstFrames(unittest.TestCase):
    """From the moment the window shows, the page area is dark: no grey window, no white view."""

    def test_no_light_frame_before_the_page_paints(self):
        x = Xvfb()
        self.addCleanup(x.stop)
        pixels = XPixels(x.display)
        self.addCleanup(pixels.close)
        env = dict(os.environ, DISPLAY=x.display)
        frames = []  # (width, light pixels per row) of every frame seen
        kept = {}  # the first frame, and the lightest below the top 40 rows
        stop = threading.Event()

        def watch():
            wid = None
            while not stop.is_set():
                if wid is None:
                    out = subprocess.run(['xdotool', 'search', '--name', WINDOW_TITLE], env=env,
                                         capture_output=True, text=True).stdout.split()
                    wid = int(out[0]) if out else None
                    continue
                rect = pixels.window(wid)
                image = rect and pixels.rgb(*rect)
                if not image:
                    time.sleep(0.005)
                    continue
                rows = light_rows(image)
                frames.append((image[0], rows))
                kept.setdefault('first', image)
                if light_share(rows, image[0], 40) >= kept.get('lightest', (-1,))[0]:
                    kept['lightest'] = (light_share(rows, image[0], 40), image)

        # The start-up install of uv waits on a server that never answers, so that the page
        # stays on its dark progress screen: a failed download's light error box is the page's
        # own, not a frame before it painted.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(('127.0.0.1', 0))
        silent.listen(8)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display,
                  env={'UV_DOWNLOAD_URL_WINDOWS': f'http://127.0.0.1:{silent.getsockname()[1]}/uv.zip',
                       'no_proxy': '127.0.0.1'})
        self.addCleanup(app.stop)
        wait_for(lambda: app.execute("return !!document.querySelector('[data-testid=main-view]')"), 30,
                 what='the live page')
        time.sleep(1)
        stop.set()
        watcher.join(10)

        self.assertTrue(frames, 'no frame of the window was seen')
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        (ARTIFACTS / 'first-frame.png').write_bytes(ppm_to_png(kept['first']))
        (ARTIFACTS / 'lightest-frame.png').write_bytes(ppm_to_png(kept['lightest'][1]))
        # Below the menu bar: the page's own light pixels (white text, the logo) stay far below this.
        menu = app.window_geometry()[3] - app.execute('return innerHeight')
        shares = [light_share(rows, width, menu) for width, rows in frames]
        self.assertLess(max(shares), 0.05, f'{len(frames)} frames seen, the first {shares[0]:.2f} light')


class SmallestWindow(unittest.TestCase):
    """At 280 x 500 every part of the screen and of its dialogs can be seen, by scrolling where
    it does not fit (the mirroring stage never scrolls)."""

    def shoot_top_and_bottom(self, app, name, first, last):
        """Pictures with `first` scrolled to the top of the window, then `last` to its bottom."""
        for end, selector, block in (('top', first, 'start'), ('bottom', last, 'end')):
            app.execute("document.querySelector(arguments[0]).scrollIntoView({block: arguments[1]}); return null",
                        selector, block)
            time.sleep(1)  # the picture lags the page a little
            (ARTIFACTS / f'{name}-{end}.png').write_bytes(app.screenshot())

    def test_every_part_of_the_screen_and_its_dialogs_is_within_reach_at_the_smallest_window(self):
        # A failed install shows the tallest setup screen: the failure twice, the second time in full.
        x = Xvfb()
        self.addCleanup(x.stop)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display,
                  env={'UV_DOWNLOAD_URL_WINDOWS': f'http://127.0.0.1:{free_port()}/uv.zip'})  # nobody listens there
        self.addCleanup(app.stop)
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=install-progress]')"
                                     "?.dataset.stage") == 'failed', 30, what='the failure on the card')
        set_smallest(app)
        # From the logo to the tool row it is taller than the window.
        self.assertGreater(app.execute(
            "const top = document.querySelector('.setup-screen img').getBoundingClientRect().top;"
            "return document.querySelector('[data-testid=setup-screen] [data-testid=tool-uv]')"
            ".getBoundingClientRect().bottom - top"), 500)
        self.assertEqual(out_of_reach(app, '.setup-screen img, [data-testid=status-text], [data-testid=install-progress] *, '
                                           '[data-testid=setup-screen] [data-testid^=tool-], '
                                           '[data-testid=sidebar] button'), [])
        self.shoot_top_and_bottom(app, 'smallest-setup', '.setup-screen img',
                                  '[data-testid=setup-screen] [data-testid=tool-uv]')

        # The settings with the log viewer open are taller than the window too.
        app.execute("document.querySelector('[data-testid=settings-button]').click(); return null")
        toggle = wait_for(lambda: app.execute(
            "return [...document.querySelectorAll('.settings-dialog button')].find(b => b.textContent.includes('查看日志'))"),
            10, what='the settings dialog')
        app.execute('arguments[0].click(); return null', toggle)
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=log-viewer]')"), 10, what='the log viewer')
        time.sleep(0.5)  # the dialog's opening animation
        self.assertEqual(out_of_reach(app, '.settings-dialog .ant-modal-title, .settings-dialog .ant-modal-close, '
                                           '.settings-dialog button, .settings-dialog [data-testid^=tool-], '
                                           '[data-testid=log-viewer]'), [])
        self.shoot_top_and_bottom(app, 'smallest-settings', '.settings-dialog .ant-modal-close', '[data-testid=log-viewer]')
        app.keys('Escape')
        wait_for(lambda: app.execute("return !document.querySelector('.settings-dialog')?.offsetParent"), 10,
                 what='the settings dialog to close')

        # F10 opens "文件"; one step right is "帮助", whose only item is "关于".
        app.keys('F10', 'Right', 'Down', 'Return')
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=about-dialog]')?.offsetParent"), 10,
                 what='the About dialog')
        time.sleep(0.5)
        about = '[data-testid=about-dialog]'
        self.assertEqual(out_of_reach(app, f'{about} > *, .ant-modal:has({about}) .ant-modal-close'), [])
        self.shoot_top_and_bottom(app, 'smallest-about', f'.ant-modal:has({about}) .ant-modal-close',
                                  f'{about} > :last-child')


if __name__ == '__main__':
    unittest.main()
