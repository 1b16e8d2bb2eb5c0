"""Mirroring as a user sees it: the real program with a fake phone that streams a real H.264
stream; the picture on the canvas, the window's shape, and clicks, drags and wheel turns
arriving at the phone as taps, swipes and scrolls; a lost phone and the reconnection."""
import time
import unittest

from harness import wait_for
from phone import CANVAS_RECT, FakePhone, MirrorSession, make_stream, pixel, png_pixels, quadrant_source

WIDTH, HEIGHT, FPS = 720, 1600, 30
# Top left, top right, bottom left, bottom right, as ffmpeg names them and as RGB.
COLOURS = ('red', 'lime', 'blue', 'white')
RGB = ((255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255))


def stream():
    return make_stream(WIDTH, HEIGHT, FPS, FPS, quadrant_source(WIDTH, HEIGHT, FPS, COLOURS))


def nearest(rgb):
    """The quadrant colour (or black) closest to a shown pixel: the colour conversion of the
    decoder and the screen may shift each channel by tens of levels."""
    return min(RGB + ((0, 0, 0),), key=lambda c: sum((a - b) ** 2 for a, b in zip(rgb, c)))


def device_px(rel, size):
    # The program's conversion: relative position times the stream size, truncated.
    return max(0, int(rel * size))


def session():
    return MirrorSession(lambda: FakePhone(WIDTH, HEIGHT, stream=stream()))


