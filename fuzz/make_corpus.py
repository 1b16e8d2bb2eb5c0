#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The seeds are small and committed; run this again only to change them. The video seeds need
ffmpeg with libx264 (a real encoder's SPS, PPS and slices); zstd entries need the zstd tool.
Both are in scripts/install-deps.sh.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
import bz2

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fdp_strings(*parts):
    """Strings as FuzzedDataProvider::ConsumeRandomLengthString reads them: a backslash and
    one more byte end each string."""
    out = b""
    for p in parts:
        out += p.encode().replace(b"\\", b"\\\\") + b"\\ "
    return out


# ---------------------------------------------------------------- .env

def dotenv():
    write("dotenv", "plain", "SERVER_MODE=development\nUPDATE_CHECK_URL=http://127.0.0.1:5801/latest.json\n")
    write("dotenv", "quotes", "A='single # not a comment'\nB=\"double\\n\\t\\\"x\\\" $A ${A}\"\nC=plain # comment\n")
    write("dotenv", "export", "# comment\nexport PYPI_INDEX_URL = https://example.invalid/simple/\n\n  D.E_F=1\r\n")
    write("dotenv", "bom", "\ufeffFIRST=1\nSECOND=2\n")
    write("dotenv", "bad_third", "ONE=1\nTWO=2\nTHREE 3\nFOUR=4\n")
    write("dotenv", "multiline", "M='a\nb'\nN=\"c\nd\"\nO=${UNSET}x$\n")
    write("dotenv", "escapes", "P=a\\ b\\#c\nQ=\"\\q\"\n")
    write("dotenv", "chain", "X=1\nK0=$X\nK1=${K0}$X\nK2=\"$K1-$K0\"\nX=2\nK3=$X\n")
    write("dotenv", "nul", "A=1\nB=x\0y\nC='\0'\n")


# ---------------------------------------------------------------- call arguments

def ipc_args():
    # command, key, JSON arguments, then the byte ConsumeBool takes from the end.
    cases = [
        ("scrcpy_scroll", "deltaX", '{"x":1.5,"y":2,"deltaX":40000,"deltaY":-32768}', 0),
        ("scrcpy_swipe", "durationMs", '{"x1":0,"y1":0,"x2":1e308,"y2":-0.0,"durationMs":4294967295}', 0),
        ("start_scrcpy_stream", "onFrame", '{"onFrame":"__CHANNEL__:42","maxSize":null}', 1),
        ("start_server", "request", '{"request":{"port":8000,"app_type":"xiaoyuan"}}', 1),
        ("start_server", "request", '{"request":{"port":-1}}', 1),
        ("download_update", "versionInfo",
         '{"versionInfo":["1.0","u","c","d","n","0.1",["a","b"]]}', 1),
        ("capture_and_search", "port", '{"port":18446744073709551615}', 1),
        ("scrcpy_touch", "action", '{"action":"down","x":true,"y":"1"}', 0),
        ("x", "k", '[1,2,3]', 0),
    ]
    for i, (cmd, key, args, own) in enumerate(cases):
        write("ipc_args", f"case{i}", fdp_strings(cmd, key) + args.encode() + bytes([own]))


# ---------------------------------------------------------------- device header

def device_meta():
    def header(name, codec, w, h):
        return name.ljust(64, b"\0")[:64] + struct.pack(">III", codec, w, h)
    write("device_meta", "h264", header(b"Pixel 7", 0x68323634, 1080, 2400))
    write("device_meta", "h265", header(b"\xe5\xb0\x8f\xe7\xb1\xb3", 0x68323635, 720, 1600))
    write("device_meta", "av1_long_name", header(b"n" * 64, 0x00617631, 0xFFFFFFFF, 0))
    write("device_meta", "bad_utf8", header(b"ab\xff\xc3", 0x68323634, 1, 1))
    write("device_meta", "short", header(b"phone", 0x68323634, 1080, 2400)[:40])


# ---------------------------------------------------------------- manifest and versions

def versions():
    write("version_info", "object",
          '{"version":"0.2.0","url":"https://example.invalid/q.whl","checksum":"sha256:00",'
          '"release_date":"2024-01-01","release_notes":"n","min_client_version":"0.1.0",'
          '"changelog":["a","b"],"size":123}')
    write("version_info", "array", '["1.0.0-beta","u","c","d","n","m",[]]')
    write("version_info", "duplicate", '{"version":"1","version":"2","url":"","checksum":"",'
          '"release_date":"","release_notes":"","min_client_version":"","changelog":[]}')
    write("version_info", "missing", '{"version":"1","url":"u"}')
    write("version_info", "wrong_type", '{"version":1,"changelog":[null]}')
    for i, parts in enumerate([("0.1.0", "0.1", "0.0.9"), ("v1.0.0", "1.0.0-beta", "+1..2."),
                               ("4294967296.1", "4294967295", "01.002.3 ")]):
        write("version_parts", f"case{i}", fdp_strings(parts[0], parts[1]) + parts[2].encode())


# ---------------------------------------------------------------- server output

def output():
    samples = {
        "levels": b"INFO: started\r\nWARNING: slow\nTraceback (most recent call last):\n   \n\tDEBUG: x\nplain",
        "gbk": "服务器启动\n端口 8000\n".encode("gbk"),
        "utf16le": b"\xff\xfe" + "INFO: 你好\n".encode("utf-16-le"),
        "utf16be": b"\xfe\xff" + "ERROR: x\n".encode("utf-16-be"),
        "utf8_bom": b"\xef\xbb\xbf" + "INFO: ok\n".encode(),
        "split_char": b"a" * 1023 + "中\n".encode(),
        "blanks": "\u3000\u2003 \n\u00a0\nx\u2028\n".encode(),
    }
    for name, data in samples.items():
        write("output_chunk", name, data)
        write("output_reader", name, data)


# ---------------------------------------------------------------- video

def h264():
    """A few frames of a real encoder's Annex-B output, 16x16."""
    if not shutil.which("ffmpeg"):
        sys.exit("make_corpus.py: ffmpeg is needed for the video seeds")
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=16x16:rate=10", "-frames:v", "3",
         "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "2",
         "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"],
        check=True, capture_output=True).stdout
    return out


