"""Ends the program does not choose, and runs whose children outlive them.

A program killed outright (SIGKILL) takes nothing along by itself: its children end with it
(they are told when their parent dies), and what they started in their own process group goes at
the latest when the next program starts on the same home, while a second program still running
on that home keeps its search service. A start stalled in the kernel's exec of uv (the program
file on a file system that does not answer) does not keep a SIGTERM from ending the program by
its deadline, nor a second signal from ending it at once, and leaves no uv behind once the file
system answers. And a run whose child keeps its output open (the update-shell run, the capture
tool) does not make the program's end wait for its deadline, whichever way the end comes."""
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import App, ManifestServer, Xvfb, free_port, home_env, listening, read_records, wait_for
from phone import PHASE, FakePhone
from stalling_fs import StallingFs, mount_error
from test_mirror import HEIGHT, WIDTH, stream
from test_shutdown import DEADLINE_RECORD, HOST, Run, end_recorded, group_members, kill_pid, port_free, running, script

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
MANIFEST = {
    'version': '0.2.0', 'url': 'http://127.0.0.1:9/quorvel-0.2.0.whl', 'checksum': '', 'release_date': '',
    'release_notes': '', 'min_client_version': '0.1.0', 'changelog': [],
}
# `uv tool list` of a home whose service tool is installed at the manifest's version.
TOOL_LISTED = 'quorvel v0.2.0\n- quorvel\n'
# Installs that end at once: nothing listens there.
NOWHERE = 'http://127.0.0.1:9/'
FAKE_UV = f"#!/bin/sh\nexec '{sys.executable}' '{FAKES / 'fake_uv.py'}' \"$@\"\n"
FAKE_ADB_VERSION = ("#!/bin/sh\ncase \"$1\" in\n"
                    "  version) printf 'Android Debug Bridge version 1.0.41\\nVersion 34.0.5-fake\\n' ;;\n"
                    "  devices) printf 'List of devices attached\\n\\n' ;;\nesac\n")


def read_pid(path):
    """The pid written into `path`, once it is there."""
    return int(wait_for(lambda: path.exists() and path.read_text().strip(), 20, what=f'a pid in {path.name}'))


def calls(state):
    """What the stand-ins recorded in the folder `state`."""
    return read_records(state / 'calls.jsonl')


def uv_calls(state, *argv):
    return [c for c in calls(state) if c['program'] == 'uv' and c['argv'][:len(argv)] == list(argv)]


def wait_gone(test, pids, timeout, why):
    """Waits until none of `pids` (name: pid) runs, and fails naming those that still do."""
    end = time.monotonic() + timeout
    while (left := {n: p for n, p in pids.items() if running(p)}) and time.monotonic() < end:
        time.sleep(0.05)
    test.assertEqual(left, {}, f'{why}: these still run')


def kill_pids_in(files):
    """Ends the processes whose ids the stand-ins wrote into `files`."""
    for path in files:
        text = path.read_text().strip() if path.exists() else ''
        if text:
            kill_pid(int(text))


