"""Closing the window: the shutdown stops mirroring and the server, logs it and exits with 0,
and an install cut short by it leaves the tool it was replacing."""
import http.server
import io
import os
import subprocess
import threading
import time
import unittest
import zipfile

from harness import App, Xvfb, wait_for

SHUTDOWN_RECORDS = [
    '窗口关闭中，正在停止服务器...',
    'scrcpy stream stopped',
    '停止服务器时出现警告: 服务器未运行',
    '退出应用',
]


class Close(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)

    def start(self):
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display)
        self.addCleanup(app.stop)
        return app

    def test_a_close_request_of_main_stops_everything_and_exits_with_zero(self):
        app = self.start()
        app.close_request()
        self.assertEqual(app.wait_exit(), 0)
        messages = app.messages('quorvel_lib')
        self.assertEqual([m for m in messages if m in SHUTDOWN_RECORDS], SHUTDOWN_RECORDS)
        self.assertEqual(messages[-1], '退出应用')
        self.assertIn('scrcpy manager stopped', app.messages('quorvel_lib::scrcpy::manager'))


class ArchiveServer:
    """Serves archives over HTTP on 127.0.0.1 from a dictionary of path -> bytes."""

    def __init__(self):
        files = self.files = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header('Content-Length', str(len(body or b'')))
                self.end_headers()
                self.wfile.write(body or b'')

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = f'http://127.0.0.1:{self.httpd.server_address[1]}'

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def adb_archive(script, big=0):
    """An adb archive; with `big`, first an entry of that many zero bytes."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, 'w', zipfile.ZIP_DEFLATED) as z:
        folder = zipfile.ZipInfo('platform-tools/')
        folder.external_attr = 0o40755 << 16
        z.writestr(folder, b'')
        if big:
            with z.open('platform-tools/big.bin', 'w') as f:
                chunk = bytes(1 << 20)
                for _ in range(big >> 20):
                    f.write(chunk)
        exe = zipfile.ZipInfo('platform-tools/adb')
        exe.external_attr = 0o100755 << 16
        exe.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(exe, script)
    return buf.getvalue()


class CloseDuringInstall(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.server = ArchiveServer()
        self.addCleanup(self.server.stop)

    def test_closing_the_window_while_a_large_archive_unpacks_keeps_the_old_adb(self):
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display, env={
            'ADB_DOWNLOAD_BASE_URL': self.server.url + '/platform-tools',
            'no_proxy': '127.0.0.1,localhost',
        })
        self.addCleanup(app.stop)
        archive = '/platform-tools-linux.zip'
        tools = app.home / 'quorvel'
        adb = tools / 'adb' / 'platform-tools' / 'adb'

        def adb_version():
            return subprocess.run([str(adb), 'version'], capture_output=True, text=True, timeout=30).stdout

        self.server.files[archive] = adb_archive("#!/bin/sh\necho 'Version 1.0-old'\n")
        kind, answer = app.invoke('install_adb')
        self.assertEqual(kind, 'ok')
        self.assertTrue(answer['success'], answer)
        self.assertEqual(adb_version(), 'Version 1.0-old\n')

        # 1 GiB to unpack: the window is closed as soon as the unpacking has begun.
        big = 1 << 30
        self.server.files[archive] = adb_archive("#!/bin/sh\necho 'Version 2.0-new'\n", big)
        app.start_command('install_adb')
        staged = tools / 'adb.staging' / 'platform-tools' / 'big.bin'
        wait_for(lambda: staged.exists() and staged.stat().st_size > 0, 60, 0.002, 'the unpacking to begin')
        app.close_request()
        self.assertEqual(app.wait_exit(), 0)

        self.assertLess(staged.stat().st_size, big, 'the program exited before the unpacking ended')
        self.assertEqual(adb_version(), 'Version 1.0-old\n')
        self.assertEqual(sorted(p.name for p in (tools / 'adb' / 'platform-tools').iterdir()), ['adb'])
        # Only the first install's record (result texts span lines, so the file is read whole).
        self.assertEqual(app.log_path.read_text(encoding='utf-8').count('[quorvel_lib::commands::env] ADB 安装成功\n'), 1)


if __name__ == '__main__':
    unittest.main()
