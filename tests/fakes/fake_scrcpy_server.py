#!/usr/bin/env python3
"""A stand-in for the scrcpy server on the phone, speaking its socket protocol on loopback.

It connects twice to 127.0.0.1:<port> (video, then control), sends the 76-byte device header
and a framed H.264 stream (see h264_stream.py) on the video connection, and records every
control message it receives. A reset-video message (type 17) restarts the stream at once with
its configuration packet and a key frame, as the real server restarts its encoder.

Records, in --state:
  control-<run>.bin    the raw bytes read from the control connection
  control-<run>.jsonl  one decoded message a line: touch (type 2), scroll (type 3, its amounts
                       in the server's scroll units) and reset video (type 17)
  server-<run>.jsonl   what the server did ("connected", "header-sent", "video-reset", ...)

Behaviour switches (the fake adb passes them from its config):
  --mode normal | no-connect | video-only | no-header
  --header-cut N      send only the first N header bytes, then close the video connection
  --trailer-hex HEX   raw bytes sent after the stream (e.g. a frame header with a bad size)
  --after-stream close | hold   close the video connection at the end, or keep it open
  --stderr LINE       a line written to standard error at start (repeatable)
  --no-control-read   never read the control connection (a phone that takes no more input)
  --pace              send packets at the stream's own rate (by their time stamps)
  --stall N:S         with --pace, send nothing for S seconds after the N-th media packet, then
                      the packets due meanwhile at once (a connection that stalled)
  --loop              repeat the media packets after the end (time stamps keep growing)
  --log-writes        note each packet's time stamp and the wall time (s) it was written at,
                      one "pts time" line each in writes-<run>.txt (for latency measurements)

A different picture source can be plugged in by subclassing StreamSource; ControlLog.on_message
is the hook for a source that reacts to input.
"""
import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import h264_stream  # noqa: E402

CODEC_IDS = {"h264": 0x68323634, "h265": 0x68323635, "av1": 0x00617631}
PTS_MASK = (1 << 62) - 1


def device_header(name, codec_id, width, height):
    raw = name.encode("utf-8")[:64]
    return raw + b"\x00" * (64 - len(raw)) + struct.pack(">III", codec_id, width, height)


def i16_fixed_point_to_float(value):
    """The server's reading of a 16-bit fixed-point field: 0x7fff is 1.0, else value / 2^15."""
    return 1.0 if value == 0x7FFF else value / 0x8000


def decode_control(msg_type, body):
    if msg_type == 2:
        action, pointer, x, y, w, h, pressure, action_button, buttons = struct.unpack(">BQIIHHHII", body)
        return {"type": "touch", "action": action, "pointer": pointer, "x": x, "y": y, "width": w,
                "height": h, "pressure": pressure, "action_button": action_button, "buttons": buttons}
    if msg_type == 3:
        # Read as the 3.3.4 server reads them: a fixed-point value in [-1, 1] times 16, the
        # amounts it gives Android's AXIS_HSCROLL (positive: right) and AXIS_VSCROLL (positive: up).
        x, y, w, h, hscroll, vscroll, buttons = struct.unpack(">IIHHhhi", body)
        return {"type": "scroll", "x": x, "y": y, "width": w, "height": h,
                "hscroll": i16_fixed_point_to_float(hscroll) * 16,
                "vscroll": i16_fixed_point_to_float(vscroll) * 16, "buttons": buttons}
    if msg_type == 17:
        return {"type": "reset_video"}
    return None


CONTROL_BODY_SIZES = {2: 31, 3: 20, 17: 0}


class ControlLog:
    """Reads the control connection and records what arrives."""

    def __init__(self, sock, state, run):
        self.sock = sock
        self.raw_path = os.path.join(state, f"control-{run}.bin")
        self.json_path = os.path.join(state, f"control-{run}.jsonl")
        self.listeners = []

    def on_message(self, fn):
        self.listeners.append(fn)

    def run(self):
        pending = b""
        with open(self.raw_path, "ab", buffering=0) as raw, open(self.json_path, "a") as js:
            while True:
                try:
                    chunk = self.sock.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                raw.write(chunk)
                pending += chunk
                while pending:
                    size = CONTROL_BODY_SIZES.get(pending[0])
                    if size is None:
                        js.write(json.dumps({"type": "unknown", "hex": pending.hex()}) + "\n")
                        js.flush()
                        pending = b""
                        break
                    if len(pending) < 1 + size:
                        break
                    msg = decode_control(pending[0], pending[1:1 + size])
                    pending = pending[1 + size:]
                    js.write(json.dumps(msg) + "\n")
                    js.flush()
                    for fn in self.listeners:
                        fn(msg)


class StreamSource:
    """Where the framed packets come from: (flags_pts, payload) pairs, config packet first."""

    def packets(self):
        raise NotImplementedError


