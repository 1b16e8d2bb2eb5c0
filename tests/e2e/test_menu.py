"""The native menu and the window commands as a user reaches them: keys and the menu bar."""
import os
import unittest

from harness import App, Xvfb, start_app, wait_for
from phone import pixel, png_pixels

RECORD_EVENTS = '''
    const ipc = window.__QUORVEL_IPC__;
    window.__e2e_events = [];
    for (const name of ['open_settings', 'show_about']) {
      ipc.listen(name, m => window.__e2e_events.push([m.event, m.payload]));
    }
    return null;'''

# Text of the open dialog with the given title, or null.
DIALOG_TEXT = '''
    for (const modal of document.querySelectorAll('.ant-modal')) {
      const title = modal.querySelector('.ant-modal-title');
      const shown = modal.offsetParent !== null && getComputedStyle(modal).visibility !== 'hidden';
      if (title && title.textContent === arguments[0] && shown) return modal.innerText;
    }
    return null;'''


class Menu(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.app = start_app('QUORVEL_E2E_BINARY_SHIPPED')
        try:
            cls.app.execute(RECORD_EVENTS)
        except BaseException:
            cls.app.stop()
            cls.x.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.x.stop()

    def setUp(self):
        self.app.execute('window.__e2e_events = []; return null')

    def dialog(self, title):
        return wait_for(lambda: self.app.execute(DIALOG_TEXT, title), 10, what=f'the dialog {title}')

    def events(self):
        return self.app.execute('return window.__e2e_events')

    def test_ctrl_comma_opens_the_settings(self):
        self.app.keys('ctrl+comma')
        self.assertEqual(wait_for(self.events, 10, what='open_settings'), [['open_settings', None]])
        self.assertIn('菜单事件触发: id=open_settings, raw="open_settings"', self.app.messages('quorvel_lib'))
        self.assertIn('应用类型', self.dialog('设置'))

    def test_the_about_item_asks_the_page_for_its_about_dialog(self):
        # F10 opens the menu bar at "文件"; one step right is "帮助", whose only item is "关于".
        self.app.keys('F10', 'Right', 'Down', 'Return')
        self.assertEqual(wait_for(self.events, 10, what='show_about'), [['show_about', None]])
        self.assertIn('菜单事件触发: id=about, raw="about"', self.app.messages('quorvel_lib'))
        self.assertIn('显示关于对话框', self.app.messages('quorvel_lib::commands::window'))
        text = wait_for(lambda: (t := self.app.execute(DIALOG_TEXT, '关于 Quorvel')) and '构建时间: -' not in t and t,
                        10, what='the version in the About dialog')
        self.assertIn('版本: 0.1.0', text)
        self.assertRegex(text, r'构建时间: \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}')

        # The 48 px phone is drawn in colour, not left as a gap: a colour emoji font is installed.
        def colourful_pixels():
            left, top, width, height = self.app.execute(
                "const r = document.querySelector('[data-testid=about-icon]').getBoundingClientRect();"
                "return [r.left, r.top, r.width, r.height].map(Math.round)")
            shot = png_pixels(self.app.screenshot())
            return sum(1 for x in range(left, left + width) for y in range(top, top + height)
                       if max(pixel(shot, x, y)) - min(pixel(shot, x, y)) > 60)
        # The dialog paints a moment after it is laid out.
        wait_for(lambda: colourful_pixels() > 200, 15, interval=0.5, what='the phone glyph in colour')



class OwnRun(unittest.TestCase):
    """Tests that end the run or take its log file away."""

    def start(self):
        x = Xvfb()
        self.addCleanup(x.stop)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display)
        self.addCleanup(app.stop)
        return app

    def test_open_log_file_without_a_log_file_fails(self):
        app = self.start()
        app.log_path.unlink()
        self.assertEqual(app.invoke('open_log_file'), ('err', '日志文件不存在'))

    def test_ctrl_q_quits_with_zero_after_stopping_the_server(self):
        app = self.start()
        app.keys('ctrl+q')
        self.assertEqual(app.wait_exit(), 0)
        self.assertIn('菜单事件触发: id=quit_app, raw="quit_app"', app.messages('quorvel_lib'))
        self.assertEqual(app.messages('quorvel_lib::commands::window')[-2:],
                         ['退出应用', '停止服务器时出现警告: 服务器未运行'])
        self.assertNotIn('scrcpy stream stopped', app.messages('quorvel_lib'))


if __name__ == '__main__':
    unittest.main()
