#!/usr/bin/env python3
"""Types a command line and a tab into an interactive shell on a terminal.

usage: pty_driver.py SHELL [ARG...]   with, in the environment,
  SETUP  a command the shell runs first (loading the completion script),
  LINE   the text typed then, followed by a tab and AFTER,
  UNTIL  the text to wait for on the screen.
Prints what the screen shows once UNTIL appears, or after some seconds:
without carriage returns, bells and escape sequences, backspaces applied.
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time


def clean(raw):
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", raw.decode(errors="replace"))
    text = text.replace("\r", "").replace("\a", "")
    out = []
    for ch in text:
        if ch == "\b":
            if out:
                out.pop()
        else:
            out.append(ch)
    return "".join(out)


def read_until(fd, raw, want, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if want in clean(raw):
            break
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            raw += chunk
    return raw


def main():
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        # A shell starting its line editor may drop what was typed before,
        # so the line goes in only once the set-up has run.
        os.write(fd, (os.environ["SETUP"] + "; echo RE''ADY\n").encode())
        read_until(fd, b"", "READY\n", 15)
        time.sleep(0.2)
        os.write(fd, (os.environ["LINE"] + "\t" + os.environ.get("AFTER", "")).encode())
        raw = read_until(fd, b"", os.environ["UNTIL"], 15)
        sys.stdout.write(clean(raw))
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


main()
