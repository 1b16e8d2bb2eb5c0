#!/usr/bin/python3
"""Stands in for uv: records every call and answers the runs the program makes.

  --version            prints a version
  tool list            prints QUORVEL_FAKE_UV_LIST, exits with QUORVEL_FAKE_UV_LIST_EXIT
  tool install ...     exits with QUORVEL_FAKE_UV_INSTALL_EXIT, writing QUORVEL_FAKE_UV_INSTALL_STDERR
  tool update-shell    exits with QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT
  run ... quorvel ARGS runs the fake server (QUORVEL_FAKE_QUORVEL) as its child, like uv does
QUORVEL_FAKE_STATE names the folder that receives calls.jsonl.
"""
import json
import os
import subprocess
import sys


def record():
    state = os.environ.get("QUORVEL_FAKE_STATE")
    if not state:
        return
    entry = {
        "program": "uv",
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "env": {k: os.environ.get(k) for k in ("PATH", "PYTHONUNBUFFERED", "UV_PYTHON_INSTALL_MIRROR")},
    }
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def code(name):
    return int(os.environ.get(name, "0") or "0")


def main():
    args = sys.argv[1:]
    record()
    if args[:1] == ["--version"]:
        print("uv 0.5.0 (fake)")
        return 0
    if args[:2] == ["tool", "list"]:
        sys.stdout.write(os.environ.get("QUORVEL_FAKE_UV_LIST", ""))
        return code("QUORVEL_FAKE_UV_LIST_EXIT")
    if args[:2] == ["tool", "install"]:
        sys.stderr.write(os.environ.get("QUORVEL_FAKE_UV_INSTALL_STDERR", ""))
        return code("QUORVEL_FAKE_UV_INSTALL_EXIT")
    if args[:2] == ["tool", "update-shell"]:
        rc = code("QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT")
        if rc:
            sys.stderr.write("error: cannot update the shell configuration\n")
        return rc
    if args[:1] == ["run"] and "quorvel" in args:
        rest = args[args.index("quorvel") + 1:]
        server = subprocess.Popen([sys.executable, os.environ["QUORVEL_FAKE_QUORVEL"]] + rest)
        return server.wait()
    sys.stderr.write("fake uv: unexpected arguments %r\n" % (args,))
    return 2


if __name__ == "__main__":
    sys.exit(main())
