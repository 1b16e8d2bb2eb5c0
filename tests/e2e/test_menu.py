"""The native menu and the window commands as a user reaches them: keys and the menu bar."""
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import App, Xvfb, start_app, wait_for
from phone import pixel, png_pixels

ARTIFACTS = Path(os.environ.get('QUORVEL_E2E_ARTIFACTS', tempfile.gettempdir())) / 'menu'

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

NOTICE_TEXT = "return document.querySelector('[data-testid=log-file-notice]')?.closest('.ant-modal')?.innerText ?? null"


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

    def start(self, env=None):
        x = Xvfb()
        self.addCleanup(x.stop)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display, env=env)
        self.addCleanup(app.stop)
        return app

    def opener_path(self, opener):
        """A PATH whose xdg-open is `opener` (a script), or that has none when it is None."""
        folder = Path(tempfile.mkdtemp(prefix='quorvel-opener-'))
        self.addCleanup(shutil.rmtree, folder, True)
        if opener is None:
            # Only what the driver, the launcher and the test's own X tools need.
            for name in ('WebKitWebDriver', 'mv', 'xdotool', 'import'):
                (folder / name).symlink_to(shutil.which(name))
            return str(folder)
        (folder / 'xdg-open').write_text(opener)
        (folder / 'xdg-open').chmod(0o755)
        return f'{folder}:{os.environ["PATH"]}'

    @staticmethod
    def red_shot(app, selector):
        """A picture of the page when the element is drawn red in it, else None."""
        left, top, width, height = app.execute(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height].map(Math.round)", selector)
        shot = app.screenshot()
        image = png_pixels(shot)
        reds = sum(1 for x in range(left, left + width) for y in range(top, top + height)
                   if (lambda r, g, b: r > 200 and g < 120 and b < 120)(*pixel(image, x, y)))
        return shot if reds > 20 else None

    def test_a_log_file_no_program_opens_is_logged_and_shown_with_its_path(self):
        cases = [
            ('no program for the file', '#!/bin/sh\nexit 3\n', '没有可以打开此类文件的程序（xdg-open 退出码 3）'),
            ('no opener', None, 'No such file or directory (os error 2)'),
        ]
        for what, opener, reason in cases:
            with self.subTest(what):
                app = self.start(env={'PATH': self.opener_path(opener)})
                # F10 opens "文件"; its second item is "查看日志".
                app.keys('F10', 'Down', 'Down', 'Return')
                text = wait_for(lambda: app.execute(NOTICE_TEXT), 15, what='the notice')
                self.assertIn('无法打开日志文件', text)
                self.assertIn(reason, text)
                self.assertEqual(app.execute("return document.querySelector('[data-testid=log-file-path]').textContent"),
                                 str(app.log_path))
                errors = [m for level, target, m in app.log_records() if level == 'ERROR' and target == 'quorvel_lib']
                self.assertEqual(errors, ['打开日志文件失败: 打开日志文件失败: ' + reason])
                # And the user sees it: the notice's red icon is drawn (the picture can lag the page).
                shot = wait_for(lambda: self.red_shot(app, '.ant-modal-confirm-error .anticon'), 15, interval=0.5,
                                what='the notice on the screen')
                (ARTIFACTS / f'log-notice-{"missing" if opener is None else "exit-3"}.png').write_bytes(shot)

    def setUp(self):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)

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
