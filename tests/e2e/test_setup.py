"""The setup screen of a first run, as a user sees it: uv is missing and is installed from a local
server (or cannot be), while the window is as narrow as it gets and wider."""
import http.server
import io
import os
import threading
import time
import unittest
import zipfile
from pathlib import Path

from harness import App, Xvfb, free_port, out_of_reach, set_smallest, wait_for
from phone import pixel, png_pixels

WIDTHS = (280, 300, 340, 380, 460, 640)

# Where the lines of an element's text break that are not between words: a break must follow a
# space or sit at a <wbr>, and never separates a figure from its unit ("359.6 KB/s") or one size
# from the other ("1.5 KB / 3.0 MB"). Also whether the text overflows its box.
MID_WORD_BREAKS = '''
    const el = arguments[0];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    const chars = [];
    let wbr = false;
    const range = document.createRange();
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (n.nodeType === Node.ELEMENT_NODE) { if (n.nodeName === 'WBR') wbr = true; continue; }
      for (let i = 0; i < n.data.length; i++) {
        range.setStart(n, i);
        range.setEnd(n, i + 1);
        const r = range.getClientRects()[0];
        if (!r) continue;
        chars.push({ch: n.data[i], top: r.top, bottom: r.bottom, wbr});
        wbr = false;
      }
    }
    const text = chars.map(c => c.ch).join('');
    const bad = [];
    for (let i = 1; i < chars.length; i++) {
      const [a, b] = [chars[i - 1], chars[i]];
      if (b.top < a.bottom - 2) continue;
      const before = text.slice(0, i).trimEnd(), after = text.slice(i).trimStart();
      const inFigure = /\\d$/.test(before) && /^[KMG]?B/.test(after) || /\\/$/.test(before) || /^\\//.test(after);
      if (inFigure || (!/\\s/.test(a.ch) && !/\\s/.test(b.ch) && !b.wbr)) {
        bad.push(chars.slice(Math.max(0, i - 4), i).map(c => c.ch).join('') + '/' +
                 chars.slice(i, i + 4).map(c => c.ch).join(''));
      }
    }
    // Measured with animations stopped: a spinning icon's corners reach past its box as it turns
    // (a web view without accelerated compositing lays the turn out), which crowds no text.
    const still = document.createElement('style');
    still.textContent = '* { animation: none !important; }';
    document.head.append(still);
    if (el.scrollWidth > el.clientWidth + 1) bad.push('overflow: ' + el.textContent);
    still.remove();
    // An item of the tool row, or the speed, is a single line: label and icon together.
    if (arguments[1] && el.getBoundingClientRect().height > 2.2 * parseFloat(getComputedStyle(el).fontSize)) {
      bad.push('more than one line: ' + el.textContent);
    }
    return bad;'''

SETUP_TEXTS = ['status-text', 'install-progress-title', 'install-progress-message', 'install-progress-speed',
               'install-progress-error', 'tool-uv', 'tool-python', 'tool-adb', 'tool-sharex']


def card_width(app):
    return app.execute("const c = document.querySelector('[data-testid=install-progress]');"
                       "return c ? c.getBoundingClientRect().width : null")


