"""Ending the real program from outside: SIGTERM, SIGINT and SIGHUP, and an X server that goes
away, run the shutdown of a close of the window (the search service stopped, the same records,
exit code 0); a second signal during it ends the program at once. And whatever way the program
ends normally, it leaves nothing of its run in the temporary folder: neither the copy of a
capture whose search is still pending nor the fresh folder made when its usual one was taken."""
import fcntl
import http.server
import json
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import unittest
from pathlib import Path

from harness import App, WebDriverError, Xvfb, wait_for

FAKES = Path(__file__).resolve().parent.parent / 'fakes'
HOST = 'quorvel_lib::host'
SHUTDOWN_RECORDS = [
    '窗口关闭中，正在停止服务器...',
    'scrcpy stream stopped',
    '服务器已成功停止',
    '退出应用',
]
# Not a user of this machine: the owner of a folder that another user planted.
OTHER_UID = 54329


def script(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def group_members(pgid):
    """The processes of group `pgid` that still run (a zombie that nobody has reaped yet does not)."""
    out = []
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f'/proc/{entry}/stat').read_text()
        except OSError:
            continue
        state, _, pgrp = stat.rsplit(')', 1)[1].split()[:3]
        if int(pgrp) == pgid and state != 'Z':
            out.append(int(entry))
    return out


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(('127.0.0.1', port))
        except OSError:
            return False
        return True