class KilledOutright(unittest.TestCase):
    """Three programs on one home and one temporary folder: one that stays (its own service
    running), one killed outright while it runs everything it can run, and the next start."""

    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.manifest = ManifestServer(MANIFEST)
        self.addCleanup(self.manifest.stop)
        self.phone = FakePhone(WIDTH, HEIGHT, stream=stream())
        self.addCleanup(self.phone.cleanup)
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-killed-'))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.home = self.phone.home
        self.tmp = self.root / 'tmp'
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)
        # Only the killed program sees the phone: the others' adb lists no device.
        self.no_phone = self.root / 'no-phone'
        self.no_phone.mkdir()
        (self.no_phone / 'config.json').write_text('{"devices_output": "List of devices attached\\n\\n"}')
        tools = self.home / 'quorvel'
        script(tools / 'adb' / 'platform-tools' / 'adb',
               f"#!/bin/sh\nFAKE_ADB_STATE=\"${{QUORVEL_E2E_ADB_STATE:-{self.phone.state}}}\" "
               f"exec '{sys.executable}' '{FAKES / 'fake_adb.py'}' \"$@\"\n")
        script(tools / 'uv' / 'uv', FAKE_UV)
        script(tools / 'sharex' / 'ShareX', (FAKES / 'sharex_standin.sh').read_text())
        # The service tool, installed at the manifest's version: the starts go straight to it.
        script(self.home / '.local' / 'bin' / 'quorvel', (FAKES / 'fake_quorvel.py').read_text())
        (self.root / 'shot.png').write_bytes(b'\x89PNG\r\n\x1a\nthe question')

    def state(self, name):
        folder = self.root / name
        folder.mkdir()
        self.addCleanup(lambda: end_recorded(calls(folder)))
        return folder

    def launch(self, binary, state, **env):
        app = App(os.environ[binary], self.x.display, env={
            **home_env(self.home, self.tmp),
            'SERVER_MODE': 'production',
            'UPDATE_CHECK_URL': self.manifest.url,
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(state),
            'QUORVEL_FAKE_UV_LIST': TOOL_LISTED,
            # Every service starts a process of its own in its group.
            'QUORVEL_FAKE_SERVER': 'grandchild',
            'FAKE_SHAREX_PNG': str(self.root / 'shot.png'),
            'no_proxy': '127.0.0.1,localhost',
            **env,
        })
        app.home = self.home
        self.addCleanup(app.stop)
        return app

    def start_service(self, app, state):
        """The service's record (pid, grandchild) and its port."""
        port = free_port()
        kind, answer = app.invoke('start_server', {'request': {'port': port, 'app_type': 'zuoyebang'}})
        self.assertEqual(kind, 'ok', answer)
        self.assertTrue(answer['success'], answer)
        service = wait_for(lambda: [c for c in calls(state) if c['program'] == 'quorvel'], 10, what='the service')[0]
        wait_for(lambda: listening(port), 10, what='the service to listen')
        return service, port

    def assert_serving(self, service, port, when):
        self.assertTrue(running(service['pid']), f'the other program\'s service runs {when}')
        self.assertTrue(running(service['grandchild']), f'what the other program\'s service started runs {when}')
        self.assertTrue(listening(port), f'the other program\'s service serves {when}')

    def test_the_children_of_a_killed_program_end_and_the_next_start_ends_what_they_started(self):
        other_state = self.state('other')
        other = self.launch('QUORVEL_E2E_BINARY_SHIPPED', other_state, QUORVEL_E2E_ADB_STATE=str(self.no_phone))
        other_service, other_port = self.start_service(other, other_state)

        killed_state = self.state('killed')
        capture_pid, capture_linger = self.root / 'capture.pid', self.root / 'capture-linger.pid'
        killed = self.launch('QUORVEL_E2E_BINARY_PHONE', killed_state,
                             QUORVEL_FAKE_UV_HOLD=str(self.root / 'never'), QUORVEL_FAKE_UV_LINGER='install',
                             FAKE_SHAREX_STAY='60', FAKE_SHAREX_PIDFILE=str(capture_pid),
                             FAKE_SHAREX_LINGER=str(capture_linger))
        self.addCleanup(kill_pids_in, (capture_pid, capture_linger))
        mirroring = wait_for(lambda: [e for e in self.phone.server_events() if e['event'] == 'started'], 60,
                             what='the phone-side server')[0]
        service, port = self.start_service(killed, killed_state)
        killed.start_command('install_tool')
        install = wait_for(lambda: uv_calls(killed_state, 'tool', 'install'), 20, what='uv tool install')[0]
        killed.start_command('capture_and_search', {'port': 9})
        capture, lingering = read_pid(capture_pid), read_pid(capture_linger)
        self.assertTrue(all(running(p) for p in (service['pid'], install['pid'], capture, mirroring['pid'])))

        os.kill(killed.pid(), signal.SIGKILL)
        self.assertEqual(killed.wait_exit(), 128 + signal.SIGKILL)
        wait_gone(self, {'the service': service['pid'], 'uv tool install': install['pid'], 'the capture tool': capture,
                         'adb running the phone-side server': mirroring['pid']}, 10,
                  'the killed program\'s children to end with it')
        wait_for(lambda: port_free(port), 10, what='the killed program\'s service port to be free')
        self.assert_serving(other_service, other_port, 'after the kill')

        following_state = self.state('following')
        following = self.launch('QUORVEL_E2E_BINARY_SHIPPED', following_state,
                                QUORVEL_E2E_ADB_STATE=str(self.no_phone))
        following_service, following_port = self.start_service(following, following_state)
        wait_gone(self, {'what the service started': service['grandchild'],
                         'what uv tool install started': install['lingering'],
                         'what the capture tool started': lingering}, 20,
                  'the next start to end what the killed program\'s children started')
        self.assertEqual(group_members(service['pgid']), [])
        self.assertEqual(group_members(install['pgid']), [])
        self.assert_serving(other_service, other_port, 'after the next start')
        self.assertTrue(running(following_service['grandchild']), 'the next start keeps its own service whole')
        self.assertTrue(listening(following_port))


