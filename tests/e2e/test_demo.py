"""The demo command: the program with the made-up phone mirrors it, and a tap shows on the picture."""
import os
import unittest
from pathlib import Path

from harness import wait_for
from phone import CANVAS_RECT, MirrorSession, pixel, png_pixels

DEMO = Path(__file__).resolve().parent.parent.parent / 'scripts' / 'demo.sh'


def brightness(shot, rect, fx, fy):
    return sum(pixel(shot, int(rect['left'] + fx * rect['width']), int(rect['top'] + fy * rect['height']))) / 3


class Demo(unittest.TestCase):
    def test_the_demo_phone_mirrors_and_marks_a_tap(self):
        # The demo command itself is the program here: it makes its own phone and home folder.
        s = MirrorSession(lambda: _NoPhone(), binary=DEMO,
                          env={'QUORVEL_DEMO_BINARY': os.environ['QUORVEL_E2E_BINARY_PHONE']})
        self.addCleanup(s.close)
        s.wait_phase('mirror', 90)
        s.wait_drawn(5, 60)
        self.assertEqual(s.app.execute('return [window.innerWidth, window.innerHeight]'), [447, 860])

        rect = s.app.execute(CANVAS_RECT)
        fx, fy = 0.3, 0.6
        self.assertLess(brightness(png_pixels(s.app.screenshot()), rect, fx, fy), 100)
        (cx, cy), _ = s.point(fx, fy)
        s.move(cx, cy)
        s.xdo('click', 1)
        wait_for(lambda: brightness(png_pixels(s.app.screenshot()), rect, fx, fy) > 200, 30,
                 what='the marker under the tap')


class _NoPhone:
    """The demo brings its own phone."""
    home = None

    def env(self):
        return {}

    def cleanup(self):
        pass


if __name__ == '__main__':
    unittest.main()