class FileSource(StreamSource):
    """The packets of a framed file. `reset` (a threading.Event) restarts the stream: the
    configuration packet again, then the media from the first packet, a key frame, whose time
    stamp goes to `on_reset`; time stamps keep growing across restarts and loops."""

    def __init__(self, path, loop=False, reset=None, on_reset=None):
        self.path = path
        self.loop = loop
        self.reset = reset or threading.Event()
        self.on_reset = on_reset or (lambda pts: None)

    def packets(self):
        packets = list(h264_stream.read_packets(self.path))
        config = [p for p in packets if p[0] & h264_stream.CONFIG_FLAG]
        media = [p for p in packets if not p[0] & h264_stream.CONFIG_FLAG]
        frame_us = media[1][0] & PTS_MASK if len(media) > 1 else 1_000_000 // 60
        yield from config
        offset = 0
        next_pts = 0
        while True:
            restarted = False
            for flags_pts, payload in media:
                if self.reset.is_set():
                    self.reset.clear()
                    self.on_reset(next_pts)
                    yield from config
                    restarted = True
                    break
                pts = (flags_pts & PTS_MASK) + offset
                next_pts = pts + frame_us
                yield (flags_pts & ~PTS_MASK) | pts, payload
            if not restarted and (not self.loop or not media):
                return
            offset = next_pts


class Server:
    def __init__(self, args):
        self.args = args
        self.run_id = args.run
        self.events_path = os.path.join(args.state, f"server-{self.run_id}.jsonl")

    def event(self, name, **fields):
        with open(self.events_path, "a") as f:
            f.write(json.dumps({"event": name, **fields}) + "\n")

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.args.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    @staticmethod
    def hold():
        while True:
            time.sleep(3600)

    def send_stream(self, video, source):
        start = time.monotonic()
        first_pts = None
        count = media = 0
        stall_after, stall_seconds = self.args.stall or (None, 0)
        writes = None
        if self.args.log_writes:
            writes = open(os.path.join(self.args.state, f"writes-{self.run_id}.txt"), "a", buffering=1)
        for flags_pts, payload in source.packets():
            if self.args.pace and not flags_pts & h264_stream.CONFIG_FLAG:
                pts = flags_pts & PTS_MASK
                first_pts = pts if first_pts is None else first_pts
                delay = start + (pts - first_pts) / 1e6 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                media += 1
                if media == stall_after:
                    self.event("stall", seconds=stall_seconds)
                    time.sleep(stall_seconds)
            video.sendall(h264_stream.frame_header(flags_pts, len(payload)) + payload)
            if writes:
                writes.write(f"{flags_pts & PTS_MASK} {time.time():.6f}\n")
            count += 1
        return count

    def make_source(self, control_log):
        """The picture source; a subclass may return one that reacts to `control_log`."""
        if not self.args.stream:
            return None
        reset = threading.Event()
        control_log.on_message(lambda msg: msg["type"] == "reset_video" and reset.set())
        return FileSource(self.args.stream, self.args.loop, reset, lambda pts: self.event("video-reset", pts=pts))

    def serve(self):
        a = self.args
        for line in a.stderr:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()
        self.event("started", mode=a.mode, pid=os.getpid())
        if a.mode == "no-connect":
            self.hold()

        video = self.connect()
        self.event("connected", socket="video")
        if a.mode == "video-only":
            self.hold()
        control = self.connect()
        self.event("connected", socket="control")
        log = ControlLog(control, a.state, self.run_id)
        if not a.no_control_read:
            threading.Thread(target=log.run, daemon=True).start()

        if a.mode == "no-header":
            self.hold()
        header = device_header(a.device, CODEC_IDS.get(a.codec, None) or int(a.codec, 16), a.width, a.height)
        if a.header_cut is not None:
            video.sendall(header[:a.header_cut])
            video.close()
            self.event("header-cut", bytes=a.header_cut)
            self.hold()
        video.sendall(header)
        self.event("header-sent")

        source = self.make_source(log)
        sent = self.send_stream(video, source) if source else 0
        if a.trailer_hex:
            video.sendall(bytes.fromhex(a.trailer_hex))
        self.event("stream-sent", packets=sent)
        if a.after_stream == "close":
            video.shutdown(socket.SHUT_WR)
            video.close()
            self.event("video-closed")
        self.hold()


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--state", required=True)
    ap.add_argument("--run", type=int, default=1)
    ap.add_argument("--stream")
    ap.add_argument("--device", default="phone")
    ap.add_argument("--codec", default="h264")
    ap.add_argument("--width", type=int, default=1080)
    ap.add_argument("--height", type=int, default=2400)
    ap.add_argument("--mode", default="normal", choices=["normal", "no-connect", "video-only", "no-header"])
    ap.add_argument("--header-cut", type=int)
    ap.add_argument("--trailer-hex", default="")
    ap.add_argument("--after-stream", default="hold", choices=["hold", "close"])
    ap.add_argument("--stderr", action="append", default=[])
    ap.add_argument("--no-control-read", action="store_true")
    ap.add_argument("--pace", action="store_true")
    ap.add_argument("--stall", type=lambda v: (int(v.split(":")[0]), float(v.split(":")[1])))
    ap.add_argument("--loop", action="store_true")
    ap.add_argument("--log-writes", action="store_true")
    return ap.parse_args(argv)


def main(argv=None, server_class=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        (server_class or Server)(args).serve()
    except (BrokenPipeError, ConnectionResetError):
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
