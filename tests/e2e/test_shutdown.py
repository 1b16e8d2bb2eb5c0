"""Ending the real program from outside: SIGTERM, SIGINT and SIGHUP, and an X server that goes
away, run the shutdown of a close of the window (the search service stopped, the same records,
exit code 0); a second signal during it ends the program at once, and still takes the service
along. Every end takes the program's children along (uv runs, the capture tool) and is over
within its deadline. And whatever way the program ends normally, it leaves nothing of its run in
the temporary folder: neither the copy of a capture whose search is still pending nor the fresh
folder made when its usual one was taken."""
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

from harness import App, ManifestServer, WebDriverError, Xvfb, free_port, home_env, read_records, wait_for
from phone import FakePhone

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
DEADLINE_RECORD = 'the program has not ended 15 s after its end began: ending it now'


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


def running(pid):
    """Whether process `pid` still runs (a zombie does not)."""
    try:
        stat = Path(f'/proc/{pid}/stat').read_text()
    except OSError:
        return False
    return stat.rsplit(')', 1)[1].split()[0] != 'Z'


def kill_pid(pid):
    """SIGKILLs process `pid` when it runs; nothing for None."""
    if pid and running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def end_recorded(calls):
    """Ends what a failed test left running of the stand-ins' `calls`: the groups they lead and the
    processes they started. Never a group a call merely belongs to: a run that leads none is in
    the program's group, which is the tests' own."""
    for call in calls:
        if call['pgid'] == call['pid'] and call['pgid'] != os.getpgrp():
            try:
                os.killpg(call['pgid'], signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        for key in ('pid', 'lingering', 'grandchild'):
            kill_pid(call.get(key))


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

    def __init__(self, test, xvfb, tmp_setup=None, env=None):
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
            **home_env(self.home, self.tmp),
            'SERVER_MODE': 'development',
            'LOCAL_PY_PATH': str(self.root / 'py'),
            'QUORVEL_FAKE_QUORVEL': str(FAKES / 'fake_quorvel.py'),
            'QUORVEL_FAKE_STATE': str(self.state),
            'FAKE_SHAREX_PNG': str(self.root / 'shot.png'),
            'no_proxy': '127.0.0.1,localhost',
            **(env or {}),
        })
        self.app.home = self.home
        test.addCleanup(self.app.stop)

    def start_service(self, test):
        """Starts the search service; (its process group, its port)."""
        port = free_port()
        kind, answer = self.app.invoke('start_server', {'request': {'port': port, 'app_type': 'zuoyebang'}})
        test.assertEqual(kind, 'ok', answer)
        test.assertTrue(answer['success'], answer)
        service = wait_for(lambda: [c for c in self.calls() if c['program'] == 'quorvel'], 10, what='the service')[0]
        wait_for(lambda: not port_free(port), 10, what='the service to listen')
        return service['pgid'], port

    def uv_runs(self, *argv):
        """The calls of uv whose arguments begin with `argv`."""
        return [c for c in self.calls() if c['program'] == 'uv' and c['argv'][:len(argv)] == list(argv)]

    def calls(self):
        return read_records(self.state / 'calls.jsonl')

    def end(self, how, xvfb=None):
        """Ends the program normally: 'close' (the window's close button), 'quit' (文件 → 退出),
        'display' (its X server `xvfb` goes away) or a signal's name."""
        if how == 'display':
            xvfb.proc.kill()
            xvfb.proc.wait()
        elif how == 'close':
            self.app.close_request()
        elif how == 'quit':
            try:
                self.app.start_command('quit_app')
            except WebDriverError:
                pass  # the program may be gone before the driver has the script's answer
        else:
            os.kill(self.app.pid(), getattr(signal, how))

    def cleanup(self):
        end_recorded(self.calls())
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

    def test_a_second_signal_ends_the_program_at_once_and_still_takes_the_service_along(self):
        # Sent back to back, as a terminal closing with the session does: which one the program
        # handles first is the system's choice, and two of one kind may merge into one.
        for sent in (('SIGHUP', 'SIGTERM'), ('SIGTERM', 'SIGINT'), ('SIGTERM',) * 5):
            with self.subTest(sent=sent):
                run = Run(self, self.x)
                group, port = run.start_service(self)
                pid = run.app.pid()
                for name in sent:
                    os.kill(pid, getattr(signal, name))
                code = run.app.wait_exit()
                wait_for(lambda: group_members(group) == [], 10, what='the service and its children to end')
                self.assertTrue(port_free(port), 'the service port is free again')
                host = [m for m in run.app.messages(HOST) if 'received' in m]
                first = host[0].split()[0]
                self.assertIn(first, sent)
                self.assertEqual(host[0], f'{first} received: closing the window')
                if code == 0:
                    # One signal came before the shutdown ended; any other merged into it or came late.
                    self.assertEqual(len(host), 1, host)
                    self.assertEqual(run.app.messages('quorvel_lib')[-1], '退出应用')
                else:
                    second = host[1].split()[0]
                    self.assertEqual(host[1:], [f'{second} received during the shutdown: ending at once'])
                    self.assertEqual(code, 128 + getattr(signal, second))
                run.app.stop()

    def test_a_signal_just_after_the_display_went_is_a_first_signal(self):
        # A session's end takes the X server away, then signals.
        for name, delay in (('SIGTERM', 0), ('SIGHUP', 0.02), ('SIGTERM', 0.05)):
            with self.subTest(name=name, delay=delay):
                x = Xvfb()
                self.addCleanup(x.stop)
                run = Run(self, x)
                group, port = run.start_service(self)
                pid = run.app.pid()
                run.end('display', x)
                threading.Event().wait(delay)
                try:
                    os.kill(pid, getattr(signal, name))
                except ProcessLookupError:
                    pass  # the shutdown was quicker
                self.assertEqual(run.app.wait_exit(), 0)
                messages = run.app.messages('quorvel_lib')
                self.assertEqual([m for m in messages if m in SHUTDOWN_RECORDS], SHUTDOWN_RECORDS)
                self.assertEqual(group_members(group), [], 'the service and its children are gone')
                self.assertTrue(port_free(port), 'the service port is free again')
                # The program may see the signal before it notices that the display is gone, or
                # be gone before the signal comes; it never ends at once for it.
                self.assertFalse([m for m in run.app.messages(HOST) if 'ending at once' in m])
                run.app.stop()

    def test_an_x_server_that_goes_away_ends_the_program_as_a_close_does(self):
        run = Run(self, self.x)
        group, port = run.start_service(self)
        self.x.proc.kill()
        self.x.proc.wait()
        self.assert_shut_down(run, group, port, 'the connection to the display is lost: closing the window')


