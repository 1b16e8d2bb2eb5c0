"""The native menu and the window commands as a user reaches them: keys and the menu bar."""
import os
import unittest

from harness import App, Xvfb, wait_for

RECORD_EVENTS = '''
    const ipc = window.__QUORVEL_IPC__;
    window.__e2e_events = [];
    for (const name of ['open_settings', 'show_about']) {
      ipc.listen(name, m => window.__e2e_events.push([m.event, m.payload]));
    }
    return null;'''


class Menu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = Xvfb()
        try:
            cls.app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], cls.x.display)
        except BaseException:
            cls.x.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.x.stop()

    def setUp(self):
        self.app.execute(RECORD_EVENTS)

    def events(self):
        return self.app.execute('return window.__e2e_events')

    def test_ctrl_comma_opens_the_settings(self):
        self.app.keys('ctrl+comma')
        self.assertEqual(wait_for(self.events, 10, what='open_settings'), [['open_settings', None]])
        self.assertIn('菜单事件触发: id=open_settings, raw="open_settings"', self.app.messages('quorvel_lib'))

    def test_the_about_item_asks_the_page_for_its_about_dialog(self):
        # F10 opens the menu bar at "文件"; one step right is "帮助", whose only item is "关于".
        self.app.keys('F10', 'Right', 'Down', 'Return')
        self.assertEqual(wait_for(self.events, 10, what='show_about'), [['show_about', None]])
        self.assertIn('菜单事件触发: id=about, raw="about"', self.app.messages('quorvel_lib'))
        self.assertIn('显示关于对话框', self.app.messages('quorvel_lib::commands::window'))
        kind, info = self.app.invoke('get_version_info')
        self.assertEqual(kind, 'ok')
        self.assertEqual(info['version'], '0.1.0')

    def test_open_log_file_without_a_log_file_fails(self):
        self.app.log_path.unlink()
        self.assertEqual(self.app.invoke('open_log_file'), ('err', '日志文件不存在'))


class Quit(unittest.TestCase):
    def test_ctrl_q_quits_with_zero_after_stopping_the_server(self):
        x = Xvfb()
        self.addCleanup(x.stop)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display)
        self.addCleanup(app.stop)
        app.keys('ctrl+q')
        self.assertEqual(app.wait_exit(), 0)
        self.assertIn('菜单事件触发: id=quit_app, raw="quit_app"', app.messages('quorvel_lib'))
        self.assertEqual(app.messages('quorvel_lib::commands::window')[-2:],
                         ['退出应用', '停止服务器时出现警告: 服务器未运行'])
        self.assertNotIn('scrcpy stream stopped', app.messages('quorvel_lib'))


if __name__ == '__main__':
    unittest.main()