def nal_units(data):
    """(start_code_begin, nal_begin) pairs of an Annex-B buffer."""
    codes, i = [], 0
    while True:
        p = data.find(b"\x00\x00\x01", i)
        if p < 0:
            break
        codes.append((p - 1 if p > 0 and data[p - 1] == 0 else p, p + 3))
        i = p + 3
    units = []
    for k, (begin, nal) in enumerate(codes):
        end = codes[k + 1][0] if k + 1 < len(codes) else len(data)
        units.append(data[nal:end])
    return units


def frame(payload, config=False, key=False, pts=0):
    head = (1 << 63 if config else 0) | (1 << 62 if key else 0) | pts
    return struct.pack(">QI", head, len(payload)) + payload


def video():
    stream = h264()
    units = nal_units(stream)
    sc = b"\x00\x00\x00\x01"
    config = b"".join(sc + u for u in units if u[0] & 0x1F in (7, 8))
    # Encoder SEI (type 6) is left out: it only carries the encoder's own settings text.
    slices = [u for u in units if u[0] & 0x1F in (1, 5)]
    packets, current = [], b""
    for u in slices:
        current += sc + u
        if u[0] & 0x1F in (1, 5):
            packets.append((current, u[0] & 0x1F == 5))
            current = b""

    write("annexb", "encoder_config", config)
    write("annexb", "encoder_frame", packets[0][0])
    write("annexb", "three_byte_codes", b"\x00\x00\x01\x67\xaa\x00\x00\x01\x68\xbb")
    write("annexb", "overlap", b"\x00\x00\x00\x01\x00\x00\x01\x67\x42\xc0\x28\x00\x00\x01\x68\x00\x00\x00")
    write("annexb", "short_sps", b"\x00\x00\x01\x67\x42\x00\x00\x01\x68\x01\x00\x00\x01\x67\x64\x00\x1f\x00\x00\x01\x68")

    whole = frame(config, config=True)
    for i, (p, key) in enumerate(packets):
        whole += frame(p, key=key, pts=i * 100000)
    write("stream_video", "encoder_stream", whole)
    write("stream_video", "config_without_pps", frame(b"\x00\x00\x01\x67\x42\xc0\x28", config=True))
    write("stream_video", "no_start_code", frame(b"\x65\x88\x84", key=True))
    write("stream_video", "zero_size", frame(config, config=True) + struct.pack(">QI", 0, 0))
    write("stream_video", "too_large", struct.pack(">QI", 0, 10485761))
    write("stream_video", "cut_payload", frame(config, config=True)[:-3])
    write("stream_video", "cut_header", frame(config, config=True) + b"\x00\x00\x00")


# ---------------------------------------------------------------- ZIP

