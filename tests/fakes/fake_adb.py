#!/usr/bin/env python3
"""A stand-in for adb that records its command lines and plays a phone.

State folder: $FAKE_ADB_STATE. Every run appends {"argv": [...]} to calls.jsonl there.
Behaviour comes from config.json in the same folder (every key optional):

  {"version_output": "...",                  text of "adb version"
   "devices_output": "...",                  text of "adb devices"
   "push":    {"exit": 1, "stderr": "..."},   outcome of "adb push"
   "reverse": {"exit": 1, "stderr": "..."},   outcome of "adb reverse localabstract:... tcp:N"
   "server":  {"mode": "normal", "stream": "/path.bin", "stderr": ["line", ...], ...},
   "server_script": "/path/to/server.py",   another server with the same options (the demo's)
   "hang": {"push": 60, ...}}               runs that hang for that many seconds instead

A hanging run is named by its step: "devices", "push", "reverse", "reverse-remove", "pkill"
(the stale-server kill) or "version". It starts a descendant that keeps the run's output pipes
open for as long, as a daemon started by adb can, and appends {"step": ..., "pids": [run,
descendant]} to hung.jsonl.

"server" holds the options of fake_scrcpy_server.py (keys with "_" for "-"; lists repeat the
flag; true adds a bare flag). "adb shell <server command>" records the command's key=value
options in server-args-<run>.json and replaces itself with that server, connected to the port
of the last "adb reverse", so ending this process ends the server, as with the real pair.
"""
import hashlib
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_VERSION = (
    "Android Debug Bridge version 1.0.41\n"
    "Version 34.0.5-fake\n"
    "Installed as {path}\n"
)
DEFAULT_DEVICES = "List of devices attached\nFAKE0001\tdevice\n\n"


def state_dir():
    d = os.environ.get("FAKE_ADB_STATE")
    if not d:
        sys.stderr.write("FAKE_ADB_STATE is not set\n")
        sys.exit(2)
    return d


def load_config(state):
    try:
        with open(os.path.join(state, "config.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def outcome(spec, ok_text=""):
    spec = spec or {}
    code = spec.get("exit", 0)
    if code:
        sys.stderr.write(spec.get("stderr", ""))
    else:
        sys.stdout.write(ok_text)
    return code


def next_run(state):
    path = os.path.join(state, "server-runs")
    try:
        with open(path) as f:
            n = int(f.read().strip() or 0) + 1
    except FileNotFoundError:
        n = 1
    with open(path, "w") as f:
        f.write(str(n))
    return n


def server_flags(options):
    flags = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if isinstance(value, list):
            for v in value:
                flags += [flag, str(v)]
        elif value is True:
            flags.append(flag)
        elif value is not False and value is not None:
            flags += [flag, str(value)]
    return flags


def start_server(state, config, command):
    options = dict(kv.split("=", 1) for kv in command.split() if "=" in kv)
    run = next_run(state)
    with open(os.path.join(state, f"server-args-{run}.json"), "w") as f:
        json.dump({"command": command, "options": options}, f)
    try:
        with open(os.path.join(state, "reverse-port")) as f:
            port = f.read().strip()
    except FileNotFoundError:
        sys.stderr.write("error: no reverse tunnel\n")
        return 1
    script = config.get("server_script", os.path.join(HERE, "fake_scrcpy_server.py"))
    argv = [sys.executable, script,
            "--port", port, "--state", state, "--run", str(run)]
    argv += server_flags(config.get("server", {}))
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(sys.executable, argv)


def step_of(args):
    if args[:2] == ["reverse", "--remove"]:
        return "reverse-remove"
    if args[:2] == ["shell", "pkill"]:
        return "pkill"
    return args[0] if args else ""


def hang(state, step, seconds):
    descendant = os.fork()
    if descendant == 0:
        time.sleep(seconds)
        os._exit(0)
    with open(os.path.join(state, "hung.jsonl"), "a") as f:
        f.write(json.dumps({"step": step, "pids": [os.getpid(), descendant]}) + "\n")
    time.sleep(seconds)
    return 0


def main(args):
    state = state_dir()
    config = load_config(state)
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"argv": args}) + "\n")

    hangs = config.get("hang", {})
    if step_of(args) in hangs:
        return hang(state, step_of(args), hangs[step_of(args)])

    if args == ["version"]:
        sys.stdout.write(config.get("version_output", DEFAULT_VERSION.format(path=sys.argv[0])))
        return 0
    if args[:1] == ["devices"]:
        sys.stdout.write(config.get("devices_output", DEFAULT_DEVICES))
        return 0
    if args[:1] == ["push"] and len(args) == 3:
        code = outcome(config.get("push"), f"{args[1]}: 1 file pushed, 0 skipped.\n")
        if code == 0:
            with open(args[1], "rb") as src:
                digest = hashlib.sha256(src.read()).hexdigest()
            with open(os.path.join(state, "pushed.json"), "w") as f:
                json.dump({"local": args[1], "remote": args[2], "sha256": digest}, f)
        return code
    if args[:2] == ["reverse", "--remove"]:
        try:
            os.remove(os.path.join(state, "reverse-port"))
        except FileNotFoundError:
            pass
        return 0
    if args[:1] == ["reverse"] and len(args) == 3 and args[2].startswith("tcp:"):
        code = outcome(config.get("reverse"), args[2][4:] + "\n")
        if code == 0:
            with open(os.path.join(state, "reverse-port"), "w") as f:
                f.write(args[2][4:])
        return code
    if args[:1] == ["shell"] and len(args) == 2 and "app_process" in args[1]:
        return start_server(state, config, args[1])
    if args[:1] == ["shell"]:
        return 0
    sys.stderr.write(f"fake adb: unsupported command {args}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
