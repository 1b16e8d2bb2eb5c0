#!/usr/bin/python3
"""Stands in for the service tool's local API server.

Records how it was started, writes log lines on both streams (UTF-8, GBK, CR LF, blank,
level keywords), then listens on 127.0.0.1 at the port given as the last argument.
QUORVEL_FAKE_SERVER holds comma-separated behaviours:
  exit_early       exit with code 3 after the output instead of serving
  exit_on_connect  serve until the first connection comes, then exit with code 3 (a server
                   that dies on its own at a moment the test chooses)
  ignore_term      ignore SIGTERM
  grandchild       start a child process of its own (same process group) and record its pid
QUORVEL_FAKE_STATE names the folder that receives calls.jsonl.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time


def record(extra=None):
    state = os.environ.get("QUORVEL_FAKE_STATE")
    if not state:
        return
    entry = {
        "program": "quorvel",
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "env": {k: os.environ.get(k) for k in ("PATH", "PYTHONUNBUFFERED", "UV_PYTHON_INSTALL_MIRROR")},
    }
    entry.update(extra or {})
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def emit(stream, data, pause=True):
    stream.write(data)
    stream.flush()
    if not pause:
        return
    # Separate reads on the other side, so each chunk is decoded on its own.
    time.sleep(0.15)


def main():
    behaviours = set(filter(None, os.environ.get("QUORVEL_FAKE_SERVER", "").split(",")))
    if "ignore_term" in behaviours:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    extra = {}
    if "grandchild" in behaviours:
        child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
        extra["grandchild"] = child.pid
    record(extra)

    out, err = sys.stdout.buffer, sys.stderr.buffer
    if "exit_early" in behaviours:
        # Die at once: the start's two-second check must see the exit even on a loaded machine.
        emit(err, b"ERROR: cannot start\n", pause=False)
        sys.exit(3)
    emit(out, "服务启动 ok\r\n".encode())
    emit(out, b"   \n")
    emit(out, "中文日志\n".encode("gbk"))
    emit(err, b"INFO: Uvicorn running\n")
    emit(err, b"WARNING: slow start\n")
    emit(err, b"Traceback (most recent call last):\n")
    emit(err, b"plain stderr line\n")

    port = int(sys.argv[-1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        conn.close()
        if "exit_on_connect" in behaviours:
            sys.exit(3)


if __name__ == "__main__":
    main()
