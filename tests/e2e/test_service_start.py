"""The first start of the search service in production mode, through the real program in its
build folder: uv installs the service tool, whose command `quorvel` lands in ~/.local/bin, a
folder that is not on the program's PATH; update-shell succeeds, which changes only the shells
started later. The program's own folder holds the program under the same name; the start must
run the tool, never the program itself."""
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest
from pathlib import Path

from harness import App, ManifestServer, Xvfb, free_port, wait_for

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
MANIFEST = {
    'version': '0.2.0', 'url': 'https://pkg.invalid/quorvel-0.2.0.whl', 'checksum': 'sha256:00',
    'release_date': '2026-04-01', 'release_notes': 'n', 'min_client_version': '0.1.0', 'changelog': [],
}


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(('127.0.0.1', port)) == 0


class FirstProductionStart(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-service-'))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.state = self.root / 'service-state'
        self.state.mkdir()
        self.manifest = ManifestServer(MANIFEST)
        self.addCleanup(self.manifest.stop)
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.addCleanup(self.end_services)

    def calls(self, program):
        path = self.state / 'calls.jsonl'
        if not path.exists():
            return []
        calls = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        return [c for c in calls if c['program'] == program]

    def end_services(self):
        # Whatever a failed test left running of the service's group.
        for call in self.calls('quorvel'):
            try:
                os.killpg(call['pgid'], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def test_the_start_runs_the_tool_just_installed_not_the_program(self):
        binary = Path(os.environ['QUORVEL_E2E_BINARY_SHIPPED'])
        # The case that makes the fault: the program's own folder holds it under the tool's name.
        self.assertEqual(binary.name, 'quorvel')
        app = App(binary, self.x.display, env={
            'PATH': '/usr/bin:/bin',
            'SERVER_MODE': 'production',
            'UPDATE_CHECK_URL': self.manifest.url,
            'PYPI_INDEX_URL': 'http://127.0.0.1:9/simple',
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(self.state),
            'no_proxy': '127.0.0.1,localhost',
        })
        self.addCleanup(app.stop)
        command_folder = app.home / '.local' / 'bin'
        uv = app.home / 'quorvel' / 'uv' / 'uv'
        uv.parent.mkdir(parents=True, exist_ok=True)
        uv.write_text(f"#!/bin/sh\nexec '{sys.executable}' '{FAKES / 'fake_uv.py'}' \"$@\"\n")
        uv.chmod(0o755)
        self.assertFalse((command_folder / 'quorvel').exists())

        port = free_port()
        kind, answer = app.invoke('start_server', {'request': {'port': port, 'app_type': 'zuoyebang'}})
        self.assertEqual(kind, 'ok', answer)

        self.assertEqual([c['argv'][:2] for c in self.calls('uv') if c['argv'][0] == 'tool'],
                         [['tool', 'list'], ['tool', 'install'], ['tool', 'update-shell']])
        self.assertTrue((command_folder / 'quorvel').exists(), 'uv put the tool into the command folder')
        self.assertTrue(answer['success'], answer)
        services = self.calls('quorvel')
        self.assertEqual(len(services), 1, 'the tool was started')
        self.assertEqual(services[0]['argv'], ['start', '--app', 'zuoyebang', str(port)])
        self.assertEqual(answer['data']['pid'], services[0]['pid'])
        wait_for(lambda: listening(port), 10, what='the service to listen')
        self.assertIn('uv tool update-shell 执行成功', app.messages('quorvel_lib::server::process_manager'))

        kind, stopped = app.invoke('stop_server')
        self.assertEqual(kind, 'ok', stopped)
        self.assertTrue(stopped['success'], stopped)


if __name__ == '__main__':
    unittest.main()
