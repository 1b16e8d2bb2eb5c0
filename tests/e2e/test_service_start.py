"""Starts of the search service in production mode, through the real program in its build
folder. The first start: uv installs the service tool, whose command `quorvel` lands in
~/.local/bin, a folder that is not on the program's PATH; update-shell succeeds, which changes
only the shells started later. The program's own folder holds the program under the same name.
Then the program in other forms, named like the tool and first on PATH: a script that runs it,
as packagers ship, and a copy of it. Every start must run the tool, never the program itself."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from harness import WINDOW_TITLE, App, ManifestServer, Xvfb, free_port, listening, read_records, wait_for

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
MANIFEST = {
    'version': '0.2.0', 'url': 'https://pkg.invalid/quorvel-0.2.0.whl', 'checksum': 'sha256:00',
    'release_date': '2026-04-01', 'release_notes': 'n', 'min_client_version': '0.1.0', 'changelog': [],
}
MANAGER = 'quorvel_lib::server::process_manager'


class ServiceWorld:
    """What a start of the service needs around the program: a private X server, the manifest
    on loopback and the folder where the fakes record their calls. It goes with `test`, and
    with it whatever of the service a failed test left running."""

    def __init__(self, test):
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-service-'))
        test.addCleanup(shutil.rmtree, self.root, True)
        self.state = self.root / 'service-state'
        self.state.mkdir()
        self.manifest = ManifestServer(MANIFEST)
        test.addCleanup(self.manifest.stop)
        self.x = Xvfb()
        test.addCleanup(self.x.stop)
        test.addCleanup(self.end_services)

    def calls(self, program):
        return [c for c in read_records(self.state / 'calls.jsonl') if c['program'] == program]

    def end_services(self):
        for call in self.calls('quorvel'):
            try:
                os.killpg(call['pgid'], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def app(self, test, binary, path, **env):
        """The program in production mode with `path` for PATH, and the fake uv in its tools
        folder, which puts the fake service tool into ~/.local/bin when it installs it."""
        app = App(binary, self.x.display, env={
            'PATH': path,
            'SERVER_MODE': 'production',
            'UPDATE_CHECK_URL': self.manifest.url,
            'PYPI_INDEX_URL': 'http://127.0.0.1:9/simple',
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(self.state),
            'no_proxy': '127.0.0.1,localhost',
            **env,
        })
        test.addCleanup(app.stop)
        uv = app.home / 'quorvel' / 'uv' / 'uv'
        uv.parent.mkdir(parents=True, exist_ok=True)
        uv.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{FAKES / 'fake_uv.py'}' \"$@\"\n")
        uv.chmod(0o755)
        return app


def start_service(test, app):
    port = free_port()
    kind, answer = app.invoke('start_server', {'request': {'port': port, 'app_type': 'zuoyebang'}})
    test.assertEqual(kind, 'ok', answer)
    return port, answer


def expect_the_tool_serves(test, world, port, answer):
    test.assertTrue(answer['success'], answer)
    services = world.calls('quorvel')
    test.assertEqual(len(services), 1, 'the tool was started')
    test.assertEqual(services[0]['argv'], ['start', '--app', 'zuoyebang', str(port)])
    test.assertEqual(answer['data']['pid'], services[0]['pid'])
    wait_for(lambda: listening(port), 10, what='the service to listen')


class FirstProductionStart(unittest.TestCase):
    def setUp(self):
        self.world = ServiceWorld(self)

    def test_the_start_runs_the_tool_just_installed_not_the_program(self):
        binary = Path(os.environ['QUORVEL_E2E_BINARY_SHIPPED'])
        # The case that makes the fault: the program's own folder holds it under the tool's name.
        self.assertEqual(binary.name, 'quorvel')
        app = self.world.app(self, binary, '/usr/bin:/bin')
        command_folder = app.home / '.local' / 'bin'
        self.assertFalse((command_folder / 'quorvel').exists())

        port, answer = start_service(self, app)

        self.assertEqual([c['argv'][:2] for c in self.world.calls('uv') if c['argv'][0] == 'tool'],
                         [['tool', 'list'], ['tool', 'install'], ['tool', 'update-shell']])
        self.assertTrue((command_folder / 'quorvel').exists(), 'uv put the tool into the command folder')
        expect_the_tool_serves(self, self.world, port, answer)
        self.assertIn('uv tool update-shell 执行成功', app.messages(MANAGER))

        kind, stopped = app.invoke('stop_server')
        self.assertEqual(kind, 'ok', stopped)
        self.assertTrue(stopped['success'], stopped)


class TheProgramFirstOnPath(unittest.TestCase):
    """A script that runs the program, or a copy of it, stands under the tool's name on PATH
    ahead of the folder where uv puts the tool."""

    def setUp(self):
        self.world = ServiceWorld(self)
        self.binary = Path(os.environ['QUORVEL_E2E_BINARY_SHIPPED'])
        self.stand_ins = self.world.root / 'stand-ins'
        self.stand_ins.mkdir()

    def put(self, kind):
        folder = self.stand_ins / kind
        folder.mkdir()
        if kind == 'wrapper':
            (folder / 'quorvel').write_text(f"#!/bin/sh\nexec '{self.binary}' \"$@\"\n")
            (folder / 'quorvel').chmod(0o755)
        else:
            shutil.copy2(self.binary, folder / 'quorvel')
        return folder

    def programs_running(self, app):
        """The processes of this run (its HOME) that run the program's file or the copy."""
        files = {self.binary.resolve(), (self.stand_ins / 'copy' / 'quorvel').resolve()}
        home = f'HOME={app.home}'.encode()
        found = []
        for entry in Path('/proc').iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if Path(os.readlink(entry / 'exe')) in files and home in (entry / 'environ').read_bytes().split(b'\0'):
                    found.append(int(entry.name))
            except OSError:
                continue
        return found

    def windows(self, app):
        out = subprocess.run(['xdotool', 'search', '--name', WINDOW_TITLE], env=app.env,
                             capture_output=True, text=True)
        return out.stdout.split()

    def expect_one_program(self, app):
        self.assertEqual(self.programs_running(app), [app.pid()], 'a second program runs')
        self.assertEqual(len(self.windows(app)), 1, 'a second window is open')

    def start_past(self, kind):
        app = self.world.app(self, self.binary, f'{self.put(kind)}:/usr/bin:/bin')
        port, answer = start_service(self, app)
        expect_the_tool_serves(self, self.world, port, answer)
        self.expect_one_program(app)
        outcome, stopped = app.invoke('stop_server')
        self.assertEqual(outcome, 'ok', stopped)
        self.assertTrue(stopped['success'], stopped)

    def test_a_script_that_runs_the_program(self):
        self.start_past('wrapper')

    def test_a_copy_of_the_program(self):
        self.start_past('copy')

    def test_without_the_tool_the_script_fails_the_start(self):
        # uv lists the tool as installed, but its command is missing: the name is sought on
        # PATH, where the script is met first. The program it runs takes no arguments.
        folder = self.put('wrapper')
        app = self.world.app(self, self.binary, f'{folder}:/usr/bin:/bin',
                             QUORVEL_FAKE_UV_LIST='quorvel v0.2.0\n- quorvel\n')
        _, answer = start_service(self, app)
        self.assertFalse(answer['success'], answer)
        self.assertEqual(answer['message'], '服务器启动失败：进程异常退出，请查看日志获取详细错误信息')
        self.assertEqual(self.world.calls('quorvel'), [])
        wait_for(lambda: "[Python STDERR] quorvel: unexpected argument 'start'" in app.messages(MANAGER), 10,
                 what="the program's refusal in the log")
        self.expect_one_program(app)


if __name__ == '__main__':
    unittest.main()
