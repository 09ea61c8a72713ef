#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal, as a person at a console would: waits for each prompt,
then, once the terminal is read key by key, types its answer and Enter. Prints the terminal's transcript (escape sequences and
carriage returns taken out) and, last, "[exit N]".

    console_drive.py PROMPT ANSWER [PROMPT ANSWER]... -- COMMAND [ARGS...]

An ANSWER of ^Z types Ctrl-Z. A prompt that does not come within 60 s ends the run (exit 3).
"""
import fcntl
import os
import pty
import struct
import re
import select
import sys
import termios
import time

args = sys.argv[1:]
if "--" not in args:
    sys.exit(__doc__)
split = args.index("--")
steps, command = args[:split], args[split + 1:]
if len(steps) % 2 or not command:
    sys.exit(__doc__)

pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)

# Wide enough that no message is wrapped.
fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
raw = b""


def shown():
    text = raw.decode("utf-8", "replace")
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r", "", text)


def read(until=None, seconds=60.0):
    """Reads until `until` has appeared after `start` characters, or the program ends."""
    global raw
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if until is not None and until():
            return True
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                return until is None
            if not data:
                return until is None
            raw += data
    return until is None


seen = 0
for prompt, answer in zip(steps[0::2], steps[1::2]):
    if not read(lambda: prompt in shown()[seen:]):
        sys.stdout.write(shown())
        print("\n[no prompt: %s]" % prompt)
        os.kill(pid, 9)
        sys.exit(3)
    seen = shown().index(prompt, seen) + len(prompt)
    # Wine's console takes the terminal out of line mode when the program first reads it;
    # keys typed before that would be echoed by the terminal and then dropped.
    if not read(lambda: not termios.tcgetattr(fd)[3] & termios.ICANON, seconds=10.0):
        print("[the terminal stayed in line mode]")
    os.write(fd, (b"\x1a" if answer == "^Z" else answer.encode()) + b"\r")
read(seconds=60.0)
_, status = os.waitpid(pid, 0)
sys.stdout.write(shown())
print("\n[exit %d]" % os.waitstatus_to_exitcode(status))