class StalledStart(unittest.TestCase):
    """The tools folder's uv lies on a file system whose opens of it wait: a production start
    stalls in the exec of its `uv tool list` run, out of reach of every signal."""

    def setUp(self):
        reason = mount_error()
        if reason:
            self.skipTest(f'no FUSE file system can be mounted here: {reason}')
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.manifest = ManifestServer(MANIFEST)
        self.addCleanup(self.manifest.stop)

    def launch(self):
        """The program with the stalling uv; (app, file system, calls folder)."""
        root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-stalled-'))
        self.addCleanup(shutil.rmtree, root, True)
        home, state, tmp = root / 'home', root / 'service-state', root / 'tmp'
        state.mkdir()
        tmp.mkdir()
        self.addCleanup(lambda: end_recorded(calls(state)))
        tools = home / 'quorvel'
        script(tools / 'adb' / 'platform-tools' / 'adb', FAKE_ADB_VERSION)
        script(tools / 'sharex' / 'ShareX', (FAKES / 'sharex_standin.sh').read_text())
        (tools / 'uv').mkdir(parents=True)
        try:
            fs = StallingFs(tools / 'uv', 'uv', FAKE_UV.encode())
        except OSError as e:
            self.skipTest(f'no FUSE file system can be mounted here: {e}')
        self.addCleanup(fs.unmount)
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display, env={
            **home_env(home, tmp),
            'SERVER_MODE': 'production',
            'UPDATE_CHECK_URL': self.manifest.url,
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(state),
            # A `uv tool list` that ever runs leaves a process of its own behind, for a while.
            'QUORVEL_FAKE_UV_LINGER': 'list',
            'no_proxy': '127.0.0.1,localhost',
        })
        app.home = home
        self.addCleanup(app.stop)
        # Released before the program is stopped: a process inside an open that waits cannot end.
        self.addCleanup(fs.release)
        return app, fs, state

    def test_signals_end_the_program_while_a_start_is_stalled_in_exec_and_no_uv_runs_on(self):
        # One signal: over by the deadline. A second one shortly after: over at once.
        for sent in (('SIGTERM',), ('SIGTERM', 'SIGINT'), ('SIGTERM', 'SIGTERM')):
            with self.subTest(sent=sent):
                app, fs, state = self.launch()
                # Every start-up check of the tools has run (each execs uv) before opens wait.
                wait_for(lambda: app.execute(PHASE) == 'welcome', 60, what='the start-up checks of the page')
                wait_for(lambda: [m for m in app.messages('quorvel_lib') if m.startswith('ADB ')], 30,
                         what='the program\'s own start-up check')
                fs.hold()
                app.start_command('start_server', {'request': {'port': free_port(), 'app_type': 'zuoyebang'}})
                stalled = wait_for(fs.held, 30, what='the exec of uv to wait on its file')
                self.assertIn('获取已安装的 quorvel 工具版本', app.messages('quorvel_lib::server::process_manager'))

                pid = app.pid()
                for i, name in enumerate(sent):
                    if i:
                        time.sleep(1)  # the first one's end is under way
                    os.kill(pid, getattr(signal, name))
                code = app.wait_exit(timeout=30)
                self.assertTrue(set(stalled) <= set(fs.held()), 'the program ended while the exec still waited')
                self.assertEqual(uv_calls(state, 'tool', 'list'), [], 'the stalled run never got to run uv')
                host = app.messages(HOST)
                if len(sent) == 1:
                    self.assertEqual(code, 0)
                    self.assertTrue(DEADLINE_RECORD in host or app.messages('quorvel_lib')[-1:] == ['退出应用'],
                                    host)
                else:
                    self.assertEqual(code, 128 + getattr(signal, sent[1]))
                    self.assertIn(f'{sent[1]} received during the shutdown: ending at once', host)

                fs.release()
                wait_gone(self, {f'the stalled start {i}': p for i, p in enumerate(stalled)}, 20,
                          'the stalled start to end')
                ran = uv_calls(state, 'tool', 'list')
                wait_gone(self, {**{f'uv tool list {i}': c['pid'] for i, c in enumerate(ran)},
                                 **{f'what uv tool list {i} started': c['lingering'] for i, c in enumerate(ran)}},
                          10, 'no uv to run on')
                app.stop()
                fs.unmount()


