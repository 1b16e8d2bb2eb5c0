"""What the real program records and sends to its page: a `.env` another user controls is
passed over, the secrets of configured addresses reach neither the log file nor the page, one
record is one line whatever the page logs, and the log file is its user's alone."""
import base64
import os
import pwd
import shutil
import tempfile
import unittest
from pathlib import Path

from harness import ManifestServer, start_app, wait_for

CONFIG = 'quorvel_lib::server::config'
VARIABLES = ('SERVER_MODE', 'LOCAL_PY_PATH', 'UPDATE_CHECK_URL', 'PYPI_INDEX_URL')


def other_uid():
    for uid in range(54321, 54421):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise unittest.SkipTest('no free user id')


class Records(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest('needs root to give a file to another user')
        if any(v in os.environ for v in VARIABLES):
            raise unittest.SkipTest('the environment already sets what the .env files set')
        cls.server = ManifestServer({
            'version': '0.2.0', 'url': 'https://carol:S3CRET-PKG@pkg.example.invalid/quorvel-0.2.0.whl',
            'checksum': '', 'release_date': '', 'release_notes': '', 'min_client_version': '0.1.0',
            'changelog': []})
        cls.authorizations = cls.server.authorizations
        cls.port = cls.server.port

        # The user's own .env two folders above the working folder; between them a shared
        # folder (like /tmp) where another user has put one of theirs.
        cls.base = Path(tempfile.mkdtemp(prefix='quorvel-e2e-env-'))
        (cls.base / '.env').write_text(
            f'UPDATE_CHECK_URL=http://alice:S3CRET-MANIFEST@127.0.0.1:{cls.port}/latest.json\n'
            'PYPI_INDEX_URL=https://bob:S3CRET-INDEX@pypi.example.invalid/simple/\n')
        shared = cls.base / 'shared'
        shared.mkdir()
        shared.chmod(0o1777)
        planted = shared / '.env'
        planted.write_text('SERVER_MODE=dev\nLOCAL_PY_PATH=/planted\nPYPI_INDEX_URL=https://planted.invalid/simple/\n'
                           'LD_PRELOAD=/planted/evil.so\n')
        uid = other_uid()
        os.chown(planted, uid, uid)
        work = shared / 'project'
        work.mkdir()
        # The user's own, but written under a umask of 002: the group may change it.
        own_open = work / '.env'
        own_open.write_text('SERVER_MODE=dev\n')
        own_open.chmod(0o664)
        cls.skipped = [f'skipped {own_open}: other users may change it (mode 0664)',
                       f'skipped {planted}: it belongs to another user (uid {uid})']

        try:
            cls.x, cls.app = start_app('QUORVEL_E2E_TEST_BINARY', env={'QUORVEL_E2E_CWD': str(work)})
        except BaseException:
            cls.server.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.x.stop()
        cls.server.stop()
        shutil.rmtree(cls.base, ignore_errors=True)

    def config_records(self):
        return wait_for(lambda: len(self.app.messages(CONFIG)) >= 9 and self.app.messages(CONFIG), 20,
                        what='the configuration records')

    def test_a_foreign_env_is_passed_over_and_the_users_own_is_loaded(self):
        records = self.config_records()
        self.assertIn('   模式: Production', records)
        # Each skipped file is in the log, with its path and why.
        self.assertEqual([(level, msg) for level, target, msg in self.app.log_records()
                          if target == 'quorvel_lib::dotenv'], [('WARN', m) for m in self.skipped])
        self.assertIn('   本地路径: ../py', records)
        self.assertIn(f'   更新检查地址: http://***@127.0.0.1:{self.port}/latest.json', records)
        self.assertIn('   PyPI 索引地址: https://***@pypi.example.invalid/simple/', records)

    def test_no_secret_reaches_the_log_file_or_the_page(self):
        self.config_records()
        kind, answer = self.app.invoke('check_for_updates')
        self.assertEqual(kind, 'ok')
        self.assertEqual(answer['success'], True, answer)
        # The manifest record comes back as it is, for "download_update" to take; the rest of the
        # answer is masked.
        self.assertEqual(answer['data']['update_info']['url'],
                         'https://carol:S3CRET-PKG@pkg.example.invalid/quorvel-0.2.0.whl')
        # The request itself carried the user's credentials.
        self.assertIn('Basic ' + base64.b64encode(b'alice:S3CRET-MANIFEST').decode(), self.authorizations)

        got = self.app.execute_async('''
            const done = arguments[arguments.length - 1];
            const ipc = window.__QUORVEL_IPC__;
            ipc.listen('e2e-secret', m => done(m.payload.text)).then(
              () => ipc.invoke('e2e:emit', {event: 'e2e-secret', text: 'from https://u:S3CRET-EVENT@h.invalid/x'}),
              e => done(String(e)));''')
        self.assertEqual(got, 'from https://***@h.invalid/x')

        self.assertIn(f'更新检查地址: http://***@127.0.0.1:{self.port}/latest.json',
                      self.app.messages('quorvel_lib::updater'))
        self.assertNotIn(b'S3CRET', self.app.log_path.read_bytes())

    def test_a_page_record_with_line_breaks_stays_one_line(self):
        forged = '[2026-01-01][00:00:00][ERROR][quorvel_lib] forged'
        message = f'[frontend] e2e multi\n{forged}\r\nend\u2028after'
        self.assertEqual(self.app.invoke('plugin:log|log', {'level': 3, 'message': message}), ('ok', None))
        lines = self.app.log_path.read_bytes().split(b'\n')
        mine = [line.decode() for line in lines if b'e2e multi' in line]
        self.assertEqual(len(mine), 1, mine)
        self.assertTrue(mine[0].endswith(
            '[INFO][webview] [frontend] e2e multi\\n' + forged + '\\r\\nend\\u{2028}after'), mine[0])
        self.assertFalse([line for line in lines if line.startswith(b'[2026-01-01]')])
        self.app.log_records()  # every line is still in the record form

    def test_the_log_file_is_the_users_alone(self):
        wait_for(self.app.log_path.exists, 20, what='the log file')
        self.assertEqual(self.app.log_path.stat().st_mode & 0o777, 0o600)


class LargeEnv(unittest.TestCase):
    """A `.env` of substitution lines filled up to the size limit loads whole, up to a NUL byte
    at its end, which stops it with a record; one byte more and it is refused unread."""

    def start_in(self, content):
        work = Path(tempfile.mkdtemp(prefix='quorvel-e2e-large-env-'))
        self.addCleanup(shutil.rmtree, work, True)
        (work / '.env').write_bytes(content)
        x, app = start_app('QUORVEL_E2E_TEST_BINARY', env={'QUORVEL_E2E_CWD': str(work)})
        self.addCleanup(x.stop)
        self.addCleanup(app.stop)
        return work / '.env', app

    def test_a_file_at_the_limit_loads_and_one_over_it_is_refused(self):
        if 'UPDATE_CHECK_URL' in os.environ or 'X' in os.environ:
            self.skipTest('the environment already sets what the .env sets')
        limit = 1024 * 1024
        # Tens of thousands of lines that each substitute a variable, a comment that fills the
        # file up to the limit, and a last line with a NUL byte.
        parts = [b'X=abc\nUPDATE_CHECK_URL=http://127.0.0.1:9/${X}/latest.json\n']
        tail = b'LAST=a\0b'
        size, n = len(parts[0]), 0
        while size + len(f'K{n}=$X\n') + 2 + len(tail) <= limit:
            parts.append(f'K{n}=$X\n'.encode())
            size += len(parts[-1])
            n += 1
        parts.append(b'#' + b'-' * (limit - size - len(tail) - 2) + b'\n')
        full = b''.join(parts) + tail
        self.assertEqual(len(full), limit)
        last_line = full.count(b'\n') + 1
        for content, record, config in [
            (full, 'stopped loading {} at line ' + str(last_line) + ': NUL byte',
             '   更新检查地址: http://127.0.0.1:9/abc/latest.json'),
            (full + b'\n', 'skipped {}: it is larger than ' + f'{limit} bytes ({limit + 1} bytes)', None),
        ]:
            with self.subTest(size=len(content)):
                path, app = self.start_in(content)
                got = wait_for(lambda: app.messages('quorvel_lib::dotenv'), 30, what='the .env record')
                self.assertEqual(got, [record.format(path)])
                records = wait_for(lambda: len(app.messages(CONFIG)) >= 9 and app.messages(CONFIG), 20,
                                   what='the configuration records')
                if config:
                    self.assertIn(config, records)
                else:
                    self.assertFalse([r for r in records if '127.0.0.1:9' in r])

if __name__ == '__main__':
    unittest.main()
