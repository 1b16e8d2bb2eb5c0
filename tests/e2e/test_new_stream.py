"""A stream that ends by no doing of the page, and a stream that starts after one whose phone
refused input: the real program with a fake phone, as the user sees them."""
import time
import unittest

from harness import wait_for
from phone import FakePhone, MirrorSession
from test_mirror import HEIGHT, WIDTH, stream


class StreamsEndedElsewhere(unittest.TestCase):
    def test_stopping_the_service_while_mirroring_ends_the_picture_and_mirrors_again(self):
        s = MirrorSession(lambda: FakePhone(WIDTH, HEIGHT, stream=stream(), service=True))
        self.addCleanup(s.close)
        s.wait_phase('mirror', 60)
        s.wait_drawn()

        tag = "return document.querySelector('[data-testid=server-tag]')?.textContent ?? null"
        s.click("return document.querySelector('[data-testid=settings-button]')")
        s.click_button('启动')
        wait_for(lambda: (s.app.execute(tag) or '').startswith('运行中'), 30, what='the service running')
        self.assertEqual(s.phase(), 'mirror')
        s.click_button('停止')

        # The stop took mirroring with it: no picture is left showing as if live, and the page
        # waits for the phone and mirrors it again.
        s.wait_phase('welcome', 15)
        self.assertIsNone(s.app.execute("return document.querySelector('[data-testid=mirror-canvas]')"))
        wait_for(lambda: s.app.execute(tag) == '未运行', 10, what='the service stopped')
        wait_for(lambda: s.app.execute('return [window.innerWidth, window.innerHeight]') == [380, 750], 5,
                 what='the waiting window size')
        s.wait_phase('mirror', 30)
        s.wait_drawn()
        self.assertEqual(s.phone.runs(), 2)

    def test_a_new_stream_starts_without_the_permission_banner_of_the_last(self):
        # The phone refuses injected input in the first run.
        refusal = '[server] ERROR: java.lang.SecurityException: Injecting input events requires INJECT_EVENTS'
        s = MirrorSession(lambda: FakePhone(WIDTH, HEIGHT, stream=stream(), server={'stderr': [refusal]}))
        self.addCleanup(s.close)
        banner = "return !!document.querySelector('[data-testid=permission-banner]')"
        s.wait_phase('mirror', 60)
        wait_for(lambda: s.app.execute(banner), 15, what='the permission banner')

        # The user allows input on the phone and reconnects.
        s.phone.configure_server(stderr=None)
        s.click("return document.querySelector('[data-testid=connect-button]')")
        wait_for(lambda: s.phone.runs() == 2, 30, what='the second run')
        s.wait_phase('mirror', 30)
        s.wait_drawn()
        self.assertFalse(s.app.execute(banner))

        (cx, cy), _ = s.point(0.5, 0.5)
        s.move(cx, cy)
        s.xdo('click', 1)
        wait_for(lambda: len(s.phone.inputs(2)) >= 2, 10, what='the tap on the new run')
        time.sleep(0.5)
        self.assertFalse(s.app.execute(banner))


if __name__ == '__main__':
    unittest.main()
