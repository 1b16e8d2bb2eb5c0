#!/usr/bin/python3
"""Stands in for uv: records every call and answers the runs the program makes.

  --version            prints a version
  tool list            prints QUORVEL_FAKE_UV_LIST, exits with QUORVEL_FAKE_UV_LIST_EXIT
  tool install ...     exits with QUORVEL_FAKE_UV_INSTALL_EXIT, writing QUORVEL_FAKE_UV_INSTALL_STDERR;
                       on success puts the tool's command `quorvel` (the fake server,
                       QUORVEL_FAKE_QUORVEL, when set) into ~/.local/bin as uv does;
                       with QUORVEL_FAKE_UV_FETCH set, first fetches the --from address and the
                       index's page of the package the way uv does, with the credentials of the
                       address itself or else of the netrc file (NETRC, else ~/.netrc), and fails
                       on an answer other than 2xx; with QUORVEL_FAKE_UV_HOLD set, waits until
                       that file exists before it ends
  tool update-shell    exits with QUORVEL_FAKE_UV_UPDATE_SHELL_EXIT
  run ... quorvel ARGS runs the fake server (QUORVEL_FAKE_QUORVEL) as its child, like uv does
QUORVEL_FAKE_UV_LINGER names runs (comma-separated: the word after `tool`, such as install,
update-shell or list, else the first argument, such as run or python) that first start a child
of their own, in their process group, which holds their stdout and stderr for 60 s and outlives
them, as a daemon or a cache helper that uv starts can; its pid goes into the call's record as
"lingering".
QUORVEL_FAKE_STATE names the folder that receives calls.jsonl.
"""
import base64
import json
import netrc
import os
import shutil
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


def netrc_file():
    return os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")


def netrc_seen():
    """What uv would read from the netrc file: its mode and its entries."""
    path = os.environ.get("NETRC")
    if not path or not os.path.exists(path):
        return None
    return {
        "mode": "%04o" % stat.S_IMODE(os.stat(path).st_mode),
        "hosts": {host: [login, password] for host, (login, _, password) in netrc.netrc(path).hosts.items()},
    }


def record(extra):
    state = os.environ.get("QUORVEL_FAKE_STATE")
    if not state:
        return
    entry = {
        "program": "uv",
        "argv": sys.argv[1:],
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "env": {k: os.environ.get(k) for k in ("PATH", "PYTHONUNBUFFERED", "UV_PYTHON_INSTALL_MIRROR", "NETRC")},
        "netrc": netrc_seen(),
        **extra,
    }
    with open(os.path.join(state, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def option(args, name):
    return args[args.index(name) + 1] if name in args else None


def fetch(address):
    """A GET with uv's credential order: the address's own user information, then netrc."""
    parts = urllib.parse.urlsplit(address)
    headers = {}
    if parts.username is not None:
        login = urllib.parse.unquote(parts.username)
        password = urllib.parse.unquote(parts.password or "")
        address = urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rsplit("@", 1)[1]))
    elif os.path.exists(netrc_file()):
        found = netrc.netrc(netrc_file()).authenticators(parts.hostname or "")
        login, password = (found[0], found[2]) if found else (None, None)
    else:
        login = None
    if login is not None:
        token = base64.b64encode(("%s:%s" % (login, password)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    try:
        with urllib.request.urlopen(urllib.request.Request(address, headers=headers), timeout=10):
            return None
    except urllib.error.HTTPError as e:
        return "HTTP %d for %s" % (e.code, address)
    except OSError as e:
        return "%s for %s" % (e, address)


def hold():
    release = os.environ.get("QUORVEL_FAKE_UV_HOLD")
    if not release:
        return
    deadline = time.monotonic() + 30
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.02)


def install(args):
    if os.environ.get("QUORVEL_FAKE_UV_FETCH"):
        addresses = [option(args, "--from")]
        index = option(args, "--index-url")
        if index:
            addresses.append(index.rstrip("/") + "/quorvel/")
        for address in addresses:
            failure = fetch(address)
            if failure:
                sys.stderr.write("error: %s\n" % failure)
                return 1
    hold()
    sys.stderr.write(os.environ.get("QUORVEL_FAKE_UV_INSTALL_STDERR", ""))
    rc = code("QUORVEL_FAKE_UV_INSTALL_EXIT")
    server = os.environ.get("QUORVEL_FAKE_QUORVEL")
    if rc == 0 and server:
        # Replaced whole, never rewritten in place: a server may be running from the old one.
        folder = os.path.join(os.path.expanduser("~"), ".local", "bin")
        os.makedirs(folder, exist_ok=True)
        fresh = os.path.join(folder, ".quorvel.%d" % os.getpid())
        shutil.copyfile(server, fresh)
        os.chmod(fresh, 0o755)
        os.replace(fresh, os.path.join(folder, "quorvel"))
    return rc


def code(name):
    return int(os.environ.get(name, "0") or "0")


def run_name(args):
    return args[1] if args[:1] == ["tool"] and len(args) > 1 else (args[0] if args else "")


def linger(args):
    """The child that outlives this run when the run is named in QUORVEL_FAKE_UV_LINGER."""
    if run_name(args) not in os.environ.get("QUORVEL_FAKE_UV_LINGER", "").split(","):
        return {}
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    return {"lingering": child.pid}


def main():
    args = sys.argv[1:]
    record(linger(args))
    if args[:1] == ["--version"]:
        print("uv 0.5.0 (fake)")
        return 0
    if args[:2] == ["tool", "list"]:
        sys.stdout.write(os.environ.get("QUORVEL_FAKE_UV_LIST", ""))
        return code("QUORVEL_FAKE_UV_LIST_EXIT")
    if args[:2] == ["tool", "install"]:
        return install(args)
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
