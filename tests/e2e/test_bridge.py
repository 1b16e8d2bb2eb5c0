"""The page and the host: loading, calls, rejections, events, channels, the log and window
commands, the start-up records, confinement of the page and screenshots."""
import http.server
import json
import os
import re
import threading
import time
import unittest
from pathlib import Path

from harness import png_size, start_app, wait_for

SETUP_RECORDS = [
    '启动 quorvel 应用...',
    '日志配置：生产模式 -> 日志文件 (Info 级别)',
    '已加载 .env 文件（如果存在）',
    '进程管理器初始化成功',
    '开始创建原生菜单 (GTK 3)...',
    '原生菜单创建成功 (GTK 3)',
    '应用菜单初始化成功',
]


class Bridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x, cls.app = start_app('QUORVEL_E2E_TEST_BINARY')

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.x.stop()

    def test_page_loads_from_the_embedded_front_end(self):
        page = self.app.execute(
            'return {title: document.title, href: location.href, label: window.__QUORVEL_WINDOW__.label,'
            ' rendered: document.getElementById("root").childElementCount > 0,'
            ' styled: document.styleSheets.length > 0, secure: window.isSecureContext}')
        self.assertEqual(page, {'title': 'quorvel', 'href': 'quorvel://localhost/index.html', 'label': 'main',
                                'rendered': True, 'styled': True, 'secure': True})

    def test_invoke_round_trips_through_the_command_table(self):
        # Written out in the page, where the answer's key order is still the host's.
        text = self.app.execute_async(
            'const done = arguments[arguments.length - 1];'
            'window.__QUORVEL_IPC__.invoke("get_version_info").then(v => done(JSON.stringify(v)), e => done(e));')
        self.assertRegex(text, r'^\{"version":"0\.1\.0","build_time":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"\}$')

    def test_unknown_commands_are_rejected_with_their_name(self):
        for name in ['get_version_infos', 'Get_version_info', 'plugin:log|logs']:
            with self.subTest(name=name):
                self.assertEqual(self.app.invoke(name), ('err', f'Command {name} not found'))

    def test_events_reach_listeners_in_order_until_unlisten(self):
        got = self.app.execute_async('''
            const done = arguments[arguments.length - 1];
            const ipc = window.__QUORVEL_IPC__;
            const seen = [];
            ipc.listen('e2e-event', m => seen.push([m.event, m.payload.seq])).then(async unlisten => {
              await ipc.invoke('e2e:emit', {event: 'e2e-event', count: 200});
              const before = seen.length;
              unlisten();
              await ipc.invoke('e2e:emit', {event: 'e2e-event', count: 5});
              done({seen, before, after: seen.length});
            }, e => done({error: String(e)}));''')
        self.assertEqual(got['before'], 200)
        self.assertEqual(got['after'], 200)
        self.assertEqual(got['seen'], [['e2e-event', i] for i in range(200)])

    def test_channel_messages_arrive_complete_and_in_order(self):
        # The page's own channel object is inside the bundle; the host side is what is tested
        # here, through the dispatcher callback that every channel message passes.
        got = self.app.execute_async('''
            const done = arguments[arguments.length - 1];
            const ipc = window.__QUORVEL_IPC__;
            const original = ipc.__channel;
            const seen = [];
            ipc.__channel = (id, index, message) => {
              if (id === 9001) seen.push([index, message.n, message.pad.length]);
              else original(id, index, message);
            };
            ipc.invoke('e2e:channel', {channel: '__CHANNEL__:9001', count: 600, size: 8192}).then(r => {
              ipc.__channel = original;
              done({seen, answer: r});
            }, e => { ipc.__channel = original; done({error: String(e)}); });''')
        self.assertEqual(got['answer'], 600)
        self.assertEqual(got['seen'], [[i, i, 8192] for i in range(600)])

    def test_a_channel_the_page_never_handed_over_is_refused(self):
        kind, accepted = self.app.invoke('e2e:channel', {'channel': 'not-a-channel-ref', 'count': 3, 'size': 1,
                                                         'raw_id': 777})
        self.assertEqual((kind, accepted), ('ok', 0))

    def test_log_command_writes_the_page_records_into_the_log_file(self):
        cases = [
            ({'level': 5, 'message': '[frontend] e2e boom {"a":1}', 'location': 'src/App.tsx:3'},
             ('ERROR', 'webview:src/App.tsx:3', '[frontend] e2e boom {"a":1}')),
            ({'level': 4, 'message': '[frontend] e2e careful'}, ('WARN', 'webview', '[frontend] e2e careful')),
            ({'level': 3, 'message': '[frontend] e2e note', 'location': None}, ('INFO', 'webview', '[frontend] e2e note')),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.app.invoke('plugin:log|log', args), ('ok', None))
                self.assertIn(expected, self.app.log_records())
        for level in (1, 2):
            self.assertEqual(self.app.invoke('plugin:log|log', {'level': level, 'message': f'[frontend] e2e quiet {level}'}),
                             ('ok', None))
        self.assertFalse([m for _, _, m in self.app.log_records() if 'e2e quiet' in m])
        kind, text = self.app.invoke('plugin:log|log', {'level': 9, 'message': 'x'})
        self.assertEqual(kind, 'err')
        self.assertIn('level', text)

    def test_set_size_resizes_the_page_area_in_logical_pixels(self):
        self.assertEqual(self.app.invoke('plugin:window|set_size', {'label': 'main', 'width': 447, 'height': 860}),
                         ('ok', None))
        wait_for(lambda: self.app.execute('return [innerWidth, innerHeight]') == [447, 860], 10, what='the new size')
        self.assertEqual(self.app.invoke('plugin:window|set_size', {'label': 'main', 'width': 380, 'height': 750}),
                         ('ok', None))
        wait_for(lambda: self.app.execute('return [innerWidth, innerHeight]') == [380, 750], 10, what='the old size')
        self.assertEqual(self.app.invoke('plugin:window|set_size', {'label': 'other', 'width': 400, 'height': 400}),
                         ('err', 'window not found: other'))

    def test_available_size_is_the_screen_less_what_the_window_adds_around_the_page(self):
        _, _, width, height = self.app.window_geometry()
        kind, room = self.app.invoke('plugin:window|available_size', {'label': 'main'})
        self.assertEqual(kind, 'ok')
        menu = height - self.app.execute('return innerHeight')
        self.assertGreater(menu, 0)
        screen = self.app.execute('return [screen.width, screen.height]')
        self.assertEqual(room, {'width': screen[0] - (width - self.app.execute('return innerWidth')),
                                'height': screen[1] - menu})
        self.assertEqual(self.app.invoke('plugin:window|available_size', {'label': 'other'}),
                         ('err', 'window not found: other'))

    def test_log_file_holds_the_setup_records(self):
        records = [(level, msg) for level, target, msg in self.app.log_records() if target == 'quorvel_lib']
        self.assertEqual(records[:len(SETUP_RECORDS)], [('INFO', m) for m in SETUP_RECORDS])
        wait_for(lambda: any(m in ('ADB 未安装',) or m.startswith('ADB 已安装: ')
                             for m in self.app.messages('quorvel_lib')), 20, what='the start-up check')
        self.assertIn('启动时检查依赖...', self.app.messages('quorvel_lib'))

    def test_the_page_can_neither_leave_nor_load_from_outside(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.send_header('Access-Control-Allow-Origin', '*')
                self.end_headers()
                self.wfile.write(b'outside')

            def log_message(self, *a):
                pass

        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = f'http://127.0.0.1:{server.server_address[1]}'
        try:
            got = self.app.execute_async('''
                const done = arguments[arguments.length - 1];
                const url = arguments[0];
                const popup = window.open(url + '/popup');
                fetch(url + '/fetch').then(() => 'loaded', () => 'refused').then(fetched => {
                  const img = new Image();
                  img.onload = () => done({popup: popup === null, fetched, image: 'loaded'});
                  img.onerror = () => done({popup: popup === null, fetched, image: 'refused'});
                  img.src = url + '/image.png';
                });''', url)
            self.assertEqual(got, {'popup': True, 'fetched': 'refused', 'image': 'refused'})
            self.app.execute('location.href = arguments[0] + "/navigate"; return null', url)
            time.sleep(1.0)
            self.assertEqual(self.app.execute('return location.href'), 'quorvel://localhost/index.html')
            self.assertEqual(hits, [])
        finally:
            server.shutdown()
            server.server_close()

    def test_screenshots_of_the_page_and_of_the_window(self):
        out = Path(os.environ.get('QUORVEL_E2E_ARTIFACTS', self.app.work))
        out.mkdir(parents=True, exist_ok=True)
        page = self.app.screenshot()
        self.assertEqual(png_size(page), (380, 750))
        (out / 'page.png').write_bytes(page)
        self.app.x_screenshot(out / 'window.png')
        width, height = png_size((out / 'window.png').read_bytes())
        self.assertEqual(width, 380)
        self.assertGreater(height, 750)  # the menu bar sits above the page


if __name__ == '__main__':
    unittest.main()