class ChildrenGoAlong(unittest.TestCase):
    """uv runs that would wait on their tools lock for long, and a capture tool the user has left
    open, end when the program ends, whichever way it ends."""

    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.manifest = ManifestServer({
            'version': '0.2.0', 'url': 'http://127.0.0.1:9/quorvel-0.2.0.whl', 'checksum': '', 'release_date': '',
            'release_notes': '', 'min_client_version': '0.1.0', 'changelog': []})
        self.addCleanup(self.manifest.stop)
        # Never there: a `uv tool install` waits as long as the stand-in lets it (30 s).
        self.never = Path(tempfile.gettempdir()) / f'quorvel-e2e-never-{os.getpid()}'

    def run_waiting_on_uv(self, x, **env):
        return Run(self, x, env={'SERVER_MODE': 'production', 'UPDATE_CHECK_URL': self.manifest.url,
                                 'QUORVEL_FAKE_UV_HOLD': str(self.never), **env})

    def test_an_end_during_a_service_start_ends_its_uv_run_and_starts_no_service(self):
        for how in ('SIGTERM', 'close', 'display'):
            with self.subTest(how=how):
                x = Xvfb() if how == 'display' else self.x
                if how == 'display':
                    self.addCleanup(x.stop)
                run = self.run_waiting_on_uv(x)
                run.app.start_command('start_server', {'request': {'port': free_port(), 'app_type': 'zuoyebang'}})
                uv = wait_for(lambda: run.uv_runs('tool', 'install'), 20, what='uv tool install')[0]
                run.end(how, x)
                self.assertEqual(run.app.wait_exit(), 0)
                self.assertFalse(running(uv['pid']), 'uv was ended')
                self.assertEqual(group_members(uv['pgid']), [])
                self.assertEqual([c for c in run.calls() if c['program'] != 'uv'], [], 'no service was started')
                self.assertEqual(run.uv_runs('tool', 'update-shell'), [], 'the start went no further')
                host = run.app.messages(HOST)
                self.assertIn(f'ended uv (pid {uv["pid"]}): the program is closing', host)
                self.assertNotIn(DEADLINE_RECORD, host)
                messages = run.app.messages('quorvel_lib')
                self.assertEqual(messages[-2:], ['停止服务器时出现警告: 服务器未运行', '退出应用'])
                run.app.stop()

    def test_a_tool_install_and_an_open_capture_tool_end_with_the_program(self):
        for how in ('close', 'quit', 'SIGTERM'):
            with self.subTest(how=how):
                pidfile = Path(tempfile.mkdtemp(prefix='quorvel-e2e-capture-')) / 'pid'
                self.addCleanup(shutil.rmtree, pidfile.parent, True)
                run = self.run_waiting_on_uv(self.x, FAKE_SHAREX_STAY='60', FAKE_SHAREX_PIDFILE=str(pidfile))
                run.app.start_command('install_tool')
                run.app.start_command('capture_and_search', {'port': 9})
                uv = wait_for(lambda: run.uv_runs('tool', 'install'), 20, what='uv tool install')[0]
                capture = int(wait_for(lambda: pidfile.exists() and pidfile.read_text().strip(), 20,
                                       what='the capture tool'))
                run.end(how)
                self.assertEqual(run.app.wait_exit(), 0)
                self.assertFalse(running(uv['pid']), 'uv was ended')
                self.assertFalse(running(capture), 'the capture tool was ended')
                host = run.app.messages(HOST)
                self.assertIn(f'ended uv (pid {uv["pid"]}): the program is closing', host)
                self.assertIn(f'ended ShareX (pid {capture}): the program is closing', host)
                self.assertNotIn(DEADLINE_RECORD, host)
                screenshots = run.home / 'quorvel' / 'sharex' / 'Screenshots'
                self.assertEqual(list(screenshots.rglob('*.png')) if screenshots.exists() else [], [])
                run.app.stop()


