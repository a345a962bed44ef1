"""The remote shell of the console check: records what the terminal sends.

Runs in the development server's pseudo-terminal in place of a shell. Puts the
terminal in raw mode, so that every byte arrives as the client sent it (a
Ctrl-C as 0x03, not a signal), and appends to LOG one line per read
("bytes 616263") and one per window size ("size 80x25": at the start and on
every SIGWINCH). Ends at the byte "q", which ends the terminal session.

    python3 recorder.py LOG
"""

import fcntl
import os
import signal
import struct
import sys
import termios
import tty


def main() -> None:
    log = open(sys.argv[1], "a", buffering=1)

    def size(*_: object) -> None:
        rows, cols, _x, _y = struct.unpack("HHHH", fcntl.ioctl(0, termios.TIOCGWINSZ, b"\0" * 8))
        log.write(f"size {cols}x{rows}\n")

    signal.signal(signal.SIGWINCH, size)
    tty.setraw(0)
    size()
    os.write(1, b"recorder ready\r\n")
    while True:
        data = os.read(0, 1024)
        if not data:
            break
        log.write("bytes " + data.hex() + "\n")
        os.write(1, b"got " + data.hex().encode() + b"\r\n")
        if b"q" in data:
            break


if __name__ == "__main__":
    main()