def zip_archive(entries, count=None, zip64_end=False):
    """A ZIP archive from (name, method, data, flags) entries, laid out by hand so that any
    name and any method can be written. `count`: the entry count the end record claims;
    `zip64_end`: a Zip64 end record and its locator before the classic one, whose fields stay
    small, as Info-ZIP's zip writes for piped input."""
    body, central = b"", b""
    for name, method, data, flags in entries:
        raw_name = name.encode() if isinstance(name, str) else name
        crc = zlib.crc32(data) & 0xFFFFFFFF
        if method == 0:
            packed = data
        elif method == 8:
            c = zlib.compressobj(6, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        elif method == 12:
            packed = bz2.compress(data)
        elif method == 93:
            packed = subprocess.run(["zstd", "-q", "-c"], input=data, check=True, capture_output=True).stdout
        else:
            packed = data
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(packed), len(data),
                            len(raw_name), 0) + raw_name + packed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, flags, method, 0, 0x21, crc,
                               len(packed), len(data), len(raw_name), 0, 0, 0, 0,
                               (0o100644 << 16) if not raw_name.endswith(b"/") else (0o40755 << 16), offset) + raw_name
    count = len(entries) if count is None else count
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count & 0xFFFF, count & 0xFFFF, len(central), len(body), 0)
    if zip64_end:
        record_at = len(body) + len(central)
        record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 0x031E, 45, 0, 0, count, count, len(central), len(body))
        locator = struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
        end = record + locator + end
    return body + central + end


def zips():
    text = b"hello zip\n" * 3
    write("zip", "methods", zip_archive([
        ("stored.txt", 0, text, 0), ("dir/", 0, b"", 0), ("dir/deflate.txt", 8, text, 0),
        ("sub/bzip2.txt", 12, text, 0), ("zstd.txt", 93, text, 0)]))
    write("zip", "unsafe_names", zip_archive([
        ("../escape.txt", 0, b"x", 0), ("/abs.txt", 0, b"x", 0), ("C:\\drive.txt", 0, b"x", 0),
        ("a/../b.txt", 0, b"ok", 0), ("a/../../c.txt", 0, b"x", 0), ("\\\\server\\share\\d", 0, b"x", 0),
        ("./e/./f.txt", 0, b"ok", 0), ("g\\h.txt", 0, b"ok", 0)]))
    write("zip", "unsupported_method", zip_archive([("ok.txt", 0, b"x", 0), ("lzma.bin", 14, b"xxxx", 0)]))
    write("zip", "encrypted", zip_archive([("secret.txt", 0, b"x", 1)]))
    bad = bytearray(zip_archive([("good.txt", 0, text, 0), ("bad.txt", 8, text, 0)]))
    idx = bad.find(b"bad.txt") + len(b"bad.txt") + 2
    bad[idx] ^= 0xFF
    write("zip", "corrupt_entry", bytes(bad))
    write("zip", "empty", zip_archive([]))
    three = [("a.txt", 8, text, 0), ("sub/b.txt", 0, b"b", 0), ("c.txt", 12, text, 0)]
    write("zip", "zip64_end_small_fields", zip_archive(three, zip64_end=True))
    write("zip", "count_short_of_directory", zip_archive(three, count=2))
    write("zip", "count_beyond_directory", zip_archive(three, count=5))
    write("zip", "not_a_zip", b"PK\x03\x04 but nothing more")
    # Entry names for the names target, one per line.
    names = ["a.txt", "dir/", "dir/b.txt", "../x", "/y", "C:z", "c:\\w", "a/../../v", "./././u", "a\\..\\t",
             "x/./../s", "..", ".", "a//b", "d/e/f/g.txt", "nul\0name", "t\\", "x/t\\"]
    write("zip_names", "mixed", "\n".join(names).encode())
    write("zip_names", "overwrite", b"same.txt\nsame.txt\ndir/\ndir/\nsame.txt/x")
    write("zip_names", "file_then_folder", b"f\nf/\ng/h\ng")


# ---------------------------------------------------------------- records


def records():
    write("record_text", "config", "   PyPI 索引地址: https://alice:S3CRET@pypi.example/simple/")
    write("record_text", "json", '{"url":"git+https://u:p@ss@h:8/r.git","list":["ftp://t@[::1]:21/",1.5,null]}')
    write("record_text", "lines", "[frontend] a\n[2026-01-01][00:00:00][ERROR][x] forged\r\n\x1b[2J\u2028end")
    write("record_text", "chained", "a://u@c://d@e/ http://x@y?z=1#w@v")
    write("record_text", "raw-password",
          "http://u:K1{K2}|K3^K4\\`K5@host/ http://u:p/s#s@h/a@b (ftp://c:d\"e@i), https://u:p%40@[::1]:8/")


def main():
    if os.path.isdir(CORPUS):
        shutil.rmtree(CORPUS)
    dotenv()
    ipc_args()
    device_meta()
    versions()
    output()
    video()
    zips()
    records()
    print("seeds written to", CORPUS)


if __name__ == "__main__":
    main()