class Mirroring(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = session()
        try:
            cls.s.wait_phase('mirror', 60)
            cls.s.wait_drawn()
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def setUp(self):
        self.sent = len(self.s.phone.inputs())

    def new_messages(self, count):
        wait_for(lambda: len(self.s.phone.inputs()) >= self.sent + count, 10, what=f'{count} control messages')
        time.sleep(0.3)  # nothing more may follow
        return self.s.phone.inputs()[self.sent:]

    def test_the_stream_starts_with_the_phones_size_and_the_window_takes_its_shape(self):
        args = self.s.phone.adb_calls()
        self.assertTrue(any(a[:1] == ['shell'] and 'app_process' in a[1] for a in args), args)
        # 720 x 1600 gives a picture of 387 x 860 and the 60 px sidebar beside it.
        self.assertEqual(self.s.app.execute('return [window.innerWidth, window.innerHeight]'), [447, 860])
        # The canvas is drawn at the size it is shown, in the screen's pixels.
        canvas, shown, ratio = self.s.app.execute(
            "const c = document.querySelector('[data-testid=mirror-canvas]'); const r = c.getBoundingClientRect();"
            "return [[c.width, c.height], [r.width, r.height], devicePixelRatio]")
        self.assertEqual(shown, [387, 860])
        self.assertEqual(canvas, [round(387 * ratio), round(860 * ratio)])
        # A worker draws: the canvas was handed over, so the page itself can no longer draw on it.
        handed_over = self.s.app.execute(
            "try { document.querySelector('[data-testid=mirror-canvas]').getContext('2d'); return false; }"
            " catch (e) { return e.name; }")
        self.assertEqual(handed_over, 'InvalidStateError')
        label = self.s.app.execute("return document.querySelector('[data-testid=stream-label]')?.textContent")
        self.assertRegex(label, rf'^{WIDTH}x{HEIGHT} \S+ \d+fps$')

    def test_the_canvas_shows_the_streams_picture(self):
        self.s.wait_drawn()
        shot = png_pixels(self.s.app.screenshot())
        r = self.s.app.execute(CANVAS_RECT)
        for (fx, fy), want in zip([(0.25, 0.25), (0.75, 0.25), (0.25, 0.75), (0.75, 0.75)], RGB):
            with self.subTest(at=(fx, fy)):
                got = pixel(shot, int(r['left'] + fx * r['width']), int(r['top'] + fy * r['height']))
                self.assertEqual(nearest(got), want, got)
        # The picture ends at the canvas's edge: beside it is the black stage or the sidebar.
        self.assertEqual(nearest(pixel(shot, int(r['left'] + r['width']) + 5, int(r['top'] + r['height'] / 4))),
                         (0, 0, 0))

    def test_a_click_arrives_as_a_tap_at_the_device_pixels_under_it(self):
        for fx, fy in [(0.3, 0.2), (0.9, 0.85)]:
            with self.subTest(at=(fx, fy)):
                self.sent = len(self.s.phone.inputs())
                (cx, cy), (rx, ry) = self.s.point(fx, fy)
                self.s.move(cx, cy)
                self.s.xdo('click', 1)
                down, up = self.new_messages(2)
                x, y = device_px(rx, WIDTH), device_px(ry, HEIGHT)
                self.assertEqual((down['type'], down['action'], down['x'], down['y']), ('touch', 0, x, y))
                self.assertEqual((down['width'], down['height'], down['pressure'], down['buttons']),
                                 (WIDTH, HEIGHT, 0xFFFF, 1))
                self.assertEqual((up['action'], up['x'], up['y'], up['pressure'], up['buttons']), (1, x, y, 0, 0))

    def test_a_drag_arrives_as_a_swipe_from_press_to_release(self):
        (sx, sy), (srx, sry) = self.s.point(0.5, 0.8)
        (ex, ey), (erx, ery) = self.s.point(0.5, 0.3)
        self.s.move(sx, sy)
        self.s.xdo('mousedown', 1)
        for i in range(1, 6):
            self.s.move(sx, sy + (ey - sy) * i // 6)
        time.sleep(0.4)
        self.s.move(ex, ey)
        self.s.xdo('mouseup', 1)
        # Held for 400 ms and more: at least 25 steps of 16 ms, so a down, 24 moves or more, an up.
        wait_for(lambda: any(m['action'] == 1 for m in self.s.phone.inputs()[self.sent:]), 10, what='the up')
        msgs = self.s.phone.inputs()[self.sent:]
        self.assertEqual([msgs[0]['action'], msgs[-1]['action']], [0, 1])
        self.assertGreaterEqual(len(msgs), 26)
        self.assertTrue(all(m['action'] == 2 for m in msgs[1:-1]))
        self.assertEqual((msgs[0]['x'], msgs[0]['y']), (device_px(srx, WIDTH), device_px(sry, HEIGHT)))
        self.assertEqual((msgs[-1]['x'], msgs[-1]['y']), (device_px(erx, WIDTH), device_px(ery, HEIGHT)))
        ys = [m['y'] for m in msgs]
        self.assertEqual(ys, sorted(ys, reverse=True))  # an upward swipe, moving one way

    def test_wheel_turns_arrive_as_one_unit_scrolls_in_the_turns_direction(self):
        (cx, cy), (rx, ry) = self.s.point(0.4, 0.6)
        self.s.move(cx, cy)
        # X buttons 5 and 4: a notch down scrolls the phone's content down (negative on its
        # vertical axis), a notch up scrolls it up, one unit each.
        for button, vscroll in [(5, -1.0), (4, 1.0)]:
            with self.subTest(button=button):
                self.sent = len(self.s.phone.inputs())
                self.s.xdo('click', button)
                (msg,) = self.new_messages(1)
                self.assertEqual(msg, {'type': 'scroll', 'x': device_px(rx, WIDTH), 'y': device_px(ry, HEIGHT),
                                       'width': WIDTH, 'height': HEIGHT, 'hscroll': 0, 'vscroll': vscroll,
                                       'buttons': 0})


class FallingBehind(unittest.TestCase):
    def test_a_backlog_is_dropped_and_the_picture_goes_on_from_a_fresh_key_frame(self):
        # A full-size stream whose connection stalls for 3 s after 3 s: the 180 packets due
        # meanwhile come at once, far more than the page decodes in the 250 ms it allows.
        w, h, fps = 1080, 2400, 60
        clip = make_stream(w, h, fps, 2 * fps, bitrate=8_000_000)
        s = MirrorSession(lambda: FakePhone(w, h, stream=clip, server={'stall': f'{3 * fps}:3'}))
        self.addCleanup(s.close)
        s.wait_phase('mirror', 60)

        wait_for(lambda: [m for m in s.phone.control() if m['type'] == 'reset_video'], 60,
                 what='the reset-video message at the phone')
        reset = wait_for(lambda: [e for e in s.phone.server_events() if e['event'] == 'video-reset'], 10,
                         what='the phone restarting its stream')[0]
        stats = 'const s = window.__QUORVEL_MIRROR_STATS__; return [s.shed, s.draws.map(d => d[0])]'
        # The picture goes on from the fresh key frame, in the same run.
        wait_for(lambda: any(ts >= reset['pts'] for ts in s.app.execute(stats)[1]), 30,
                 what='a frame of the restarted stream drawn')
        self.assertGreaterEqual(s.app.execute(stats)[0], 1)
        self.assertEqual(s.phase(), 'mirror')
        self.assertEqual(s.phone.runs(), 1)
        self.assertIn('Video reset requested', s.app.messages('quorvel_lib::commands::scrcpy'))


class Reconnection(unittest.TestCase):
    def test_a_lost_phone_returns_to_waiting_and_the_next_one_mirrors_again(self):
        s = session()
        self.addCleanup(s.close)
        s.wait_phase('mirror', 60)
        s.wait_drawn()
        self.assertEqual(s.phone.runs(), 1)

        s.phone.kill_server(1)
        s.wait_phase('welcome', 15)
        wait_for(lambda: s.app.execute('return [window.innerWidth, window.innerHeight]') == [380, 750], 5,
                 what='the waiting window size')

        s.wait_phase('mirror', 30)
        s.wait_drawn()
        self.assertEqual(s.phone.runs(), 2)
        # The ended run's stream was stopped before the new one started.
        calls = s.phone.adb_calls()
        starts = [i for i, a in enumerate(calls) if a[:1] == ['shell'] and 'app_process' in a[1]]
        removes = [i for i, a in enumerate(calls) if a[:2] == ['reverse', '--remove']]
        self.assertTrue(any(starts[0] < i < starts[1] for i in removes), calls)

        # Input goes to the new run.
        (cx, cy), (rx, ry) = s.point(0.5, 0.5)
        s.move(cx, cy)
        s.xdo('click', 1)
        wait_for(lambda: len(s.phone.inputs(2)) >= 2, 10, what='the tap on the new run')
        self.assertEqual([(m['action'], m['x'], m['y']) for m in s.phone.inputs(2)],
                         [(0, device_px(rx, WIDTH), device_px(ry, HEIGHT)), (1, device_px(rx, WIDTH),
                                                                             device_px(ry, HEIGHT))])


class SmallScreen(unittest.TestCase):
    """A 1366 x 768 screen: an 860 px picture and the menu bar would not fit."""
    SCREEN = (1366, 768)

    @classmethod
    def setUpClass(cls):
        cls.s = MirrorSession(lambda: FakePhone(WIDTH, HEIGHT, stream=stream()),
                              screen='{}x{}x24'.format(*cls.SCREEN))
        cls.addClassCleanup(cls.s.close)
        cls.first_geometry = cls.s.app.window_geometry()

    def fits(self, geometry):
        x, y, w, h = geometry
        return x >= 0 and y >= 0 and x + w <= self.SCREEN[0] and y + h <= self.SCREEN[1]

    def page_size(self):
        return self.s.app.execute('return [innerWidth, innerHeight]')

    def test_the_window_fits_the_screen_mirroring_and_waiting(self):
        self.assertTrue(self.fits(self.first_geometry), self.first_geometry)
        self.s.wait_phase('mirror', 60)
        page = wait_for(lambda: (lambda v: v if v[1] < 860 else None)(self.page_size()), 10,
                        what="the window to take the stream's shape")
        geometry = self.s.app.window_geometry()
        # The whole window fits, and no more than needed was taken off the picture.
        self.assertTrue(self.fits(geometry), geometry)
        self.assertEqual(geometry[1] + geometry[3], self.SCREEN[1])
        # The picture kept its proportions, with the sidebar beside it.
        self.assertEqual(page[0], round(page[1] * WIDTH / HEIGHT) + 60)
        self.s.wait_drawn()
        self.assertAlmostEqual(self.s.app.execute(CANVAS_RECT)['height'], page[1], delta=1)
        gear = self.s.app.execute(
            "return document.querySelector('[data-testid=settings-button]').getBoundingClientRect().bottom")
        self.assertLessEqual(gear, page[1])

        # Back to waiting: the usual width, as tall as fits.
        self.s.phone.kill_server()
        self.s.wait_phase('welcome', 15)
        wait_for(lambda: self.page_size() == [380, page[1]], 10, what='the waiting window size')
        self.assertTrue(self.fits(self.s.app.window_geometry()), self.s.app.window_geometry())
        self.s.wait_phase('mirror', 30)

    def test_a_hover_tooltip_closes_after_a_failed_search_when_the_pointer_leaves(self):
        # The service is stopped and cannot start here: the search fails at its service start.
        self.s.wait_phase('mirror', 60)
        tips = ("return [...document.querySelectorAll('.ant-tooltip:not(.ant-tooltip-hidden)')]"
                ".map(e => e.textContent)")
        failed = ("return !document.querySelector('[data-testid=search-button]').classList.contains('ant-btn-loading')"
                  " && !!document.querySelector('.ant-message-error')")
        button = self.s.app.execute(
            "const r = document.querySelector('[data-testid=search-button]').getBoundingClientRect();"
            "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]")
        self.s.move(*button)
        wait_for(lambda: self.s.app.execute(tips) == ['请先在设置中启动搜题服务'], 10, what='the tooltip')
        self.s.xdo('click', 1)
        wait_for(lambda: self.s.app.execute(failed), 30, what='the search to fail')
        self.s.move(button[0] - 200, button[1] + 200)
        wait_for(lambda: self.s.app.execute(tips) == [], 10, what='the tooltip to close')


if __name__ == '__main__':
    unittest.main()
