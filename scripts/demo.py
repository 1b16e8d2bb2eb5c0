#!/usr/bin/env python3
"""Starts the program with a made-up phone: the test suite's fake adb in the tools folder of a
temporary home folder, and a fake scrcpy server whose picture answers taps, swipes and wheel
turns. Nothing of the user's own home folder is read or changed.

    demo.py PROGRAM [program arguments...]
"""
import os
import signal
import subprocess
import sys
from pathlib import Path

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / 'tests' / 'e2e'))
from phone import FAKES, FakePhone  # noqa: E402


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    phone = FakePhone(1080, 2400, server_script=FAKES / 'demo_phone.py', server={'device': 'DemoPhone'})
    try:
        print('Demo phone ready. Click the picture: a white square marks each tap and follows a drag;\n'
              'the wheel shifts the background colour; the bar along the top shows the picture is live.\n'
              f'Temporary home folder: {phone.home}', flush=True)
        program = subprocess.Popen(sys.argv[1:], env={**os.environ, **phone.env()})

        def forward(signum, _frame):
            program.send_signal(signum)
        for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(s, forward)
        code = program.wait()
    finally:
        phone.cleanup()
    return code if code >= 0 else 128 - code


if __name__ == '__main__':
    sys.exit(main())
