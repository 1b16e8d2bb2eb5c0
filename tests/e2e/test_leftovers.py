"""What a run of the real program killed outright leaves: the copy of a capture whose search was
still pending stays in the private temporary folder (nothing of the program runs to clear it
up), and the next run's start removes it, while the copy of a run that is still alive stays;
also from the fresh folder that a run made when the usual one was taken, which goes with it."""
import os
import shutil
import signal
import tempfile
import time
import unittest
from pathlib import Path

from harness import App, Xvfb, home_env, wait_for
from test_shutdown import SearchService

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
SCREENSHOT = 'quorvel_lib::commands::screenshot'
# Installs that end at once: nothing listens there.
NOWHERE = 'http://127.0.0.1:9/'


class KilledRunsCopies(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-leftovers-'))
        self.addCleanup(shutil.rmtree, self.root, True)
        # Shared by the runs, as /tmp is.
        self.tmp = self.root / 'tmp'
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)
        self.private = self.tmp / f'quorvel-{os.geteuid()}'
        self.picture = self.root / 'shot.png'
        self.picture.write_bytes(b'\x89PNG\r\n\x1a\nthe question')
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.search = SearchService()
        self.addCleanup(self.search.stop)

    def launch(self, name):
        """A run with a home of its own, whose tools folder holds the capture tool stand-in."""
        home = self.root / name
        tool = home / 'quorvel' / 'sharex' / 'ShareX'
        tool.parent.mkdir(parents=True)
        shutil.copy(FAKES / 'sharex_standin.sh', tool)
        tool.chmod(0o755)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display, env={
            **home_env(home, self.tmp),
            'FAKE_SHAREX_PNG': str(self.picture),
            'UV_DOWNLOAD_URL_WINDOWS': NOWHERE + 'uv.zip',
            'ADB_DOWNLOAD_BASE_URL': NOWHERE,
            'no_proxy': '127.0.0.1,localhost',
        })
        app.home = home
        self.addCleanup(app.stop)
        return app

    def copies(self):
        """The captures' copies in the private folder (which also holds each run's record of its
        children)."""
        if not self.private.exists():
            return []
        return sorted(p.name for p in self.private.iterdir() if p.name.startswith('quorvel_'))

    def capture(self, app):
        """Starts a capture whose search stays pending; the name of its copy."""
        before = set(self.copies())
        self.search.asked.clear()
        app.start_command('capture_and_search', {'port': self.search.server_address[1]})
        self.assertTrue(self.search.asked.wait(30), 'the search was asked for')
        new = set(self.copies()) - before
        self.assertEqual(len(new), 1, new)
        return new.pop()

    def test_the_next_start_removes_the_copy_of_a_killed_run_and_not_that_of_a_live_one(self):
        live = self.launch('live')
        theirs = self.capture(live)
        killed = self.launch('killed')
        # The copy is named for its second: the two must not share one.
        start = int(time.time())
        wait_for(lambda: int(time.time()) > start, 2, what='the next second')
        left = self.capture(killed)
        self.assertNotEqual(left, theirs)

        os.kill(killed.pid(), signal.SIGKILL)
        self.assertEqual(killed.wait_exit(), 128 + signal.SIGKILL)
        self.assertEqual(self.copies(), sorted([theirs, left]), 'a killed run leaves its copy')

        following = self.launch('following')
        record = f'已删除中断的截图搜题留下的文件: "{self.private / left}"'
        wait_for(lambda: record in following.messages(SCREENSHOT), 30, what='the start-up\'s clearing')
        self.assertEqual(self.copies(), [theirs], 'the live run\'s copy stays')
        self.assertEqual([m for m in following.messages(SCREENSHOT) if m.startswith('已删除')], [record])

        # The live run still clears its own at its end.
        live.close_request()
        self.assertEqual(live.wait_exit(), 0)
        self.assertEqual(self.copies(), [])

    def held_copies(self):
        """The copies in every folder a run keeps them in: the usual one and the fresh ones."""
        out = set()
        for folder in self.tmp.iterdir():
            if folder.is_dir() and folder.name.startswith(self.private.name):
                out |= {folder / p.name for p in folder.iterdir() if p.name.startswith('quorvel_')}
        return out

    def capture_elsewhere(self, app):
        """Starts a capture whose search stays pending, with the usual folder taken; its copy's path."""
        before = self.held_copies()
        self.search.asked.clear()
        app.start_command('capture_and_search', {'port': self.search.server_address[1]})
        self.assertTrue(self.search.asked.wait(30), 'the search was asked for')
        new = self.held_copies() - before
        self.assertEqual(len(new), 1, new)
        return new.pop()

    def test_with_the_usual_folder_taken_a_killed_runs_fresh_folder_goes_at_the_next_start(self):
        # A file holds the usual name: every run puts its copy into a fresh folder of its own.
        self.private.write_text('a file where the folder should be')
        live = self.launch('live')
        theirs = self.capture_elsewhere(live)
        killed = self.launch('killed')
        left = self.capture_elsewhere(killed)
        self.assertNotEqual(left.parent, theirs.parent)
        self.assertNotEqual(theirs.parent, self.private)

        os.kill(killed.pid(), signal.SIGKILL)
        self.assertEqual(killed.wait_exit(), 128 + signal.SIGKILL)
        self.assertTrue(left.exists(), 'a killed run leaves its copy')

        following = self.launch('following')
        record = f'已删除中断的截图搜题留下的文件: "{left}"'
        wait_for(lambda: record in following.messages(SCREENSHOT), 30, what='the start-up\'s clearing')
        self.assertFalse(left.parent.exists(), 'the killed run\'s folder goes with its copy')
        self.assertIn(f'removed the private folder {left.parent} that a run which is gone left',
                      following.messages('quorvel_lib::util::temp_folder'))
        self.assertEqual(self.held_copies(), {theirs}, 'the live run\'s copy stays')
        self.assertEqual([m for m in following.messages(SCREENSHOT) if m.startswith('已删除')], [record])

        # Each run still alive keeps a fresh folder of its own (its record of its children is
        # there from its start): both go with their runs.
        for run in (live, following):
            run.close_request()
            self.assertEqual(run.wait_exit(), 0)
        self.assertEqual(sorted(p.name for p in self.tmp.iterdir()), [self.private.name])
        self.assertTrue(self.private.is_file())


if __name__ == '__main__':
    unittest.main()
