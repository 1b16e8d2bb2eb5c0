#!/usr/bin/env python3
"""Makes a real H.264 stream in the framing the scrcpy server uses on its video socket.

ffmpeg (libx264) encodes a test pattern; the Annex-B output is cut into access units and
written as packets, each behind a 12-byte header (8 bytes flags and time stamp, 4 bytes size,
big-endian): first the configuration packet with SPS and PPS, then one packet per frame.

Outputs, in --out:
  <name>.bin   the framed packets, ready to be sent after the device header
  <name>.json  what a receiver should see: size, fps, the SPS and PPS, and per media packet
               its key flag, time stamp, NAL unit sizes and the SHA-256 of its NAL units
               concatenated without start codes

Existing outputs with the same parameters are reused, so parallel test processes can ask for
the same stream; files are written under a temporary name and renamed into place.

Usable as a module too: make_stream(...) returns the paths, read_packets(path) yields packets.
"""
import argparse
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

CONFIG_FLAG = 1 << 63
KEY_FLAG = 1 << 62
START_CODE = re.compile(b"\x00\x00\x01")


def nal_ranges(data):
    """(code_start, nal_start, nal_end) for every NAL unit of an Annex-B buffer."""
    codes = []
    for m in START_CODE.finditer(data):
        p = m.start()
        begin = p - 1 if p > 0 and data[p - 1] == 0 else p
        codes.append((begin, p + 3))
    out = []
    for i, (begin, nal) in enumerate(codes):
        end = codes[i + 1][0] if i + 1 < len(codes) else len(data)
        if end > nal:
            out.append((begin, nal, end))
    return out


def access_units(data):
    """Splits an encoder's Annex-B output into (config_ranges, [au_ranges...])."""
    config, units, current, has_vcl = [], [], [], False
    for r in nal_ranges(data):
        t = data[r[1]] & 0x1F
        if t in (7, 8) and not units and not has_vcl:
            config.append(r)
            continue
        if t in (1, 5):
            first_mb_zero = data[r[1] + 1] & 0x80
            if first_mb_zero and has_vcl:
                units.append(current)
                current, has_vcl = [], False
            current.append(r)
            has_vcl = True
        else:
            if has_vcl:
                units.append(current)
                current, has_vcl = [], False
            current.append(r)
    if current:
        units.append(current)
    return config, units


def frame_header(flags_pts, size):
    return struct.pack(">QI", flags_pts, size)


def encode(width, height, fps, frames, bitrate, slices, source=None, gop=None):
    source = source or f"testsrc2=size={width}x{height}:rate={fps}"
    cmd = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
        "-f", "lavfi", "-i", source,
        "-frames:v", str(frames),
        # libx264's defaults for yuv420p: High profile with CABAC.
        "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
        "-pix_fmt", "yuv420p", "-b:v", str(bitrate), "-maxrate", str(bitrate),
        "-bufsize", str(bitrate * 2), "-g", str(gop or fps), "-bf", "0",
        # Sliced threads would cut every frame into one slice per encoder thread; key frames come
        # only at the interval, as from a phone's encoder.
        "-x264-params", f"slices={slices}:sliced-threads=0:scenecut=0",
        "-f", "h264", "-",
    ]
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout


def build(width, height, fps, frames, bitrate, slices, source=None, gop=None):
    data = encode(width, height, fps, frames, bitrate, slices, source, gop)
    config, units = access_units(data)
    sps = next(data[n:e] for _, n, e in config if data[n] & 0x1F == 7)
    pps = next(data[n:e] for _, n, e in config if data[n] & 0x1F == 8)

    framed = bytearray()
    cfg_payload = data[config[0][0]:config[-1][2]]
    framed += frame_header(CONFIG_FLAG, len(cfg_payload)) + cfg_payload
    packets = []
    for i, au in enumerate(units):
        payload = data[au[0][0]:au[-1][2]]
        key = any(data[n] & 0x1F == 5 for _, n, _ in au)
        pts = i * 1_000_000 // fps
        framed += frame_header((KEY_FLAG if key else 0) | pts, len(payload)) + payload
        nals = [data[n:e] for _, n, e in au]
        packets.append({
            "key": key,
            "pts": pts,
            "nal_sizes": [len(x) for x in nals],
            "sha256": hashlib.sha256(b"".join(nals)).hexdigest(),
        })
    meta = {
        "width": width, "height": height, "fps": fps, "bitrate": bitrate,
        "sps": sps.hex(), "pps": pps.hex(), "packets": packets,
    }
    return bytes(framed), meta


def make_stream(out_dir, width=1080, height=2400, fps=60, frames=12, bitrate=8_000_000, slices=4, source=None,
                gop=None):
    """`source` is an ffmpeg lavfi graph of the given size and rate (a test pattern by default);
    `gop` the frames from one key frame to the next (default: one second's)."""
    name = f"h264-{width}x{height}-{fps}fps-{frames}f-{bitrate}bps-{slices}slices"
    if gop:
        name += f"-gop{gop}"
    if source:
        name += "-" + hashlib.sha256(source.encode()).hexdigest()[:12]
    os.makedirs(out_dir, exist_ok=True)
    bin_path = os.path.join(out_dir, name + ".bin")
    json_path = os.path.join(out_dir, name + ".json")
    if os.path.exists(bin_path) and os.path.exists(json_path):
        return bin_path, json_path
    framed, meta = build(width, height, fps, frames, bitrate, slices, source, gop)
    for path, content in ((bin_path, framed), (json_path, json.dumps(meta).encode())):
        fd, tmp = tempfile.mkstemp(dir=out_dir, prefix=".tmp-")
        with os.fdopen(fd, "wb") as f:
            f.write(content)
        os.replace(tmp, path)
    return bin_path, json_path


def read_packets(path):
    """Yields (flags_pts, payload) from a framed file."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 12 <= len(data):
        flags_pts, size = struct.unpack_from(">QI", data, pos)
        pos += 12
        yield flags_pts, data[pos:pos + size]
        pos += size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True)
    ap.add_argument("--width", type=int, default=1080)
    ap.add_argument("--height", type=int, default=2400)
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--frames", type=int, default=12)
    ap.add_argument("--bitrate", type=int, default=8_000_000)
    ap.add_argument("--slices", type=int, default=4)
    ap.add_argument("--source", help="an ffmpeg lavfi graph in place of the test pattern")
    ap.add_argument("--gop", type=int, help="frames from one key frame to the next (default: fps)")
    a = ap.parse_args()
    bin_path, json_path = make_stream(a.out, a.width, a.height, a.fps, a.frames, a.bitrate, a.slices, a.source,
                                      a.gop)
    print(bin_path)
    print(json_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
