#!/usr/bin/env python3
"""Text on a console as written: each of the six Windows programs run under
wine's console on a pseudo-terminal (inside wine there is none; wine shows
its console there in the terminal's UTF-8) prints exactly what it prints on
a pipe, for volumes named outside ASCII and outside every ANSI code page.
A program that wrote its UTF-8 bytes to the console as they are would show
them in the console's OEM code page ("vol_é.dsk" as "vol_Θ.dsk").

usage: win32_console_text.py WINE BIN_DIR   (WINEPREFIX set by the caller)
"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

NAMES = ("vol_\u00e9.dsk", "vol_\u65e5\u672c.dsk")
RUNS = (  # FILE goes where None stands; whether the output shows it
    ("dvstamp", [None], False),
    ("dvgrow", [None, "300"], True),
    ("dvtrim", [None, "300"], True),
    ("dvinfo", [None], True),
    ("dvinfo", ["--json", None], True),
    ("dvcheck", ["-v", None], True),
    ("dvpack", [None, "--dry-run"], True),
)
# what wine's console adds on a terminal: cursor and title sequences, CR
CONTROL = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07")


def on_terminal(argv, env):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    # a wide terminal: no line of a report is folded
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
    out = b""
    end = time.time() + 120
    while time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:
            break
        if not data:
            break
        out += data
    _, status = os.waitpid(pid, 0)
    shown = CONTROL.sub(b"", out).replace(b"\r", b"")
    return os.waitstatus_to_exitcode(status), shown


def on_pipe(argv, env):
    r = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return r.returncode, r.stdout  # (each of these runs writes only there)


def main():
    wine, bin_dir = sys.argv[1], sys.argv[2]
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    work = tempfile.mkdtemp(prefix="dvcon-")
    failed = False
    try:
        base = os.path.join(work, "base.dsk")
        subprocess.run([wine, os.path.join(bin_dir, "mkvol.exe"), "Z:" + base.replace("/", "\\"),
                        "--sectors=4096", "--clusters=100", "--each=8"],
                       env=env, check=True, capture_output=True, timeout=120)
        for name in NAMES:
            for prog, args, shows_name in RUNS:
                results = []
                for how in (on_pipe, on_terminal):
                    path = os.path.join(work, name)
                    shutil.copyfile(base, path)
                    os.chmod(path, 0o644)
                    dos = "Z:" + path.replace("/", "\\")
                    argv = [wine, os.path.join(bin_dir, prog + ".exe")] + [dos if a is None else a for a in args]
                    results.append(how(argv, env))
                    os.chmod(path, 0o644)
                    os.remove(path)
                (pipe_status, pipe_text), (term_status, term_text) = results
                # the console shows a tab as spaces to the next stop of 8
                pipe_text = pipe_text.decode("utf-8", "replace").expandtabs(8).encode()
                ok = (pipe_status == term_status == 0 and term_text == pipe_text
                      and (name.encode() in term_text) == shows_name)
                print(f"{prog} {' '.join(a or name for a in args)}: "
                      f"{'as written' if ok else 'DIFFERS'} on the console")
                if not ok:
                    failed = True
                    print(f"  pipe (status {pipe_status}): {pipe_text[:600]!r}")
                    print(f"  console (status {term_status}): {term_text[:600]!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
