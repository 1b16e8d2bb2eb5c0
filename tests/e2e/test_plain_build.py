"""A copy of the repository's files, as a clone has them (no web/node_modules, no front end
build), configured and built with plain CMake, gives a program that shows its page; and a
configuration that cannot build the front end stops at once, saying how to go on.

Only the program is built: the tests and benchmarks compile in the suite's own build with the
same flags. When ccache is installed the compiler runs through it, as in scripts/build.sh, so
the objects that build made are reused; the commands stay the plain ones, and a file the copy
lacks still fails the build, since ccache answers only for the same preprocessed input."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import App, Xvfb, wait_for

SOURCE = Path(os.environ.get('QUORVEL_SOURCE_DIR', Path(__file__).resolve().parents[2]))
JOBS = os.environ.get('QUORVEL_PLAIN_BUILD_JOBS', '4')


def tracked_copy(dest):
    """The files git tracks, as they are in the working tree."""
    listed = subprocess.run(['git', '-C', str(SOURCE), 'ls-files', '-z'], capture_output=True, check=True)
    for name in listed.stdout.decode().split('\0'):
        if not name:
            continue
        src = SOURCE / name
        if src.is_file():
            (dest / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src, dest / name)


class PlainBuild(unittest.TestCase):
    def setUp(self):
        if shutil.which('git') is None or not (SOURCE / '.git').exists():
            self.skipTest('the sources are not a git checkout')
        self.work = Path(tempfile.mkdtemp(prefix='quorvel-plain-'))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.src = self.work / 'src'
        tracked_copy(self.src)
        self.assertFalse((self.src / 'web' / 'node_modules').exists())

    def cmake(self, *args, timeout):
        env = dict(os.environ)
        if shutil.which('ccache'):
            env.update({'CMAKE_C_COMPILER_LAUNCHER': 'ccache', 'CMAKE_CXX_COMPILER_LAUNCHER': 'ccache',
                        'CCACHE_BASEDIR': str(self.src), 'CCACHE_NOHASHDIR': '1'})
        return subprocess.run(['cmake', *args], cwd=self.src, env=env, capture_output=True, text=True,
                              timeout=timeout)

    def test_configure_and_build_give_a_program_that_shows_its_page(self):
        configured = self.cmake('-S', '.', '-B', 'build', timeout=600)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        built = self.cmake('--build', 'build', '--target', 'quorvel', '-j', JOBS, timeout=3000)
        self.assertEqual(built.returncode, 0, built.stdout[-4000:] + built.stderr[-4000:])
        self.assertTrue((self.src / 'web' / 'node_modules' / '.package-lock.json').exists())

        x = Xvfb()
        self.addCleanup(x.stop)
        app = App(self.src / 'build' / 'quorvel', x.display)
        self.addCleanup(app.stop)
        shown = wait_for(lambda: app.execute(
            "const v = document.querySelector('[data-testid=main-view]');"
            "return v && v.dataset.phase && document.body.innerText.includes('Quorvel') ? v.dataset.phase : null"),
            60, what='the main view')
        self.assertIn(shown, ('setup', 'welcome'))

    def test_a_node_too_old_stops_the_configuration_with_what_to_do(self):
        fake = self.work / 'node'
        fake.write_text('#!/bin/sh\necho v18.19.0\n')
        fake.chmod(0o755)
        configured = self.cmake('-S', '.', '-B', 'build', f'-DQUORVEL_NODE={fake}', timeout=600)
        self.assertNotEqual(configured.returncode, 0)
        self.assertIn('Node.js 18.19.0', configured.stderr)
        self.assertIn('QUORVEL_WEB_DIST', configured.stderr)
        self.assertIn('scripts/install-deps.sh', configured.stderr)


if __name__ == '__main__':
    unittest.main()
