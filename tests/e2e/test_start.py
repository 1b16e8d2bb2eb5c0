"""Start-up failures and the log file's size rule, through the real program."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path


class Start(unittest.TestCase):
    def run_without_display(self, home):
        env = {k: v for k, v in os.environ.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        env.update({'HOME': str(home), 'XDG_DATA_HOME': str(home / '.local' / 'share')})
        return subprocess.run([os.environ['QUORVEL_E2E_BINARY_SHIPPED']], env=env, cwd=home,
                              capture_output=True, text=True, timeout=60)

    def home(self):
        path = Path(tempfile.mkdtemp(prefix='quorvel-start-'))
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def test_without_a_display_the_start_fails_with_101(self):
        result = self.run_without_display(self.home())
        self.assertEqual(result.returncode, 101)
        self.assertIn('error while running the application', result.stderr)

    def test_the_log_file_is_restarted_only_above_40000_bytes(self):
        # The log file is set up before the window, so its size rule applies even when the
        # window then cannot be created.
        for size, kept in [(40000, True), (40001, False)]:
            with self.subTest(size=size):
                home = self.home()
                log = home / 'quorvel' / 'logs' / 'quorvel.log'
                log.parent.mkdir(parents=True)
                log.write_bytes(b'x' * size)
                self.assertEqual(self.run_without_display(home).returncode, 101)
                self.assertTrue(log.exists())
                self.assertEqual(log.stat().st_size, size if kept else 0)


if __name__ == '__main__':
    unittest.main()
