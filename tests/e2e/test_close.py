"""Closing the window: the shutdown stops mirroring and the server, logs it and exits with 0."""
import os
import unittest

from harness import App, Xvfb

SHUTDOWN_RECORDS = [
    '窗口关闭中，正在停止服务器...',
    'scrcpy stream stopped',
    '停止服务器时出现警告: 服务器未运行',
    '退出应用',
]


class Close(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)

    def start(self):
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display)
        self.addCleanup(app.stop)
        return app

    def test_a_close_request_of_main_stops_everything_and_exits_with_zero(self):
        app = self.start()
        app.close_request()
        self.assertEqual(app.wait_exit(), 0)
        messages = app.messages('quorvel_lib')
        self.assertEqual([m for m in messages if m in SHUTDOWN_RECORDS], SHUTDOWN_RECORDS)
        self.assertEqual(messages[-1], '退出应用')
        self.assertIn('scrcpy manager stopped', app.messages('quorvel_lib::scrcpy::manager'))


if __name__ == '__main__':
    unittest.main()