class Deadline(unittest.TestCase):
    """An end that its stops cannot finish in time: a mirroring start holds its lock while it waits
    for a phone-side server that never connects, and every adb run of its stops takes its whole
    limit."""

    def test_the_end_is_over_at_its_deadline_and_takes_every_child_along(self):
        x = Xvfb()
        self.addCleanup(x.stop)
        phone = FakePhone(360, 800, server={'mode': 'no-connect'})
        self.addCleanup(phone.cleanup)
        config = json.loads((phone.state / 'config.json').read_text())
        config['hang'] = {'pkill': 60, 'reverse-remove': 60}
        (phone.state / 'config.json').write_text(json.dumps(config))
        app = App(os.environ['QUORVEL_E2E_BINARY_PHONE'], x.display, env=phone.env())
        app.home = phone.home
        self.addCleanup(app.stop)

        started = wait_for(lambda: [e for e in phone.server_events() if e['event'] == 'started'], 60,
                           what='the phone-side server')[0]
        app.close_request()
        self.assertEqual(app.wait_exit(timeout=40), 0)
        host = app.messages(HOST)
        self.assertIn(DEADLINE_RECORD, host)
        self.assertNotIn('退出应用', app.messages('quorvel_lib'))
        self.assertFalse(running(started['pid']), 'the server run by adb was ended')
        hung = read_records(phone.state / 'hung.jsonl')
        self.assertTrue(hung)
        self.assertEqual([p for h in hung for p in h['pids'] if running(p)], [], 'no adb run is left')


