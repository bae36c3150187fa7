#!/usr/bin/env python3
"""The quit prompt of a Windows program under wine's console, driven from
the Linux side on a pseudo-terminal (inside wine there is none): Ctrl-C and
y end the run with status 130, Ctrl-C and n let it finish with status 0.

usage: win32_console.py WINE PROBE.EXE   (WINEPREFIX set by the caller)
"""
import os
import pty
import select
import sys
import time


def session(wine, probe, key):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(wine, [wine, probe])
    out = b""

    def read_until(marker, seconds):
        nonlocal out
        end = time.time() + seconds
        while time.time() < end and (marker is None or marker not in out):
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    return
                if not data:
                    return
                out += data

    read_until(b"round 2", 60)
    os.write(fd, b"\x03")
    read_until(b"Do you still wish to quit???[Y/N]", 20)
    os.write(fd, key)
    read_until(None if key == b"y" else b"probe finished", 30)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def main():
    wine, probe = sys.argv[1], sys.argv[2]
    failed = False
    for key, want in ((b"y", 130), (b"n", 0)):
        status, out = session(wine, probe, key)
        shown = "Do you still wish to quit???[Y/N]" in out
        ok = status == want and shown
        print(f"{key.decode()}: status {status} (want {want}), prompt shown: {shown}")
        if not ok:
            print(out[-800:])
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