class HeldOutput(unittest.TestCase):
    """A run that leaves a child of its own holding its standard output and error: the
    update-shell run of a production start, and the capture tool. The end takes the child along
    at once instead of waiting for the output to close until the deadline."""

    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.manifest = ManifestServer(MANIFEST)
        self.addCleanup(self.manifest.stop)

    def update_shell(self, x):
        """A production start in its update-shell run (~/.local/bin is not on the program's
        PATH); the run's record, with its lingering child."""
        run = Run(self, x, env={'SERVER_MODE': 'production', 'UPDATE_CHECK_URL': self.manifest.url,
                                'PATH': '/usr/bin:/bin', 'QUORVEL_FAKE_UV_LINGER': 'update-shell',
                                'ADB_DOWNLOAD_BASE_URL': NOWHERE})
        run.app.start_command('start_server', {'request': {'port': free_port(), 'app_type': 'zuoyebang'}})
        shell = wait_for(lambda: run.uv_runs('tool', 'update-shell'), 30, what='uv tool update-shell')[0]
        return run, {'uv tool update-shell': shell['pid'], 'what it left holding its output': shell['lingering']}

    def capture(self, x):
        """The capture tool open, as while the user drags; it and its lingering child."""
        files = Path(tempfile.mkdtemp(prefix='quorvel-e2e-capture-'))
        self.addCleanup(shutil.rmtree, files, True)
        run = Run(self, x, env={'FAKE_SHAREX_STAY': '60', 'FAKE_SHAREX_PIDFILE': str(files / 'pid'),
                                'FAKE_SHAREX_LINGER': str(files / 'linger'), 'ADB_DOWNLOAD_BASE_URL': NOWHERE})
        self.addCleanup(kill_pids_in, (files / 'pid', files / 'linger'))
        run.app.start_command('capture_and_search', {'port': 9})
        return run, {'the capture tool': read_pid(files / 'pid'),
                     'what it left holding its output': read_pid(files / 'linger')}

    def test_the_end_takes_along_a_child_left_holding_a_runs_output(self):
        for what in ('update_shell', 'capture'):
            for how in ('SIGTERM', 'display', 'quit'):
                with self.subTest(run=what, end=how):
                    x = self.x
                    if how == 'display':
                        x = Xvfb()
                        self.addCleanup(x.stop)
                    run, pids = getattr(self, what)(x)
                    self.assertTrue(running(pids['what it left holding its output']))
                    run.end(how, x)
                    self.assertEqual(run.app.wait_exit(timeout=40), 0)
                    self.assertNotIn(DEADLINE_RECORD, run.app.messages(HOST))
                    wait_gone(self, pids, 10, 'the run and what it started to end with the program')
                    self.assertEqual([c for c in run.calls() if c['program'] == 'quorvel'], [],
                                     'no service was started')
                    run.app.stop()


if __name__ == '__main__':
    unittest.main()