class SearchService(http.server.ThreadingHTTPServer):
    """Takes the search request and holds it unanswered until the test ends; a GET (the version
    manifest of a service start) as well."""

    def __init__(self):
        self.asked = threading.Event()
        self.fetched = threading.Event()
        self.release = threading.Event()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get('Content-Length', 0)))
                service.asked.set()
                service.release.wait(120)

            def do_GET(self):
                service.fetched.set()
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
                run.app.start_command('capture_and_search', {'port': self.search.server_address[1]})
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

    def test_a_second_signal_with_a_search_pending_leaves_no_copy(self):
        # The second signal ends the program at once, on its way past everything the close would
        # wait for; the copy of the capture still goes, from the usual folder or with the fresh
        # folder that stood in when a file held the usual name. Another run's copy stays. A
        # service start waits on its version manifest meanwhile and keeps the service's lock, so
        # that the close cannot end the program before the second signal does.
        uid = os.geteuid()
        manifest = f'http://127.0.0.1:{self.search.server_address[1]}/latest.json'
        for taken in (False, True):
            with self.subTest(taken=taken):
                usual = None

                def plant(tmp):
                    nonlocal usual
                    usual = tmp / f'quorvel-{uid}'
                    if taken:
                        usual.write_text('a file where the folder should be')
                        return
                    usual.mkdir(mode=0o700)
                    theirs = usual / 'quorvel_1.png'
                    theirs.write_bytes(b'theirs')
                    held = os.open(theirs, os.O_RDONLY)
                    fcntl.flock(held, fcntl.LOCK_EX)
                    self.addCleanup(os.close, held)
                run = Run(self, self.x, tmp_setup=plant,
                          env={'SERVER_MODE': 'production', 'UPDATE_CHECK_URL': manifest})
                self.search.asked.clear()
                self.search.fetched.clear()
                run.app.start_command('capture_and_search', {'port': self.search.server_address[1]})
                self.assertTrue(self.search.asked.wait(30), 'the search was asked for')
                run.app.start_command('start_server', {'request': {'port': free_port(), 'app_type': 'zuoyebang'}})
                self.assertTrue(self.search.fetched.wait(30), 'the service start waits for its manifest')
                folders = [p for p in run.tmp.iterdir() if p.is_dir()]
                self.assertEqual(len(folders), 1, folders)
                copies = [p.name for p in folders[0].glob('quorvel_*.png') if p.name != 'quorvel_1.png']
                self.assertEqual(len(copies), 1, 'the copy is there while its search is pending')

                pid = run.app.pid()
                os.kill(pid, signal.SIGTERM)
                os.kill(pid, signal.SIGINT)
                code = run.app.wait_exit()
                # Either may be handled first (the system's choice); the other ends the program.
                host = [m for m in run.app.messages(HOST) if 'received' in m]
                first, second = ('SIGTERM', 'SIGINT') if host[0].startswith('SIGTERM') else ('SIGINT', 'SIGTERM')
                self.assertEqual(host, [f'{first} received: closing the window',
                                        f'{second} received during the shutdown: ending at once'])
                self.assertEqual(code, 128 + getattr(signal, second))
                if taken:
                    self.assertEqual(sorted(p.name for p in run.tmp.iterdir()), [usual.name])
                    self.assertTrue(usual.is_file(), 'the file at the usual name is left as it was')
                else:
                    self.assertEqual(sorted(p.name for p in usual.iterdir()), ['quorvel_1.png'])
                run.app.stop()


if __name__ == '__main__':
    unittest.main()
