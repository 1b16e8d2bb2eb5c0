"""The menu's "查看日志" when no program opens the log file: the failure is logged and the window
says why, with the file's path."""
import os
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import App, Xvfb, wait_for
from phone import pixel, png_pixels

ARTIFACTS = Path(os.environ.get('QUORVEL_E2E_ARTIFACTS', tempfile.gettempdir())) / 'log-file'

NOTICE_TEXT = "return document.querySelector('[data-testid=log-file-notice]')?.closest('.ant-modal')?.innerText ?? null"


class LogFile(unittest.TestCase):
    def setUp(self):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)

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
            ('no opener', None, '找不到程序 xdg-open'),
        ]
        for what, opener, reason in cases:
            with self.subTest(what):
                x = Xvfb()
                self.addCleanup(x.stop)
                app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], x.display, env={'PATH': self.opener_path(opener)})
                self.addCleanup(app.stop)
                # F10 opens "文件"; its second item is "查看日志".
                app.keys('F10', 'Down', 'Down', 'Return')
                text = wait_for(lambda: app.execute(NOTICE_TEXT), 15, what='the notice')
                self.assertIn('无法打开日志文件', text)
                self.assertIn(reason, text)
                # Nothing in it reads as if the log file itself were missing.
                self.assertNotIn('No such file or directory', text)
                self.assertEqual(app.execute("return document.querySelector('[data-testid=log-file-path]').textContent"),
                                 str(app.log_path))
                errors = [m for level, target, m in app.log_records() if level == 'ERROR' and target == 'quorvel_lib']
                self.assertEqual(errors, ['打开日志文件失败: ' + reason])
                # And the user sees it: the notice's red icon is drawn (the picture can lag the page).
                shot = wait_for(lambda: self.red_shot(app, '.ant-modal-confirm-error .anticon'), 15, interval=0.5,
                                what='the notice on the screen')
                (ARTIFACTS / f'log-notice-{"missing" if opener is None else "exit-3"}.png').write_bytes(shot)


if __name__ == '__main__':
    unittest.main()