def uv_archive(pad):
    """A uv archive whose uv answers every run with success, padded to take a while."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, 'w') as z:
        info = zipfile.ZipInfo('uv')
        info.external_attr = 0o100755 << 16
        z.writestr(info, '#!/bin/sh\necho "uv 0.6.0 (fake)"\n')
        z.writestr(zipfile.ZipInfo('pad.bin'), os.urandom(pad))
    return out.getvalue()


class SlowServer:
    """Serves the uv archive: steadily at first, then not another byte until released."""
    STEADY_CHUNKS, CHUNK = 30, 64 * 1024

    def __init__(self, body):
        self.release = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                steady = server.STEADY_CHUNKS * server.CHUNK
                for at in range(0, steady, server.CHUNK):
                    self.wfile.write(body[at:at + server.CHUNK])
                    self.wfile.flush()
                    time.sleep(0.1)
                server.release.wait(120)
                self.wfile.write(body[steady:])

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = f'http://127.0.0.1:{self.httpd.server_address[1]}/uv.zip'
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class Setup(unittest.TestCase):
    def setUp(self):
        self.x = Xvfb()
        self.addCleanup(self.x.stop)
        self.artifacts = Path(os.environ.get('QUORVEL_E2E_ARTIFACTS', '/tmp')) / 'setup'
        self.artifacts.mkdir(parents=True, exist_ok=True)

    def start(self, url):
        app = App(os.environ['QUORVEL_E2E_BINARY_SHIPPED'], self.x.display, env={'UV_DOWNLOAD_URL_WINDOWS': url})
        self.addCleanup(app.stop)
        return app

    def set_width(self, app, width):
        app.invoke('plugin:window|set_size', {'label': 'main', 'width': width, 'height': 750})
        wait_for(lambda: app.execute('return innerWidth') == width, 10, what=f'the width {width}')
        time.sleep(0.3)  # the layout settles

    def mid_word_breaks(self, app, testids):
        bad = {}
        for testid in testids:
            one_line = testid.startswith('tool-') or testid == 'install-progress-speed'
            for i, el in enumerate(app.execute(f"return [...document.querySelectorAll('[data-testid={testid}]')]")):
                found = app.execute(MID_WORD_BREAKS, el, one_line)
                if found:
                    bad[f'{testid}[{i}]'] = found
        return bad

    def test_an_unreachable_address_shows_the_failure_and_stops_every_spinner(self):
        app = self.start(f'http://127.0.0.1:{free_port()}/uv.zip')  # nobody listens there
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=install-progress]')"
                                     "?.dataset.stage") == 'failed', 30, what='the failure on the card')
        texts = app.execute('''return ['status-text', 'install-progress-message', 'install-progress-error']
                                 .map(id => document.querySelector(`[data-testid=${id}]`).textContent)''')
        self.assertRegex(texts[0], r'^UV 安装失败: 网络请求失败: ')
        self.assertEqual(texts[1], 'UV 下载失败')
        self.assertEqual(texts[2], '错误详情: ' + texts[0][len('UV 安装失败: '):])
        wait_for(lambda: app.execute("return document.querySelectorAll('.anticon-spin').length") == 0, 5,
                 what='every spinner to stop')
        self.assertTrue(app.execute(
            "return !!document.querySelector('[data-testid=setup-screen] [data-testid=tool-uv] .anticon-close-circle')"))

        # And the user sees it: the card's title is drawn red (the picture can lag the page a little).
        def red_title():
            left, top, width, height = app.execute(
                "const r = document.querySelector('[data-testid=install-progress-title]').getBoundingClientRect();"
                "return [r.left, r.top, r.width, r.height].map(Math.round)")
            shot = app.screenshot()
            image = png_pixels(shot)
            reds = 0
            for x in range(left, left + width):
                for y in range(top, top + height):
                    r, g, b = pixel(image, x, y)
                    reds += r > 200 and g < 120 and b < 120
            return shot if reds > 20 else None
        (self.artifacts / 'unreachable.png').write_bytes(wait_for(red_title, 15, interval=0.5, what='a red title'))

    def test_words_stay_whole_and_the_card_keeps_its_width_from_280_px_up(self):
        server = SlowServer(uv_archive(3 * 1024 * 1024))
        self.addCleanup(server.stop)
        app = self.start(server.url)
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=install-progress-speed]')"),
                 30, what='a download speed on the card')
        widths = {}
        for width in WIDTHS:
            self.set_width(app, width)
            widths[width] = card_width(app)
            (self.artifacts / f'downloading-{width}.png').write_bytes(app.screenshot())
            with self.subTest(width=width, stage='downloading'):
                self.assertEqual(self.mid_word_breaks(app, SETUP_TEXTS), {})

        server.release.set()
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=install-progress]')"
                                     "?.dataset.stage") == 'completed', 60, what='the install to complete')
        # The card stays 3 s after the install; it must not change its width for the new text.
        self.assertEqual(card_width(app), widths[WIDTHS[-1]])
        self.set_width(app, 380)
        self.assertEqual(card_width(app), widths[380])
        (self.artifacts / 'completed-380.png').write_bytes(app.screenshot())

        wait_for(lambda: app.execute("return document.querySelector('[data-testid=main-view]').dataset.phase")
                 == 'welcome', 60, what='the welcome screen')
        for width in WIDTHS:
            self.set_width(app, width)
            with self.subTest(width=width, stage='welcome'):
                self.assertEqual(self.mid_word_breaks(app, ['welcome-title', 'welcome-hint', 'tool-uv', 'tool-sharex']),
                                 {})
        (self.artifacts / 'welcome-280.png').write_bytes(app.screenshot())
        set_smallest(app)
        self.assertEqual(out_of_reach(app, '[data-testid=welcome-screen] .anticon-mobile, [data-testid=welcome-title], '
                                           '[data-testid=welcome-hint], [data-testid=welcome-screen] [data-testid^=tool-], '
                                           '[data-testid=sidebar] button'), [])
        (self.artifacts / 'smallest-welcome.png').write_bytes(app.screenshot())


if __name__ == '__main__':
    unittest.main()
