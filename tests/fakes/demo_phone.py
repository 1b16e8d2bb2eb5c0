#!/usr/bin/env python3
"""A phone to show mirroring without one: the fake scrcpy server with a live picture that
answers input. Takes the options of fake_scrcpy_server.py (the fake adb passes them).

The picture is made here frame by frame (YUV 4:2:0), encoded by ffmpeg/libx264 for low latency
and cut into access units as they come out:
  - a bar across the top grows with time, so a frozen picture shows at once;
  - a square marks where the last touch landed (it follows a swipe);
  - each wheel turn shifts the background's colour.
"""
import math
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_scrcpy_server as fss  # noqa: E402
import h264_stream  # noqa: E402

FPS = 30
MARK = 0.06  # marker side, relative to the picture's width


class LivePicture(fss.StreamSource):
    def __init__(self, width, height, control_log, fps=FPS):
        self.w, self.h, self.fps = width - width % 2, height - height % 2, fps
        self.marker = None
        self.hue = 0.0
        self.lock = threading.Lock()
        self._init_planes()
        control_log.on_message(self.on_input)

    def on_input(self, msg):
        with self.lock:
            if msg['type'] == 'touch' and msg['width'] and msg['height']:
                # Positions come in the sender's idea of the screen; scale to ours.
                self.marker = (msg['x'] * self.w // msg['width'], msg['y'] * self.h // msg['height'])
            elif msg['type'] == 'scroll':
                self.hue += 0.6 if msg['vscroll'] > 0 else -0.6

    def _init_planes(self):
        w, h = self.w, self.h
        self.luma = bytearray(b'\x30') * (w * h)
        self.cb = bytearray(w * h // 4)
        self.cr = bytearray(w * h // 4)
        self.painted = None  # marker square now in the planes: (x0, y0, side)
        self.painted_hue = None

    def _square(self, x0, y0, side, y_value, u, v):
        w, cw = self.w, self.w // 2
        row = bytes([y_value]) * side
        for y in range(y0, y0 + side):
            self.luma[y * w + x0:y * w + x0 + side] = row
        half = side // 2
        for y in range(y0 // 2, (y0 + side) // 2):
            self.cb[y * cw + x0 // 2:y * cw + x0 // 2 + half] = bytes([u]) * half
            self.cr[y * cw + x0 // 2:y * cw + x0 // 2 + half] = bytes([v]) * half

    def frame(self, n):
        """The planes of frame `n`, changed in place from the previous frame (whole copies of the
        picture are what costs here)."""
        w, h = self.w, self.h
        with self.lock:
            marker, hue = self.marker, self.hue
        u = 128 + int(40 * math.cos(hue))
        v = 128 + int(40 * math.sin(hue))
        if hue != self.painted_hue:
            self.cb[:] = bytes([u]) * len(self.cb)
            self.cr[:] = bytes([v]) * len(self.cr)
            self.painted_hue = hue
            if self.painted:
                self._square(*self.painted, 0xEB, 128, 128)
        # Time bar across the top: full width every 4 s.
        bar_h = max(8, h // 100)
        period = 4 * self.fps
        bar_w = max(2, w * (n % period) // period)
        for y in range(bar_h):
            self.luma[y * w:y * w + w] = b'\xd0' * bar_w + b'\x30' * (w - bar_w)
        if marker:
            side = max(8, int(w * MARK)) & ~1
            x0 = min(max(0, marker[0] - side // 2), w - side) & ~1
            y0 = min(max(bar_h, marker[1] - side // 2), h - side) & ~1
            if self.painted != (x0, y0, side):
                if self.painted:
                    self._square(*self.painted, 0x30, u, v)
                self._square(x0, y0, side, 0xEB, 128, 128)
                self.painted = (x0, y0, side)
        return self.luma, self.cb, self.cr

    def _feed(self, encoder):
        start = time.monotonic()
        n = 0
        try:
            while True:
                delay = start + n / self.fps - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                for plane in self.frame(n):
                    encoder.stdin.write(plane)
                encoder.stdin.flush()
                n += 1
        except (BrokenPipeError, ValueError, OSError):
            pass

    def packets(self):
        encoder = subprocess.Popen(
            ['ffmpeg', '-hide_banner', '-loglevel', 'error', '-nostdin',
             '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', f'{self.w}x{self.h}', '-r', str(self.fps), '-i', '-',
             '-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-bf', '0',
             '-g', str(self.fps * 2), '-x264-params', 'aud=1:slices=1:sliced-threads=0',
             '-flush_packets', '1', '-f', 'h264', '-'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._feed, args=(encoder,), daemon=True).start()
        try:
            yield from self._cut(encoder.stdout)
        finally:
            encoder.kill()
            encoder.wait()

    def _cut(self, out):
        """Access units from the encoder's Annex-B output, each once the next one begins."""
        pending = b''
        unit = []
        config_sent = False
        index = 0
        while True:
            chunk = out.read1(65536)
            if not chunk:
                return
            pending += chunk
            ranges = h264_stream.nal_ranges(pending)
            if len(ranges) < 2:
                continue
            # The last NAL unit may still be growing: keep it for the next round.
            complete, keep_from = ranges[:-1], ranges[-1][0]
            for begin, nal, end in complete:
                kind = pending[nal] & 0x1F
                if kind == 9 and unit:  # access unit delimiter: the previous unit is whole
                    packet, config_sent, index = self._packet(unit, config_sent, index)
                    yield from packet
                    unit = []
                if kind != 9:
                    unit.append(pending[begin:end])
            pending = pending[keep_from:]

    def _packet(self, unit, config_sent, index):
        out = []
        config = [n for n in unit if self._kind(n) in (7, 8)]
        media = [n for n in unit if self._kind(n) in (1, 5)]
        if config and not config_sent:
            out.append((h264_stream.CONFIG_FLAG, b''.join(config)))
            config_sent = True
        if media:
            key = any(self._kind(n) == 5 for n in media)
            pts = index * 1_000_000 // self.fps
            out.append(((h264_stream.KEY_FLAG if key else 0) | pts, b''.join(media)))
            index += 1
        return out, config_sent, index

    @staticmethod
    def _kind(nal_with_code):
        i = nal_with_code.index(b'\x00\x00\x01') + 3
        return nal_with_code[i] & 0x1F


class DemoServer(fss.Server):
    def make_source(self, control_log):
        # Half the phone's size: the picture is made in Python, and the view scales it anyway.
        return LivePicture(self.args.width // 2, self.args.height // 2, control_log)


if __name__ == '__main__':
    sys.exit(fss.main(server_class=DemoServer))