class Run:
    """The program with a home whose tools folder holds a stand-in uv that runs the fake search
    service, and a capture tool stand-in; the temporary folder is a shared one (like /tmp) of its own,
    which `tmp_setup(folder)` may fill before the start."""

    def __init__(self, test, xvfb, tmp_setup=None):
        self.root = Path(tempfile.mkdtemp(prefix='quorvel-e2e-end-'))
        test.addCleanup(self.cleanup)
        self.home = self.root / 'home'
        self.state = self.root / 'service-state'
        self.state.mkdir()
        (self.root / 'py').mkdir()
        (self.root / 'py' / 'pyproject.toml').write_text('[project]\nname = "quorvel"\n')
        script(self.home / 'quorvel' / 'uv' / 'uv', f"#!/bin/sh\nexec '{sys.executable}' '{FAKES / 'fake_uv.py'}' \"$@\"\n")
        script(self.home / 'quorvel' / 'sharex' / 'ShareX', (FAKES / 'sharex_standin.sh').read_text())
        (self.root / 'shot.png').write_bytes(b'\x89PNG\r\n\x1a\nthe question')
        self.tmp = self.root / 'tmp'
        self.tmp.mkdir()
        self.tmp.chmod(0o1777)
        if tmp_setup:
            tmp_setup(self.tmp)
        self.app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], xvfb.display, env={
            'HOME': str(self.home),
            'XDG_DATA_HOME': str(self.home / '.local' / 'share'),
            'XDG_CACHE_HOME': str(self.home / '.cache'),
            'XDG_CONFIG_HOME': str(self.home / '.config'),
            'XDG_RUNTIME_DIR': '',
            'TMPDIR': str(self.tmp),
            'SERVER_MODE': 'development',
            'LOCAL_PY_PATH': str(self.root / 'py'),
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(self.state),
            'FAKE_SHAREX_PNG': str(self.root / 'shot.png'),
            'no_proxy': '127.0.0.1,localhost',
        })
        self.app.home = self.home
        test.addCleanup(self.app.stop)

    def start_service(self, test):
        """Starts the search service; (its process group, its port)."""
        port = self.free_port()
        kind, answer = self.app.invoke('start_server', {'request': {'port': port, 'app_type': 'zuoyebang'}})
        test.assertEqual(kind, 'ok', answer)
        test.assertTrue(answer['success'], answer)
        service = wait_for(lambda: [c for c in self.calls() if c['program'] == 'quorvel'], 10, what='the service')[0]
        wait_for(lambda: not port_free(port), 10, what='the service to listen')
        return service['pgid'], port

    @staticmethod
    def free_port():
        with socket.socket() as s:
            s.bind(('127.0.0.1', 0))
            return s.getsockname()[1]

    def calls(self):
        path = self.state / 'calls.jsonl'
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def end(self, how):
        """Ends the program normally: 'close' (the window's close button), 'quit' (文件 → 退出) or a
        signal's name."""
        if how == 'close':
            self.app.close_request()
        elif how == 'quit':
            try:
                self.app.execute("window.__QUORVEL_IPC__.invoke('quit_app', {}); return true")
            except WebDriverError:
                pass  # the program may be gone before the driver has the script's answer
        else:
            os.kill(self.app.pid(), getattr(signal, how))

    def cleanup(self):
        # Whatever a failed test left running.
        for call in self.calls():
            try:
                os.killpg(call['pgid'], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        shutil.rmtree(self.root, ignore_errors=True)


class EndedFromOutside(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)

    def assert_shut_down(self, run, group, port, cause):
        self.assertEqual(run.app.wait_exit(), 0)
        self.assertIn(cause, run.app.messages(HOST))
        messages = run.app.messages('quorvel_lib')
        self.assertEqual([m for m in messages if m in SHUTDOWN_RECORDS], SHUTDOWN_RECORDS)
        self.assertEqual(messages[-1], '退出应用')
        self.assertEqual(group_members(group), [], 'the service and its children are gone')
        self.assertTrue(port_free(port), 'the service port is free again')

    def test_each_termination_signal_stops_the_service_and_exits_with_zero(self):
        for name in ('SIGTERM', 'SIGINT', 'SIGHUP'):
            with self.subTest(name):
                run = Run(self, self.x)
                group, port = run.start_service(self)
                run.end(name)
                self.assert_shut_down(run, group, port, f'{name} received: closing the window')
                run.app.stop()

    def test_a_second_signal_during_the_shutdown_ends_the_program_at_once(self):
        run = Run(self, self.x)
        run.start_service(self)
        # Two different signals: two of one kind may merge into one while the first is pending.
        pid = run.app.pid()
        os.kill(pid, signal.SIGTERM)
        os.kill(pid, signal.SIGINT)
        self.assertEqual(run.app.wait_exit(), 128 + signal.SIGINT, 'ended by the second signal')
        self.assertEqual(run.app.messages(HOST)[-2:], ['SIGTERM received: closing the window',
                                                       'SIGINT received during the shutdown: ending at once'])
        self.assertNotIn('退出应用', run.app.messages('quorvel_lib'))

    def test_an_x_server_that_goes_away_ends_the_program_as_a_close_does(self):
        run = Run(self, self.x)
        group, port = run.start_service(self)
        self.x.proc.kill()
        self.x.proc.wait()
        self.assert_shut_down(run, group, port, 'the connection to the display is lost: closing the window')


class SearchService(http.server.ThreadingHTTPServer):
    """Takes the search request and holds it unanswered until the test ends."""

    def __init__(self):
        self.asked = threading.Event()
        self.release = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get('Content-Length', 0)))
                service.asked.set()
                service.release.wait(120)

            def log_message(self, *args):
                pass

        super().__init__(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.shutdown()
        self.server_close()


class NothingLeftBehind(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.search = SearchService()
        self.addCleanup(self.search.stop)

    def test_a_pending_capture_and_a_fresh_folder_go_whichever_way_the_program_ends(self):
        uid = os.geteuid()
        # taken: another user holds the usual folder, so a fresh one serves the run.
        for how, taken in (('close', False), ('quit', False), ('SIGTERM', False), ('SIGHUP', True), ('close', True)):
            with self.subTest(how=how, taken=taken):
                if taken and uid != 0:
                    self.skipTest('needs root to give a folder to another user')
                usual = None

                def plant(tmp):
                    nonlocal usual
                    usual = tmp / f'quorvel-{uid}'
                    usual.mkdir(mode=0o700)
                    if taken:
                        os.chown(usual, OTHER_UID, OTHER_UID)
                    else:
                        # Another run of the program, with a capture of its own under way: it
                        # holds its copy locked.
                        theirs = usual / 'quorvel_1.png'
                        theirs.write_bytes(b'theirs')
                        held = os.open(theirs, os.O_RDONLY)
                        fcntl.flock(held, fcntl.LOCK_EX)
                        self.addCleanup(os.close, held)
                run = Run(self, self.x, tmp_setup=plant)
                self.search.asked.clear()
                run.app.execute("window.__QUORVEL_IPC__.invoke('capture_and_search', {port: %d}); return true"
                                % self.search.server_address[1])
                self.assertTrue(self.search.asked.wait(30), 'the search was asked for')
                folder = usual
                if taken:
                    fresh = [p for p in run.tmp.iterdir() if p.name.startswith(f'quorvel-{uid}-')]
                    self.assertEqual(len(fresh), 1, fresh)
                    folder = fresh[0]
                copies = [p.name for p in folder.iterdir() if p.name.startswith('quorvel_') and p.name != 'quorvel_1.png']
                self.assertEqual(len(copies), 1, 'the copy is there while its search is pending')

                run.end(how)
                self.assertEqual(run.app.wait_exit(), 0)
                if taken:
                    self.assertEqual(sorted(p.name for p in run.tmp.iterdir()), [usual.name])
                    self.assertEqual(usual.stat().st_uid, OTHER_UID, 'the other user\'s folder is left as it was')
                else:
                    self.assertEqual(sorted(p.name for p in usual.iterdir()), ['quorvel_1.png'])
                run.app.stop()


if __name__ == '__main__':
    unittest.main()
